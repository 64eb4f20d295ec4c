// How an input is opened: the one way in for the model's reader, the
// records' readers of the tools and the Python package. The name is taken
// literally; what is not a regular file is refused without blocking (a FIFO
// without a writer, a device); what kind of failure it is goes to the
// thread's last error (qverror.h), one wording per kind.
#ifndef QUORVEL_FITS_OPEN_HH
#define QUORVEL_FITS_OPEN_HH

#include <sys/stat.h>

namespace quorvel::open {

// An input that opened as a regular, non-empty file that is FITS or
// gzip-compressed; owns its descriptor.
struct Input {
  int fd = -1;
  struct stat st;
  bool gzip = false;
  Input() = default;
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
  ~Input();
};

// Opens `path` for reading. False with the last error set (not found, no
// permission, not a regular file, not FITS) and *status FILE_NOT_OPENED or
// NO_SIMPLE.
bool open_input(const char *path, Input *in, int *status);

} // namespace quorvel::open

#endif
