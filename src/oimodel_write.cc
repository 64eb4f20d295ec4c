// The model's writer: each HDU's header (as read while unchanged, else from
// its cards, CHECKSUM and DATASUM recomputed where the content changed) and
// data (a table's rows encoded from its columns block by block), into a file
// that appears under its name only when complete, or into memory.
#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "oimodel.hh"

using namespace quorvel::model;

namespace {

// FITS files are laid out in 2880-byte blocks, 36 header cards of 80 bytes each; headers and data
// are both filled up to whole blocks.
const size_t kBlock = 2880;
// The size aimed at for one encoding buffer, 4 MiB. A row wider than this still gets a buffer of
// one whole row.
const size_t kChunk = 4u << 20;

// Takes positioned writes into memory when mem is set, otherwise into fd. The first failure clears
// ok and turns later calls into no-ops, so callers test ok once, after the last put. Nothing
// checks bounds in memory: mem must hold the total that plan computed.
struct Sink {
  int fd = -1;
  unsigned char *mem = nullptr;
  bool ok = true;
  void put(unsigned long long off, const void *p, size_t n) {
    if (!ok || n == 0) return;
    if (mem) {
      memcpy(mem + off, p, n);
      return;
    }
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
      ssize_t w = pwrite(fd, c, n, static_cast<off_t>(off));
      // A signal came before any byte was written, so the same range is tried again. A short write
      // needs no special case: the pointers advance by w and the loop writes the rest.
      if (w < 0 && errno == EINTR) continue;
      // A count of 0 is treated as a failure too; otherwise the loop would spin without moving
      // forward.
      if (w <= 0) {
        ok = false;
        return;
      }
      c += w, off += w, n -= w;
    }
  }
};

// Rounds up to whole blocks: 0 stays 0, 1 gives 2880, 2880 stays 2880 and 2881 gives 5760.
unsigned long long padded(unsigned long long n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Spreads n cells of one column, stored one after another, over rows that lie stride bytes apart,
// at byte off in each. N is the unit whose byte order is swapped; with N = 1 the bytes are copied
// as they are. rb must be a multiple of N, since only rb / N whole units are written.
template <int N>
void encode_column(const unsigned char *src, size_t rb, unsigned char *rows, size_t stride,
                   size_t off, size_t n) {
  for (size_t r = 0; r < n; r++) {
    unsigned char *d = rows + r * stride + off;
    const unsigned char *s = src + r * rb;
    if constexpr (N == 1) memcpy(d, s, rb);
    else swap_words<N>(s, d, rb / N);
  }
}

// The bytes of one row as written: the columns in order, then the gap. encode_rows advances its
// offset by the same widths in the same order, so the two must change together, or cells would
// land outside their row.
size_t table_stride(const qv_hdu *h) {
  size_t s = 0;
  for (const qv_column *c : h->cols) s += row_bytes(c);
  if (h->gap) s += row_bytes(h->gap);
  return s;
}

// Encodes rows [first, first + n) of a table into `out` (n x stride bytes).
void encode_rows(const qv_hdu *h, long long first, size_t n, size_t stride, unsigned char *out) {
  size_t off = 0;
  // Encodes one column at the running offset and then moves the offset past it. A column of no
  // width takes no part.
  auto one = [&](const qv_column *c) {
    size_t rb = row_bytes(c);
    if (rb == 0) return;
    // Column data is contiguous per column, so the cells of row `first` begin first * rb bytes in;
    // undef and odd are indexed in the same way.
    const unsigned char *src = static_cast<const unsigned char *>(c->data) + static_cast<size_t>(first) * rb;
    if (c->type == 'L') {
      size_t base = static_cast<size_t>(first) * rb;
      for (size_t r = 0; r < n; r++) {
        unsigned char *d = out + r * stride + off;
        const unsigned char *s = src + r * rb;
        const unsigned char *u = c->undef ? c->undef + base + r * rb : nullptr;
        // FITS writes an undefined logical as a zero byte. Undefined wins over the stored value,
        // and any other nonzero value becomes 'T'.
        for (size_t i = 0; i < rb; i++) d[i] = u && u[i] ? 0 : s[i] ? 'T' : 'F';
      }
      // Bytes that were no logicals stay as read while their cells read false.
      const unsigned char *u0 = c->undef ? c->undef + base : nullptr;
      // Runs after the T/F pass and overwrites its result, so a cell that has since been set to
      // true or undefined keeps its new value.
      if (c->odd)
        for (size_t r = 0; r < n; r++) {
          const unsigned char *o = c->odd + base + r * rb;
          for (size_t i = 0; i < rb; i++)
            if (o[i] && src[r * rb + i] == 0 && !(u0 && u0[r * rb + i])) out[r * stride + off + i] = o[i];
        }
    } else {
      switch (swap_unit(c->type)) {
      case 2: encode_column<2>(src, rb, out, stride, off, n); break;
      case 4: encode_column<4>(src, rb, out, stride, off, n); break;
      case 8: encode_column<8>(src, rb, out, stride, off, n); break;
      default: encode_column<1>(src, rb, out, stride, off, n); break;
      }
    }
    off += rb;
  };
  for (const qv_column *c : h->cols) one(c);
  // Goes last, in the place that table_stride counts for it.
  if (h->gap) one(h->gap);
}

// Streams an HDU's data (fill excluded), in pieces, to `f(bytes, n)`.
template <typename F> void each_data_piece(const qv_hdu *h, std::vector<unsigned char> &buf, F f) {
  // Such an HDU has no decoded columns; its data goes out as one piece, exactly as held.
  if (h->kind == QV_OTHER) {
    f(h->raw.data(), h->raw.size());
    return;
  }
  size_t stride = table_stride(h);
  if (stride && h->nrows > 0) {
    // With rows of 1000 bytes a piece holds 4194304 / 1000 = 4194 rows. The buffer belongs to the
    // caller, so that successive HDUs reuse its allocation.
    size_t per = std::max<size_t>(1, kChunk / stride);
    buf.resize(std::min<size_t>(per, static_cast<size_t>(h->nrows)) * stride);
    for (long long first = 0; first < h->nrows; first += static_cast<long long>(per)) {
      size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(per), h->nrows - first));
      encode_rows(h, first, n, stride, buf.data());
      f(buf.data(), n * stride);
    }
  }
  // A table's raw bytes follow its rows. They are passed on even when there are none, so f must
  // accept a length of 0.
  f(h->raw.data(), h->raw.size());
}

