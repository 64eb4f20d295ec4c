// Arbitrary bytes read as the complete model and written as quorvel-export's
// text, with everything and with a selection that cuts channels, flags by
// SNR, picks a target by id and name and station pairs, and drops flagged
// records and OI_FLUX. A crash, a leak or a failed
// write aborts, so that libFuzzer (or the replay of kept inputs) reports it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <fitsio.h>

#include "export.hh"
#include "memory_file.hh"
#include "oimodel.h"
#include "oifilter.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "fuzz_export: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::FILE *null = std::fopen("/dev/null", "w");
  if (null == nullptr) broken("cannot open /dev/null");
  std::string path;
  const char *why = nullptr;
  int fd = memory_file("fuzz_export", data, size, path, why);
  if (fd < 0) broken(why);
  int status = 0;
  if (qv_file *model = qv_file_read(path.c_str(), &status)) {
    // Everything, and a selection of each kind of test.
    static const char *const some[][2] = {{"snr-min", "5"},      {"accept-flagged", "0"},
                                          {"wave-min", "2000"},  {"bas-max", "100"},
                                          {"mjd-min", "58902.1"}, {"accept-flux", "0"}};
    for (int pass = 0; pass < 2; pass++) {
      qv_selection *s = qv_selection_new();
      for (const auto &o : some)
        if (pass == 1) qv_selection_set(s, o[0], o[1], &status);
      qv_plan *plan = status == 0 ? qv_selection_plan(model, s, &status) : nullptr;
      if (plan != nullptr &&
          !cli::export_points(model, "fuzz", s, plan, pass == 1, null, [](const std::string &) {}))
        broken("export failed to write to /dev/null");
      qv_plan_free(plan);
      qv_selection_free(s);
      status = 0;
    }
    qv_file_free(model);
  }
  close(fd);
  fits_clear_errmsg();
  return 0;
}
