#include "open.hh"

#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.hh"
#include "oimodel.hh"

using quorvel::set_error;

namespace quorvel::open {

Input::~Input() {
  if (fd >= 0) close(fd);
}

bool open_input(const char *path, Input *in, int *status) {
  if (path == nullptr || *path == '\0') {
    set_error(QV_ERROR_NOT_FOUND, ENOENT, "%s", std::strerror(ENOENT));
    *status = FILE_NOT_OPENED;
    return false;
  }
  // Non-blocking, so that a FIFO cannot hang us before fstat refuses it.
  in->fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (in->fd < 0 || fstat(in->fd, &in->st) != 0) {
    int e = errno;
    set_error(error_kind_of_errno(e, QV_ERROR_NOT_FOUND), e, "%s", std::strerror(e));
    *status = FILE_NOT_OPENED;
    return false;
  }
  if (S_ISDIR(in->st.st_mode) || !S_ISREG(in->st.st_mode)) {
    bool dir = S_ISDIR(in->st.st_mode);
    set_error(QV_ERROR_NOT_REGULAR, dir ? EISDIR : 0, "%s",
              dir ? std::strerror(EISDIR) : "not a regular file");
    *status = FILE_NOT_OPENED;
    return false;
  }
  if (in->st.st_size == 0) {
    set_error(QV_ERROR_NOT_FITS, 0, "empty file, not a FITS file");
    *status = NO_SIMPLE;
    return false;
  }
  unsigned char head[9] = {0};
  ssize_t n = pread(in->fd, head, sizeof head, 0);
  if (n < 0) {
    int e = errno;
    set_error(error_kind_of_errno(e, QV_ERROR_DAMAGED), e, "%s", std::strerror(e));
    *status = READ_ERROR;
    return false;
  }
  in->gzip = n >= 2 && head[0] == 0x1f && head[1] == 0x8b;
  if (!in->gzip && (n != 9 || std::memcmp(head, "SIMPLE  =", 9) != 0)) {
    set_error(QV_ERROR_NOT_FITS, 0, "not a FITS file");
    *status = NO_SIMPLE;
    return false;
  }
  return true;
}

} // namespace quorvel::open

namespace {

// The whole of a gzip-compressed file (members one after the other, as
// gzip writes them), in a malloc block; null with the error set.
unsigned char *inflate_all(int fd, size_t *size, int *status) {
  int copy = dup(fd);
  gzFile gz = copy >= 0 ? gzdopen(copy, "rb") : nullptr;
  if (gz == nullptr) {
    if (copy >= 0) close(copy);
    set_error(QV_ERROR_DAMAGED, errno, "cannot read: %s", std::strerror(errno ? errno : EIO));
    *status = READ_ERROR;
    return nullptr;
  }
  size_t cap = 1 << 20, used = 0;
  unsigned char *buf = static_cast<unsigned char *>(std::malloc(cap));
  for (;;) {
    if (buf == nullptr) qv_out_of_memory();
    if (used == cap) {
      cap *= 2;
      unsigned char *grown = static_cast<unsigned char *>(std::realloc(buf, cap));
      if (grown == nullptr) std::free(buf);
      buf = grown;
      continue;
    }
    size_t want = cap - used < (1u << 30) ? cap - used : (1u << 30);
    int got = gzread(gz, buf + used, static_cast<unsigned>(want));
    if (got < 0) {
      int code = 0;
      const char *why = gzerror(gz, &code);
      set_error(QV_ERROR_DAMAGED, 0, "damaged gzip data: %s",
                why && *why ? why : "unreadable");
      std::free(buf);
      gzclose(gz);
      *status = READ_ERROR;
      return nullptr;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  // A member cut short reads as an end; zlib tells it apart.
  int code = 0;
  gzerror(gz, &code);
  gzclose(gz);
  if (code != Z_OK && code != Z_STREAM_END) {
    set_error(QV_ERROR_DAMAGED, 0, "damaged gzip data: the compressed stream ends early");
    std::free(buf);
    *status = READ_ERROR;
    return nullptr;
  }
  *size = used;
  return buf;
}

} // namespace

extern "C" {

qv_file *qv_file_read(const char *path, int *status) {
  if (*status) return nullptr;
  quorvel::open::Input in;
  if (!quorvel::open::open_input(path, &in, status)) return nullptr;
  qv_file *f = nullptr;
  if (in.gzip) {
    size_t size = 0;
    unsigned char *bytes = inflate_all(in.fd, &size, status);
    if (bytes == nullptr) return nullptr;
    if (size < 9 || std::memcmp(bytes, "SIMPLE  =", 9) != 0) {
      std::free(bytes);
      set_error(QV_ERROR_NOT_FITS, 0, "not a FITS file (gzip-compressed)");
      *status = NO_SIMPLE;
      return nullptr;
    }
    f = qv_file_read_memory(bytes, size, status);
    std::free(bytes);
  } else {
    f = quorvel::model::read_descriptor(in.fd, static_cast<unsigned long long>(in.st.st_size),
                                        status);
  }
  if (f == nullptr) {
    const qv_error *e = qv_last_error();
    std::string why = e ? e->message : "";
    if (why.empty()) {
      char text[FLEN_STATUS];
      fits_get_errstatus(*status, text);
      why = text;
    }
    set_error(QV_ERROR_DAMAGED, 0, "damaged FITS file: %s", why.c_str());
    return nullptr;
  }
  f->hasSource = true;
  f->sourceDev = in.st.st_dev;
  f->sourceIno = in.st.st_ino;
  return f;
}

int qv_file_is_oifits(const qv_file *file) {
  return file != nullptr && qv_file_count(file, QV_OI_TARGET) > 0;
}

qv_file *qv_file_read_oifits(const char *path, int *status) {
  qv_file *f = qv_file_read(path, status);
  if (f == nullptr || qv_file_is_oifits(f)) return f;
  qv_file_free(f);
  set_error(QV_ERROR_NOT_OIFITS, 0, "not an OIFITS file (no OI_TARGET table)");
  *status = BAD_HDU_NUM;
  return nullptr;
}

} // extern "C"