// Must equal the number of bytes each_data_piece delivers: plan sizes the output from it, and emit
// places the fill and the next HDU by it.
unsigned long long data_bytes(const qv_hdu *h) {
  if (h->kind == QV_OTHER) return h->raw.size();
  return static_cast<unsigned long long>(table_stride(h)) * static_cast<unsigned long long>(h->nrows) +
         h->raw.size();
}

// A running ones' complement sum over a stream of bytes.
struct Summer {
  uint32_t sum = 0;
  // Bytes left from a piece that did not end on a 32-bit word. They let pieces break anywhere:
  // after pieces of 6 and 2 bytes, the first four form one word, and the two carried bytes join
  // the next two in a second.
  unsigned char carry[4];
  size_t n = 0;
  void add(const unsigned char *p, size_t len) {
    // The pending word is completed first. Afterwards either n or len is 0, so the tail stored
    // below starts in an empty carry.
    while (n && len) {
      carry[n++] = *p++, len--;
      if (n == 4) sum = ones_sum(sum, carry, 4), n = 0;
    }
    size_t whole = len & ~static_cast<size_t>(3);
    sum = ones_sum(sum, p, whole);
    for (size_t i = whole; i < len; i++) carry[n++] = p[i];
  }
  // Ends the sum as if `fill` followed the data, padding an unfinished word with zeros once the
  // fill runs out. An empty fill stands for zeros, since zero words add nothing. It works on a
  // copy, so plan can finish the same stream twice with different fills.
  uint32_t finish(const std::vector<unsigned char> &fill) {
    Summer s = *this;
    size_t i = 0;
    while (s.n && s.n < 4) s.carry[s.n++] = i < fill.size() ? fill[i++] : 0;
    if (s.n == 4) s.sum = ones_sum(s.sum, s.carry, 4);
    if (fill.size() > i) s.sum = ones_sum(s.sum, fill.data() + i, (fill.size() - i) & ~3ull);
    return s.sum;
  }
};

