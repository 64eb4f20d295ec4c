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

bool is_gzip(const unsigned char *p, size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

// No more than the machine's memory: a small file that claims to inflate to
// more is refused rather than allowed to exhaust it.
size_t inflate_limit() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return SIZE_MAX / 2;
  unsigned long long total = static_cast<unsigned long long>(pages) * size;
  return total > SIZE_MAX / 2 ? SIZE_MAX / 2 : static_cast<size_t>(total);
}

// Gzip data (members one after the other, as `cat a.gz b.gz` makes them)
// inflated into a malloc block; null with the error set.
unsigned char *inflate_all(const unsigned char *in, size_t n, size_t *size, int *status) {
  auto damaged = [&](const char *why) -> unsigned char * {
    set_error(QV_ERROR_DAMAGED, 0, "damaged gzip data: %s", why);
    *status = READ_ERROR;
    return nullptr;
  };
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) qv_out_of_memory();
  const size_t limit = inflate_limit();
  size_t cap = n < (1u << 20) ? (1u << 20) : n * 4, used = 0, fed = 0;
  unsigned char *out = static_cast<unsigned char *>(std::malloc(cap));
  if (out == nullptr) qv_out_of_memory();
  const char *failure = nullptr;
  for (;;) {
    if (used == cap) {
      if (cap >= limit) {
        failure = "it inflates to more than this machine's memory";
        break;
      }
      cap = cap > limit / 2 ? limit : cap * 2;
      unsigned char *grown = static_cast<unsigned char *>(std::realloc(out, cap));
      if (grown == nullptr) qv_out_of_memory();
      out = grown;
    }
    if (zs.avail_in == 0 && fed < n) {
      size_t chunk = n - fed < (1u << 30) ? n - fed : (1u << 30);
      zs.next_in = const_cast<unsigned char *>(in + fed);
      zs.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    size_t room = cap - used < (1u << 30) ? cap - used : (1u << 30);
    zs.next_out = out + used;
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    used += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member follows, or the end (gzip ignores what is not one).
      size_t next = fed - zs.avail_in;
      if (is_gzip(in + next, n - next)) {
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == n) {
      failure = "the compressed data end early";
      break;
    }
    if (rc == Z_BUF_ERROR) continue; // the output was full
    failure = zs.msg != nullptr ? zs.msg : "not inflatable";
    break;
  }
  inflateEnd(&zs);
  if (failure != nullptr) {
    std::free(out);
    return damaged(failure);
  }
  *size = used;
  return out;
}

// The model of FITS bytes that may be gzip-compressed.
qv_file *read_maybe_gzip(const unsigned char *bytes, size_t size, int *status) {
  if (!is_gzip(bytes, size)) {
    if (size < 9 || std::memcmp(bytes, "SIMPLE  =", 9) != 0) {
      set_error(QV_ERROR_NOT_FITS, 0, "%s", size == 0 ? "empty, not a FITS file" : "not a FITS file");
      *status = NO_SIMPLE;
      return nullptr;
    }
    return quorvel::model::read_bytes(bytes, size, status);
  }
  size_t n = 0;
  unsigned char *plain = inflate_all(bytes, size, &n, status);
  if (plain == nullptr) return nullptr;
  qv_file *f = nullptr;
  if (n < 9 || std::memcmp(plain, "SIMPLE  =", 9) != 0) {
    set_error(QV_ERROR_NOT_FITS, 0, "not a FITS file (gzip-compressed)");
    *status = NO_SIMPLE;
  } else {
    f = quorvel::model::read_bytes(plain, n, status);
  }
  std::free(plain);
  return f;
}

// The reader's reason, as the kind of failure it is.
void damaged_fits(int status) {
  const qv_error *e = qv_last_error();
  std::string why = e ? e->message : "";
  if (e != nullptr && e->kind != QV_ERROR_INVALID) return; // said already
  if (why.empty()) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    why = text;
  }
  set_error(QV_ERROR_DAMAGED, 0, "damaged FITS file: %s", why.c_str());
}

} // namespace

extern "C" {

qv_file *qv_file_read(const char *path, int *status) {
  if (*status) return nullptr;
  quorvel::open::Input in;
  if (!quorvel::open::open_input(path, &in, status)) return nullptr;
  qv_file *f = nullptr;
  if (in.gzip) {
    // Compressed files are small beside what they hold: read whole.
    size_t size = static_cast<size_t>(in.st.st_size), done = 0;
    unsigned char *bytes = static_cast<unsigned char *>(std::malloc(size));
    if (bytes == nullptr) qv_out_of_memory();
    while (done < size) {
      ssize_t got = pread(in.fd, bytes + done, size - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    f = read_maybe_gzip(bytes, done, status);
    std::free(bytes);
  } else {
    f = quorvel::model::read_descriptor(in.fd, static_cast<unsigned long long>(in.st.st_size),
                                        status);
  }
  if (f == nullptr) {
    damaged_fits(*status);
    return nullptr;
  }
  f->sources.push_back({in.st.st_dev, in.st.st_ino});
  return f;
}

qv_file *qv_file_read_memory(const void *bytes, size_t size, int *status) {
  if (*status) return nullptr;
  static const unsigned char none = 0;
  const unsigned char *p = bytes ? static_cast<const unsigned char *>(bytes) : &none;
  qv_file *f = read_maybe_gzip(p, bytes ? size : 0, status);
  if (f == nullptr) damaged_fits(*status);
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
