// How an input is opened: the one way in for the model's reader (whose
// entries, src/model/oimodel_open.cc, build the model over it), the records'
// readers of the tools and the Python package. The name is taken
// literally; what is not a regular file is refused without blocking (a FIFO
// without a writer, a device); what kind of failure it is goes to the
// thread's last error (qverror.h), one wording per kind.
#ifndef QUORVEL_FITS_OPEN_HH
#define QUORVEL_FITS_OPEN_HH

#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>

namespace quorvel::open {

// An input that opened as a regular file (by open_input: a non-empty one
// that is FITS or gzip-compressed); owns its descriptor.
struct Input {
  int fd = -1;
  struct stat st;
  bool gzip = false;
  Input() = default;
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
  ~Input();
};

// Opens `path` for reading as a regular file, whatever it holds (a text
// file too). False with the last error set (not found, no permission, not a
// regular file) and *status FILE_NOT_OPENED.
bool open_regular(const char *path, Input *in, int *status);

// Opens `path` for reading as FITS. False with the last error set (not found, no
// permission, not a regular file, not FITS) and *status FILE_NOT_OPENED or
// NO_SIMPLE.
bool open_input(const char *path, Input *in, int *status);

// open_input, and where the file holds at most `upTo` bytes, the whole of
// it read at once, the read that tells FITS from gzip (a system call fewer
// than open_input and read_whole): *bytes a malloc block of *size bytes
// (fewer than the file's size if a read failed midway), else null.
bool open_input_whole(const char *path, Input *in, size_t upTo, unsigned char **bytes, size_t *size,
                      int *status);

// The whole of an opened input, in a malloc block of *size bytes (fewer than
// its size if a read failed midway; the reader then finds it damaged).
unsigned char *read_whole(const Input &in, size_t *size);

// FITS bytes as they are, or gzip data inflated (then owned and freed here).
struct Plain {
  const unsigned char *bytes = nullptr;
  size_t size = 0;
  unsigned char *owned = nullptr;
  Plain() = default;
  Plain(const Plain &) = delete;
  Plain &operator=(const Plain &) = delete;
  ~Plain() { std::free(owned); }
};

// `bytes` as plain FITS in *out. False with the last error set (not FITS,
// damaged gzip data) and *status NO_SIMPLE or READ_ERROR.
bool plain_fits(const unsigned char *bytes, size_t size, Plain *out, int *status);

// After a reader failed with `status`: its reason as the kind of failure it
// is (damaged FITS), unless a kind was said already.
void reader_failed(int status);

} // namespace quorvel::open

#endif