// Adds with the carry brought round to the low end: 0xffffffff + 2 is 0x100000001, which folds to
// 1 + 1 = 2. One fold is enough, because the largest sum, 0x1fffffffe, folds to 0xffffffff.
uint32_t ones_add(uint32_t a, uint32_t b) {
  uint64_t s = static_cast<uint64_t>(a) + b;
  return static_cast<uint32_t>((s & 0xffffffffu) + (s >> 32));
}

// Relies on cards of exactly 80 bytes. The END card counts towards the size: 35 cards and END fill
// one block of 2880, while 36 cards and END take 2960 bytes and are padded with blanks to 5760.
std::string header_bytes(const quorvel::card::List &cards) {
  std::string out;
  out.reserve(padded((cards.size() + 1) * 80));
  for (size_t i = 0; i < cards.size(); i++) out += cards[i];
  out += std::string("END") + std::string(77, ' ');
  out.resize(padded(out.size()), ' ');
  return out;
}

// A card with a new value, its comment kept.
std::string with_value(std::string_view card, const std::string &value) {
  return quorvel::card::with_value(card, std::string(quorvel::card::keyword(card)), value);
}

// The header of an HDU as it is written, given its data's sum and whether
// the data is as read.
std::string out_header(const qv_hdu *h, uint32_t dataSum, bool dataUnchanged) {
  // Nothing differs from what was read, so the header goes out byte for byte.
  if (!h->header.changed && dataUnchanged) return h->rawHeader;
  quorvel::card::List cards = h->header.cards;
  // A sum card that the header lacks is not added; only existing ones get new values, on a copy of
  // the cards, so the model itself stays as it was.
  int ck = cards.find_exact("CHECKSUM"), ds = cards.find_exact("DATASUM");
  // The HDU changed: both sums become true ones.
  if (ds >= 0) cards.set(ds, with_value(cards[ds], quorvel::card::quote_string(std::to_string(dataSum))));
  if (ck < 0) return header_bytes(cards);
  // The checksum covers its own card, so it is computed with sixteen '0' characters in place.
  // DATASUM has to be set before this, since its card is part of the bytes summed.
  cards.set(ck, with_value(cards[ck], quorvel::card::quote_string("0000000000000000")));
  std::string bytes = header_bytes(cards);
  // Headers and data both fill whole blocks, hence whole 32-bit words, so the two sums can be
  // taken apart and added.
  uint32_t sum = ones_add(ones_sum(0, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()), dataSum);
  char ascii[17];
  // The argument 1 asks for the complement of the sum, which makes the finished HDU add up to all
  // ones, as the FITS checksum convention wants.
  ffesum(sum, 1, ascii);
  ascii[16] = '\0';
  cards.set(ck, with_value(cards[ck], quorvel::card::quote_string(ascii)));
  return header_bytes(cards);
}

// What plan decides for an HDU and emit carries out. h is borrowed: the model must stay alive and
// unaltered between the two, or data would no longer match the bytes produced. keepFill means that
// the fill read from the file is written again instead of zeros.
struct Plan {
  const qv_hdu *h;
  std::string header;
  unsigned long long data;
  bool keepFill;
};

