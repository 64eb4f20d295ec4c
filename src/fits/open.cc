/*
 * Opens an input, tells FITS from gzip by its first bytes and yields plain FITS bytes in memory.
 * The checks run from cheap to dear: file type, then size, then content, and one that fails sets
 * both the thread's last error and a CFITSIO status. plain_fits works on bytes already in memory,
 * borrowing plain ones and inflating gzip. The descriptor belongs to Input, whose destructor
 * closes it after a refusal as well.
 */
#include "open.hh"

#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.hh"

using quorvel::set_error;

namespace quorvel::open {

Input::~Input() {
  if (fd >= 0) close(fd);
}

bool open_regular(const char *path, Input *in, int *status) {
  if (path == nullptr || *path == '\0') {
    set_error(QV_ERROR_NOT_FOUND, ENOENT, "%s", std::strerror(ENOENT));
    *status = FILE_NOT_OPENED;
    return false;
  }
  // Non-blocking, so that a FIFO cannot hang us before fstat refuses it.
  in->fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (in->fd < 0 || fstat(in->fd, &in->st) != 0) {
    // Kept at once, since the calls that follow may change errno.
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
  return true;
}

namespace {

// open_input's checks of what opened: not empty, and its first `n` bytes
// (`n` < 0: their read failed with `err`) FITS or gzip.
bool opened_nonempty(const char *path, Input *in, int *status) {
  if (!open_regular(path, in, status)) return false;
  if (in->st.st_size == 0) {
    set_error(QV_ERROR_NOT_FITS, 0, "empty file, not a FITS file");
    *status = NO_SIMPLE;
    return false;
  }
  return true;
}

// The length tests come before any look at `head`, which may be a block of a single byte when
// open_input_whole passes a tiny file.
bool fits_or_gzip(Input *in, const unsigned char *head, ssize_t n, int err, int *status) {
  if (n < 0) {
    set_error(error_kind_of_errno(err, QV_ERROR_DAMAGED), err, "%s", std::strerror(err));
    *status = READ_ERROR;
    return false;
  }
  in->gzip = n >= 2 && head[0] == 0x1f && head[1] == 0x8b;
  if (!in->gzip && (n < 9 || std::memcmp(head, "SIMPLE  =", 9) != 0)) {
    set_error(QV_ERROR_NOT_FITS, 0, "not a FITS file");
    *status = NO_SIMPLE;
    return false;
  }
  return true;
}

} // namespace

bool open_input(const char *path, Input *in, int *status) {
  if (!opened_nonempty(path, in, status)) return false;
  unsigned char head[9] = {0};
  ssize_t n = pread(in->fd, head, sizeof head, 0);
  return fits_or_gzip(in, head, n, errno, status);
}

bool open_input_whole(const char *path, Input *in, size_t upTo, unsigned char **bytes, size_t *size,
                      int *status) {
  *bytes = nullptr;
  *size = 0;
  if (!opened_nonempty(path, in, status)) return false;
  // Too large is no failure: the result can be true with *bytes null, so a caller has to test the
  // pointer too. Only the first 9 bytes are read here, enough to set in->gzip.
  if (static_cast<unsigned long long>(in->st.st_size) > upTo) {
    unsigned char head[9] = {0};
    ssize_t n = pread(in->fd, head, sizeof head, 0);
    return fits_or_gzip(in, head, n, errno, status);
  }
  size_t want = static_cast<size_t>(in->st.st_size), done = 0;
  unsigned char *all = static_cast<unsigned char *>(std::malloc(want));
  if (all == nullptr) qv_out_of_memory();
  ssize_t first = pread(in->fd, all, want, 0);
  // Saved before the loop, whose own reads may change errno; it matters only if `first` is
  // negative.
  int err = errno;
  if (first > 0) {
    done = static_cast<size_t>(first);
    // One pread may return less than asked. Zero means the file has shrunk since fstat; that or an
    // error ends the loop with what was read so far.
    while (done < want) {
      ssize_t got = pread(in->fd, all + done, want - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
  }
  // A negative `first` passes through so that `err` is reported; otherwise the count is capped at
  // the 9 bytes the check needs: 5760 read gives 9, 5 read gives 5.
  if (!fits_or_gzip(in, all, first < 0 ? first : static_cast<ssize_t>(std::min<size_t>(done, 9)), err, status)) {
    std::free(all);
    return false;
  }
  *bytes = all;
  *size = done;
  return true;
}

namespace {

bool is_gzip(const unsigned char *p, size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

// No more than the machine's memory: a small file that claims to inflate to
// more is refused rather than allowed to exhaust it.
size_t inflate_limit() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for what it cannot tell; the limit is then half the address range.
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
  // Adding 16 makes zlib expect a gzip header and trailer instead of its own format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) qv_out_of_memory();
  const size_t limit = inflate_limit();
  // The first guess is 1 MiB or four times the input: 3 MiB of gzip starts with 12 MiB. `fed`
  // counts bytes handed to zlib, not bytes it has consumed.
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
      // Doubling stops at the limit without overflow: with a limit of 16 GiB, 6 becomes 12 and 12
      // becomes 16.
      cap = cap > limit / 2 ? limit : cap * 2;
      unsigned char *grown = static_cast<unsigned char *>(std::realloc(out, cap));
      if (grown == nullptr) qv_out_of_memory();
      out = grown;
    }
    if (zs.avail_in == 0 && fed < n) {
      // zlib's counters are 32-bit, so input and output go in pieces of at most 1 GiB.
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
      // `next` is the first unconsumed byte: 1000 fed with 400 left gives 600. The test looks at
      // the whole input, not the current piece, so a signature split between two pieces is still
      // seen.
      if (is_gzip(in + next, n - next)) {
        // The reset leaves the input position alone, and `used` runs on, so the next member's
        // output is appended to the last.
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_OK) continue;
    // There is always room for output at this point, so no progress with all input spent means a
    // truncated stream. The pass that consumes the last bytes may still return Z_OK; the one after
    // it ends here.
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

} // namespace

bool plain_fits(const unsigned char *bytes, size_t size, Plain *out, int *status) {
  if (!is_gzip(bytes, size)) {
    if (size < 9 || std::memcmp(bytes, "SIMPLE  =", 9) != 0) {
      set_error(QV_ERROR_NOT_FITS, 0, "%s", size == 0 ? "empty, not a FITS file" : "not a FITS file");
      *status = NO_SIMPLE;
      return false;
    }
    // Borrowed: the caller's block must outlive *out. In the gzip case *out holds its own block
    // and no longer needs the input.
    out->bytes = bytes;
    out->size = size;
    return true;
  }
  size_t n = 0;
  unsigned char *plain = inflate_all(bytes, size, &n, status);
  if (plain == nullptr) return false;
  // Gzip can wrap anything, so the signature is checked again after inflating. Until `owned` is
  // set below, this block has to be freed by hand.
  if (n < 9 || std::memcmp(plain, "SIMPLE  =", 9) != 0) {
    std::free(plain);
    set_error(QV_ERROR_NOT_FITS, 0, "not a FITS file (gzip-compressed)");
    *status = NO_SIMPLE;
    return false;
  }
  out->owned = plain;
  out->bytes = plain;
  out->size = n;
  return true;
}

// Needs an Input whose `st` was filled by a successful open. Reads by offset from 0, so the
// descriptor's position neither matters nor moves, and bytes appended after the open are left out.
unsigned char *read_whole(const Input &in, size_t *size) {
  size_t want = static_cast<size_t>(in.st.st_size), done = 0;
  unsigned char *bytes = static_cast<unsigned char *>(std::malloc(want ? want : 1));
  if (bytes == nullptr) qv_out_of_memory();
  while (done < want) {
    ssize_t got = pread(in.fd, bytes + done, want - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  *size = done;
  return bytes;
}

// An INVALID error is recast as damaged with its text kept: "bad card" becomes "damaged FITS file:
// bad card". With no text, CFITSIO's wording for `status` is used. An error left from an earlier
// call counts as said already, so it must be cleared before the reader runs.
void reader_failed(int status) {
  const qv_error *e = qv_last_error();
  // A copy, because set_error below writes into the very buffer that e->message points to.
  std::string why = e ? e->message : "";
  if (e != nullptr && e->kind != QV_ERROR_INVALID) return; // said already
  if (why.empty()) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    why = text;
  }
  set_error(QV_ERROR_DAMAGED, 0, "damaged FITS file: %s", why.c_str());
}

} // namespace quorvel::open
