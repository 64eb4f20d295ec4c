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
    qv_filter_spec all, some;
    qv_filter_init(&all);
    qv_filter_init(&some);
    some.oi.snr_range[0] = 5.0f;
    some.oi.accept_flagged = 0;
    some.oi.wave_range[0] = 2.0e-6f;
    some.oi.target_id = 1;
    std::snprintf(some.target, sizeof some.target, "%s", "synth binary");
    static const char *const pairs[] = {"S01", "S07", "A0", "B1"};
    some.baselines = pairs;
    some.nbaselines = 2;
    some.accept_flux = 0;
    for (const qv_filter_spec *f : {&all, &some})
      if (!cli::export_points(model, "fuzz", *f, f == &some, f != &some, null, [](const std::string &) {}))
        broken("export failed to write to /dev/null");
    qv_file_free(model);
  }
  close(fd);
  fits_clear_errmsg();
  return 0;
}