// What each HDU's header and data size is; the sums that decide whether
// content changed are taken here (a pass over the data only where needed).
std::vector<Plan> plan(const qv_file *f, unsigned long long &total) {
  std::vector<Plan> plans;
  std::vector<unsigned char> buf;
  total = 0;
  for (const qv_hdu *h : f->hdus) {
    Plan p{h, "", data_bytes(h), false};
    bool sums = h->header.cards.find_exact("CHECKSUM") >= 0 || h->header.cards.find_exact("DATASUM") >= 0;
    bool unchanged = h->kind == QV_OTHER || !h->edited;
    uint32_t sum = 0;
    // A pass over the data is needed to give the sum cards their values, or to learn whether the
    // fill that was read still belongs to the data.
    if (sums || (!h->fill.empty() && unchanged)) {
      if (h->kind == QV_OTHER && h->hasSum) {
        sum = h->readSum;
      } else {
        Summer s;
        each_data_piece(h, buf, [&](const unsigned char *b, size_t n) { s.add(b, n); });
        // A table not marked as edited still counts as changed when its encoded bytes and fill do
        // not give the sum taken at reading, or when no such sum was kept.
        bool same = unchanged && h->hasSum && s.finish(h->fill) == h->readSum;
        if (h->kind != QV_OTHER) unchanged = same;
        // Changed data is followed by zeros, so its final sum leaves out the fill that was read.
        sum = s.finish(unchanged ? h->fill : std::vector<unsigned char>());
      }
    } else if (h->kind != QV_OTHER) {
      // Without a sum nothing tells a change; the header stays as read
      // unless edited, and the fill is zeros.
      unchanged = !h->edited && h->fill.empty();
    }
    p.keepFill = unchanged && !h->fill.empty();
    // Without sum cards a change in the data leaves the header alone; only changed cards make it
    // be written anew.
    if (sums) p.header = out_header(h, sum, unchanged);
    else p.header = h->header.changed ? out_header(h, 0, true) : h->rawHeader;
    total += p.header.size() + padded(p.data);
    plans.push_back(std::move(p));
  }
  return plans;
}

// Lays out each HDU as header, data and fill at absolute offsets, in the plans' order. With a
// header of 2880 bytes and 3000 bytes of data, the data ends at 5880 and 2760 bytes of fill bring
// the next HDU to 8640.
void emit(const std::vector<Plan> &plans, Sink &sink) {
  unsigned long long off = 0;
  std::vector<unsigned char> buf;
  for (const Plan &p : plans) {
    sink.put(off, p.header.data(), p.header.size());
    off += p.header.size();
    unsigned long long start = off;
    each_data_piece(p.h, buf, [&](const unsigned char *b, size_t n) {
      sink.put(off, b, n);
      off += n;
    });
    unsigned long long end = start + padded(p.data);
    if (p.keepFill) {
      sink.put(off, p.h->fill.data(), p.h->fill.size());
    } else if (end > off) {
      // The gap up to a block boundary is shorter than a block, so a single block of zeros covers
      // it.
      static const unsigned char zeros[kBlock] = {0};
      sink.put(off, zeros, static_cast<size_t>(end - off));
    }
    off = end;
  }
}

// "a.fits" gives ".", "/a.fits" gives "/" and "x/y.fits" gives "x".
std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "x/y.fits" gives a name like "x/.y.fits.k3b90zqa". Staying in the target's directory keeps the
// later rename within one filesystem. Cutting the base to 200 bytes leaves at most 210 for the
// name, under the usual limit of 255. The name may already be taken: callers create it exclusively
// and try again.
std::string temp_name(const std::string &path) {
  static std::random_device rd;
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string dir = dir_of(path), base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string name = dir + "/." + base.substr(0, 200) + ".";
  for (int i = 0; i < 8; i++) name += digits[rd() % 36];
  return name;
}

} // namespace

