// Arbitrary bytes read as the complete model and written as quorvel-export's
// text, with everything and with a selection that cuts channels, flags by
// SNR, picks a target and drops flagged records. A crash, a leak or a failed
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
#include "oimodel.h"
#include "quorvel.h"

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "fuzz_export: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::FILE *null = std::fopen("/dev/null", "w");
  if (null == nullptr) broken("cannot open /dev/null");
  // As in fuzz_read: a file by name, padded to a block when of even length.
  static std::vector<uint8_t> zeros(2880, 0);
  int fd = memfd_create("fuzz_export", MFD_CLOEXEC);
  if (fd < 0) broken("memfd_create failed");
  size_t tail = size % 2 ? 0 : (2880 - size % 2880) % 2880;
  if (write(fd, data, size) != static_cast<ssize_t>(size) ||
      write(fd, zeros.data(), tail) != static_cast<ssize_t>(tail))
    broken("cannot write the input");
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int status = 0;
  if (qv_file *model = qv_file_read(path, &status)) {
    oi_filter_spec all, some;
    init_oi_filter(&all);
    init_oi_filter(&some);
    some.snr_range[0] = 5.0f;
    some.accept_flagged = 0;
    some.wave_range[0] = 2.0e-6f;
    some.target_id = 1;
    for (const oi_filter_spec *f : {&all, &some})
      if (!cli::export_points(model, "fuzz", *f, f == &some, null, [](const std::string &) {}))
        broken("export failed to write to /dev/null");
    qv_file_free(model);
  }
  close(fd);
  fits_clear_errmsg();
  return 0;
}