extern "C" {

// On success the caller owns *bytes and releases it with free, as qv_file_to_oi_fits does. On an
// error returned through status, *bytes and *size are left untouched.
int qv_file_write_memory(const qv_file *file, void **bytes, size_t *size, int *status) {
  if (*status) return *status;
  if (!file || !bytes || !size || file->hdus.empty()) {
    push_error("no model to write");
    return *status = WRITE_ERROR;
  }
  unsigned long long total = 0;
  Sink sink;
  // The total is known before the single allocation, and emit then fills it from end to end. Puts
  // into memory cannot fail, so sink.ok is not looked at.
  try {
    std::vector<Plan> plans = plan(file, total);
    sink.mem = static_cast<unsigned char *>(qv_xmalloc(total));
    emit(plans, sink);
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  *bytes = sink.mem;
  *size = total;
  return 0;
}

int qv_file_write(const qv_file *file, const char *path, int overwrite, int *status) {
  if (*status) return *status;
  if (!file || !path || !*path || file->hdus.empty()) {
    push_error("no model or no file name to write");
    return *status = FILE_NOT_CREATED;
  }
  std::string target = path;
  struct stat st;
  // lstat judges a symbolic link as itself, not as the file it points to: a link is refused as not
  // regular even when overwriting.
  if (lstat(path, &st) == 0) {
    if (!overwrite) {
      push_error("%.60s exists", path);
      return *status = FILE_NOT_CREATED;
    }
    if (!S_ISREG(st.st_mode)) {
      push_error("%.60s is not a regular file", path);
      return *status = FILE_NOT_CREATED;
    }
  }
  unsigned long long total = 0;
  std::vector<Plan> plans;
  try {
    // Planned before a file is created, so the sums and headers are settled first and both passes
    // of the loop below can use the same plans.
    plans = plan(file, total);
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  std::string dir = dir_of(target);
  // An unnamed file linked into place when complete; where the filesystem
  // cannot, a hidden temporary name beside the target, renamed.
  for (int anonymous = 1; anonymous >= 0; anonymous--) {
    std::string tmp;
    int fd = -1;
    if (anonymous) {
      // The file has no name until it is linked, so an interrupted write leaves nothing behind in
      // the directory. Any failure to open it this way leads to the named pass.
      fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) continue;
    } else {
      for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        tmp = temp_name(target);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already in use is worth another draw; other errors would come back for each
        // name.
        if (fd < 0 && errno != EEXIST) break;
      }
      if (fd < 0) {
        push_error("cannot create a file in %.60s: %s", dir.c_str(), strerror(errno));
        return *status = FILE_NOT_CREATED;
      }
    }
    Sink sink;
    sink.fd = fd;
    try {
      emit(plans, sink);
    } catch (const std::bad_alloc &) {
      qv_out_of_memory();
    }
    // errno is still that of the failed write; a write that returned 0 may have set none, hence
    // EIO.
    int err = sink.ok ? 0 : errno ? errno : EIO;
    bool exists = false, retry = false;
    if (!err && anonymous) {
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      if (!overwrite) {
        // linkat does not replace an existing name, so a file that appeared after the lstat above
        // is still kept. Any other failure, such as /proc not being mounted, leads to the named
        // pass.
        if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
          exists = errno == EEXIST;
          retry = !exists;
        }
      } else {
        // A link cannot replace the target, so the file first gets a temporary name, and rename
        // then puts it over the target in one step: readers find either the old file or the
        // complete new one.
        bool linked = false;
        for (int attempt = 0; attempt < 100 && !linked; attempt++) {
          tmp = temp_name(target);
          linked = linkat(AT_FDCWD, proc, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
          if (!linked && errno != EEXIST) break;
        }
        if (!linked) retry = true;
        else if (rename(tmp.c_str(), path) != 0) err = errno, unlink(tmp.c_str());
      }
    }
    // Some filesystems report a failed write only here, so the result counts before a named file
    // takes the target's name.
    if (close(fd) != 0 && !err) err = errno;
    if (!err && !anonymous) {
      if (!overwrite) {
        // link, unlike rename, fails when the target exists. Once it succeeds the file has two
        // names, and the temporary one is dropped.
        if (link(tmp.c_str(), path) == 0) {
          unlink(tmp.c_str());
        } else if (errno == EEXIST) {
          exists = true;
        } else if (lstat(path, &st) == 0) {
          exists = true;
        } else if (rename(tmp.c_str(), path) != 0) {
          err = errno;
        }
      } else if (rename(tmp.c_str(), path) != 0) {
        err = errno;
      }
    }
    // Set in the anonymous pass alone, so the loop goes on to the named one; fd is already closed
    // and its unnamed file gone with it.
    if (retry) continue;
    if (!anonymous && (err || exists)) unlink(tmp.c_str());
    if (exists) {
      push_error("%.60s exists", path);
      return *status = FILE_NOT_CREATED;
    }
    if (err) {
      push_error("cannot write %.60s: %s", path, strerror(err));
      return *status = WRITE_ERROR;
    }
    return 0;
  }
  push_error("cannot write %.60s", path);
  return *status = WRITE_ERROR;
}

} // extern "C"
