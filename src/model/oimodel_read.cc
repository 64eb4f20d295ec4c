// The model's reader. It parses headers itself (CFITSIO never sees the file,
// so none of its header defects apply) and reads the data through a bounded
// buffer, decoding each block of rows straight into the column buffers:
// nothing is sized from a header before the file is seen to hold it.
#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <atomic>
#include <charconv>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "oimodel.hh"
#include "oischema.hh"

using namespace quorvel;
using namespace quorvel::model;

namespace {

const size_t kBlock = 2880;
const size_t kHeaderAhead = 16 * kBlock; // the most bytes of a header read at once
const unsigned long long kWholeFile = kReadWhole;
const size_t kFusedStride = size_t(1) << 30;
struct Source {
  const unsigned char *mem = nullptr;
  int fd = -1;
  unsigned long long size = 0;
  bool read(unsigned long long off, size_t len, void *buf) const {
    if (off > size || len > size - off) return false;
    if (mem) {
      memcpy(buf, mem + off, len);
      return true;
    }
    char *p = static_cast<char *>(buf);
    while (len > 0) {
      ssize_t n = pread(fd, p, len, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n, off += n, len -= n;
    }
    return true;
  }
  // The bytes at `off`: where they lie in memory, else read into `buf`;
  // nullptr when the source does not hold them.
  const unsigned char *view(unsigned long long off, size_t len, unsigned char *buf) const {
    if (mem) return off <= size && len <= size - off ? mem + off : nullptr;
    return read(off, len, buf) ? buf : nullptr;
  }
};

// Whether n bytes are all `byte`: 32 bytes at a time, in two registers of
// 16 (fills and the ends of headers run to a block).
bool all_of(const unsigned char *p, size_t n, unsigned char byte) {
  typedef unsigned char Bytes16 __attribute__((vector_size(16)));
  Bytes16 want, a = {}, b = {};
  memset(&want, byte, sizeof want);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Bytes16 v, w;
    memcpy(&v, p + i, 16);
    memcpy(&w, p + i + 16, 16);
    a |= v ^ want;
    b |= w ^ want;
  }
  a |= b;
  unsigned char rest = 0;
  for (; i < n; i++) rest |= p[i] ^ byte;
  uint64_t words[2];
  memcpy(words, &a, 16);
  return (words[0] | words[1] | rest) == 0;
}

bool blank(const unsigned char *p, size_t n) { return all_of(p, n, ' '); }
bool zeros(const unsigned char *p, size_t n) { return all_of(p, n, 0); }

struct Failure {
  int status;
};

[[noreturn]] void fail(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  push_error_v(fmt, ap);
  va_end(ap);
  throw Failure{status};
}

// Where a column's cells lie in a row, and how many bytes they take.
struct Plan {
  qv_column *col;
  size_t off, rb;
};

// The rows of a table still to be decoded into its columns (allocated).
struct Job {
  qv_hdu *h;
  int index;
  std::vector<Plan> plans;
  unsigned long long dataStart;
  size_t stride;
  long long nrows;
  std::vector<char> oddNoted;
};

struct Reader {
  const Source &src;
  qv_file *file;
  int fileRevision = 1;
  Reader(const Source &s, qv_file *f) : src(s), file(f) {}
  std::vector<unsigned char> headerAhead; // a header's blocks as read ahead, or a data fill
  std::vector<int> columnAt;              // a table's column cards (ColumnCards)
  bool sumCards = false;                  // the HDU read has CHECKSUM or DATASUM
  std::vector<const schema::Column *> described; // a table's columns in the standard
  struct Freer {
    void operator()(unsigned char *p) const { free(p); }
  };

  // "HDU n (EXTNAME): " and the message, made in one string: real files
  // have several notes each.
  void add_note(qv_hdu *h, int index, std::initializer_list<std::string_view> message) {
    char number[16];
    size_t digits = static_cast<size_t>(std::to_chars(number, number + sizeof number, index).ptr - number);
    const std::string &x = h->extname;
    // The message at most 511 bytes, as printf's buffer leaves it.
    size_t len = 0;
    for (std::string_view m : message) len += m.size();
    len = std::min<size_t>(len, 511);
    std::string out;
    out.reserve(4 + digits + (x.empty() ? 0 : x.size() + 3) + 2 + len);
    out.append("HDU ").append(number, digits);
    if (!x.empty()) out.append(" (").append(x).append(")");
    out.append(": ");
    for (std::string_view m : message) {
      size_t take = std::min(m.size(), len);
      out.append(m.data(), take);
      len -= take;
    }
    file->notes.push_back(std::move(out));
  }

  void note(qv_hdu *h, int index, const char *fmt, ...) __attribute__((format(printf, 4, 5))) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    add_note(h, index, {std::string_view(msg, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof msg - 1))});
  }

  // Reads the HDU at `pos`; returns the position after it.
  unsigned long long read_hdu(unsigned long long pos, int index);
  void read_table(qv_hdu *h, int index, unsigned long long dataStart, long long naxis1,
                  long long naxis2, long long pcount, unsigned long long dataBytes);
  void check_standard(qv_hdu *h, int index);
  // Decodes rows [first, first + n) of a job, read into `rows` from byte
  // `at` of the rows; with S, returns their sum. Undefined and odd
  // logicals, rare, are taken under the lock: several threads may decode
  // at once.
  template <bool S>
  uint32_t decode(Job &j, const unsigned char *rows, long long first, size_t n, unsigned long long at);
  // A piece of a job's rows: read (through `own`, `size` bytes, where the
  // rows are not in memory), decoded, and added to the piece's sum where
  // the table wants one. False when the rows cannot be read.
  struct Piece {
    Job *j;
    long long r0, r1;
    uint32_t sum;
  };
  bool decode_piece(Piece &pc, unsigned char *own, size_t size);
  // Tables are decoded once every header is read, on several threads when
  // they hold much: jobs waiting for that.
  std::vector<Job> jobs;
  std::mutex slow;
  void run_jobs();
};

// The count of the card at `at` (found by its keyword `name`).
long long count_at(const qv_header &hd, int at, const char *name, int index, bool negative, int bad) {
  long long v = 0;
  const char *card = hd.cards.c_str(static_cast<size_t>(at));
  if (card[8] != '=' || card[9] != ' ' || !card::integer_value(card, negative, &v))
    fail(bad, "HDU %d: the value of %s is not a count", index, name);
  return v;
}

long long count_key(const qv_header &hd, const char *name, int index, bool negative, int missing, int bad) {
  int at = hd.cards.find_exact(name);
  if (at < 0) fail(missing, "HDU %d: %s is missing", index, name);
  return count_at(hd, at, name, index, negative, bad);
}

// Where each column's cards are (TFORMn, TTYPEn, ...: the first of each, its
// keyword as written), from one pass over the header, into a table kept
// from header to header.
struct ColumnCards {
  enum Root { TFORM, TTYPE, TUNIT, TDIM, TSCAL, TZERO, TNULL, kN };
  static constexpr const char *kRoots[] = {"TFORM", "TTYPE", "TUNIT", "TDIM", "TSCAL", "TZERO", "TNULL"};
  std::vector<int> &at;
  ColumnCards(std::vector<int> &table, const qv_header &hd, int ncols) : at(table) {
    at.assign(static_cast<size_t>(ncols + 1) * kN, -1);
    for (size_t i = hd.cards.size(); i-- > 0;) {
      const char *c = hd.cards.c_str(i);
      if (c[0] != 'T') continue;
      size_t len = 8;
      while (len > 0 && c[len - 1] == ' ') len--;
      if (len < 5) continue;
      size_t d = len;
      while (d > 0 && c[d - 1] >= '0' && c[d - 1] <= '9') d--;
      // The number as to_string writes it: no leading zero.
      if (d == len || len - d > 3 || c[d] == '0') continue;
      int n = 0;
      for (size_t k = d; k < len; k++) n = n * 10 + (c[k] - '0');
      if (n > ncols) continue;
      int r = root_of(c, d);
      if (r >= 0) at[static_cast<size_t>(n) * kN + r] = static_cast<int>(i);
    }
  }
  // Which of kRoots a keyword's root is, or -1; by its length and second
  // letter, then compared.
  static int root_of(const char *root, size_t size) {
    if (size == 4) return memcmp(root, "TDIM", 4) == 0 ? TDIM : -1;
    if (size != 5) return -1;
    int r = root[1] == 'F' ? TFORM : root[1] == 'T' ? TTYPE : root[1] == 'U' ? TUNIT : root[1] == 'S' ? TSCAL
          : root[1] == 'Z' ? TZERO : root[1] == 'N' ? TNULL : -1;
    return r >= 0 && memcmp(root, kRoots[r], 5) == 0 ? r : -1;
  }
  int find(Root r, long long n) const { return at[static_cast<size_t>(n) * kN + r]; }
};

unsigned long long Reader::read_hdu(unsigned long long pos, int index) {
  std::unique_ptr<qv_hdu> h(new qv_hdu);
  h->file = file;
  h->header.hdu = h.get();
  // The header up to its END card, looked through where it lies in memory,
  // else read ahead several blocks at a time (a primary header may run to
  // hundreds) into one buffer kept from header to header.
  bool end = false;
  size_t ncards = 0, headerBytes = 0;
  std::vector<unsigned char> &ahead = headerAhead;
  size_t have = 0, next = kBlock;
  const unsigned char *blocks = nullptr;
  static const uint64_t endWord = [] {
    uint64_t w;
    memcpy(&w, "END     ", 8);
    return w;
  }();
  while (!end) {
    if (headerBytes == have) {
      unsigned long long at = pos + have;
      unsigned long long left = at < src.size ? src.size - at : 0;
      // One block first (most headers fit in it), then twice as many each time.
      size_t more = static_cast<size_t>(std::min<unsigned long long>(next, left / kBlock * kBlock));
      next = std::min(2 * next, kHeaderAhead);
      if (!src.mem && more > 0 && ahead.size() < have + more) ahead.resize(have + more);
      if (more == 0 || !(src.mem || src.read(at, more, ahead.data() + have))) {
        if (index == 0 && have == 0) fail(NO_SIMPLE, "not a FITS file: shorter than one block");
        fail(NO_END, "HDU %d: the header has no END card before the end of the file", index);
      }
      blocks = src.mem ? src.mem + pos : ahead.data();
      have += more;
    }
    const unsigned char *block = blocks + headerBytes;
    if (headerBytes == 0) {
      // What the header is, before anything else of it is read.
      if (index == 0 && memcmp(block, "SIMPLE  = ", 10) != 0)
        fail(NO_SIMPLE, "not a FITS file: it does not begin with SIMPLE");
      if (index > 0 && memcmp(block, "XTENSION= ", 10) != 0)
        fail(NO_XTENSION, "HDU %d does not begin with XTENSION: the file holds bytes after its "
             "last HDU that are no HDU", index);
    }
    headerBytes += kBlock;
    for (size_t i = 0; i < 36; i++, ncards++) {
      uint64_t w;
      memcpy(&w, block + 80 * i, 8);
      if (w == endWord) {
        end = true;
        break;
      }
    }
  }
  // Cards are text: a byte that is none reads as '?' (the header keeps it
  // while unchanged), which makes no keyword, END included, of a card that
  // was none. The blocks as read are kept only where writing the cards out
  // would not give them back: such bytes, or something after END.
  const char *headerText = reinterpret_cast<const char *>(blocks);
  bool badBytes = !h->header.cards.assign_read(headerText, ncards);
  if (badBytes || !blank(blocks + ncards * 80 + 3, headerBytes - ncards * 80 - 3))
    h->rawHeader.assign(headerText, headerBytes);
  qv_header &hd = h->header;
  if (index == 0) {
    if (hd.cards.empty() || hd.cards[0].compare(0, 10, "SIMPLE  = ") != 0)
      fail(NO_SIMPLE, "not a FITS file: it does not begin with SIMPLE");
  } else if (hd.cards.empty() || hd.cards[0].compare(0, 10, "XTENSION= ") != 0) {
    fail(NO_XTENSION, "HDU %d does not begin with XTENSION: the file holds bytes after its last HDU "
         "that are no HDU", index);
  }
  refresh_extname(h.get());
  if (badBytes) note(h.get(), index, "its header holds bytes that are no text, read as '?'");

  long long bitpix = count_key(hd, "BITPIX", index, true, NO_BITPIX, BAD_BITPIX);
  if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
    fail(BAD_BITPIX, "HDU %d: BITPIX is %lld", index, bitpix);
  long long naxis = count_key(hd, "NAXIS", index, false, NO_NAXIS, BAD_NAXIS);
  if (naxis > 999) fail(BAD_NAXIS, "HDU %d: NAXIS is %lld, more than 999", index, naxis);
  // Most HDUs have two axes at most: no block for them.
  long long few[8];
  std::vector<long long> many(naxis > 8 ? static_cast<size_t>(naxis) : 0);
  long long *axes = naxis > 8 ? many.data() : few;
  for (long long i = 0; i < naxis; i++) {
    char name[16] = "NAXIS";
    *std::to_chars(name + 5, name + sizeof name - 1, i + 1).ptr = '\0';
    axes[i] = count_key(hd, name, index, false, NO_NAXES, BAD_NAXES);
  }
  long long pcount = 0, gcount = 1;
  bool groups = false;
  if (index > 0) {
    pcount = count_key(hd, "PCOUNT", index, false, NO_PCOUNT, BAD_PCOUNT);
    gcount = count_key(hd, "GCOUNT", index, false, NO_GCOUNT, BAD_GCOUNT);
  } else {
    int g = hd.cards.find_exact("GROUPS");
    std::string v;
    bool isString;
    groups = naxis > 0 && axes[0] == 0 && g >= 0 &&
             card::value(hd.cards[static_cast<size_t>(g)], v, isString) && !isString && v == "T";
    if (groups) {
      pcount = hd.cards.find_exact("PCOUNT") >= 0 ? count_key(hd, "PCOUNT", index, false, NO_PCOUNT, BAD_PCOUNT) : 0;
      gcount = hd.cards.find_exact("GCOUNT") >= 0 ? count_key(hd, "GCOUNT", index, false, NO_GCOUNT, BAD_GCOUNT) : 1;
    }
  }
  // Sizes in 128 bits, held at 2^64 (more than any file) after each step:
  // a step multiplies by less than 2^63, so none can wrap.
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  auto held = [&](unsigned __int128 v) { return v > cap ? cap : v; };
  unsigned __int128 prod = naxis > 0 ? 1 : 0;
  for (long long i = groups ? 1 : 0; i < naxis; i++)
    prod = held(prod * static_cast<unsigned long long>(axes[i]));
  unsigned __int128 bytes = held(held(prod + static_cast<unsigned long long>(pcount)) *
                                 static_cast<unsigned long long>(gcount)) *
                            static_cast<unsigned long long>(bitpix < 0 ? -bitpix : bitpix) / 8;
  unsigned long long dataStart = pos + headerBytes;
  unsigned long long left = src.size - dataStart;
  unsigned __int128 padded = (bytes + kBlock - 1) / kBlock * kBlock;
  if (padded > left) {
    unsigned __int128 more = padded - left;
    fail(READ_ERROR, "HDU %d claims %llu bytes more than the file holds", index,
         more > static_cast<unsigned __int128>(~0ULL) ? ~0ULL : static_cast<unsigned long long>(more));
  }
  unsigned long long dataBytes = static_cast<unsigned long long>(bytes);
  unsigned long long fillBytes = static_cast<unsigned long long>(padded) - dataBytes;
  // The fill first: where it is not zeros, or the header has checksums, the
  // data's sum is taken while it is read, to tell later whether it changed.
  if (fillBytes) {
    if (!src.mem && headerAhead.size() < fillBytes) headerAhead.resize(fillBytes);
    const unsigned char *fill = src.view(dataStart + dataBytes, fillBytes, headerAhead.data());
    if (!fill) fail(READ_ERROR, "HDU %d: cannot read its data", index);
    if (!zeros(fill, fillBytes)) h->fill.assign(fill, fill + fillBytes);
  }
  sumCards = hd.cards.has_exact("CHECKSUM", "DATASUM");
  bool wantSum = !h->fill.empty() || sumCards;

  std::string xtension;
  bool isString = false;
  if (index > 0) card::value(hd.cards[0], xtension, isString);
  int kind = qv_kind_of(h->extname.c_str());
  bool table = index > 0 && xtension == "BINTABLE" && kind != QV_OTHER;
  if (table && (bitpix != 8 || naxis != 2 || gcount != 1)) {
    note(h.get(), index, "held whole: a binary table with BITPIX %lld, NAXIS %lld, GCOUNT %lld",
         bitpix, naxis, gcount);
    table = false;
  }
  if (table) {
    h->kind = kind;
    read_table(h.get(), index, dataStart, axes[0], axes[1], pcount, dataBytes);
  }
  if (h->kind == QV_OTHER) {
    h->raw.resize(dataBytes);
    if (dataBytes && !src.read(dataStart, dataBytes, h->raw.data()))
      fail(READ_ERROR, "HDU %d: cannot read its data", index);
    if (wantSum) h->readSum = ones_sum_at(0, h->raw.data(), dataBytes), h->hasSum = true;
  }
  // A table's rows are added to its sum as they are decoded.
  if (h->hasSum) h->readSum = ones_add(h->readSum, ones_sum_at(dataBytes, h->fill.data(), h->fill.size()));
  if (index == 0) {
    std::string content;
    fileRevision = header_string(hd, "CONTENT", content) && content == "OIFITS2" ? 2 : 1;
  }
  if (h->kind != QV_OTHER) check_standard(h.get(), index);
  insert_hdu(file, h.release(), file->hdus.size());
  return dataStart + static_cast<unsigned long long>(padded);
}

// A block's sum while it is decoded: each run of a column's bytes in a row
// is added up as if it began a word, under the lane (byte of a word) it
// begins at in the rows; the lanes are rotated into place once per block.
// Rows 4k+i are added up apart (phase i), since a row moves a run's lane by
// the row's length.
struct Lanes {
  uint64_t t[4] = {0, 0, 0, 0};
  unsigned at = 0, step = 0; // the first row's lane of the column; a row's move
  void add(uint64_t p0, uint64_t p1, uint64_t p2, uint64_t p3) {
    uint64_t *l0 = &t[at & 3], *l1 = &t[(at + step) & 3], *l2 = &t[(at + 2 * step) & 3], *l3 = &t[(at + 3 * step) & 3];
    *l0 = ones_add64(*l0, p0), *l1 = ones_add64(*l1, p1), *l2 = ones_add64(*l2, p2), *l3 = ones_add64(*l3, p3);
  }
  uint32_t sum() const {
    uint32_t s = 0;
    for (unsigned k = 0; k < 4; k++) s = ones_add(s, ones_shift(ones_fold(t[k]), k));
    return s;
  }
};

// row(r) decodes row r's run and, with S, returns its total.
template <bool S, typename Row> __attribute__((always_inline)) inline void each_row(size_t n, Lanes *lanes, Row row) {
  if constexpr (!S) {
    for (size_t r = 0; r < n; r++) row(r);
  } else {
    uint64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    size_t r = 0;
    for (; r + 4 <= n; r += 4)
      p0 = ones_add64(p0, row(r)), p1 = ones_add64(p1, row(r + 1)), p2 = ones_add64(p2, row(r + 2)),
      p3 = ones_add64(p3, row(r + 3));
    if (r < n) p0 = ones_add64(p0, row(r++));
    if (r < n) p1 = ones_add64(p1, row(r++));
    if (r < n) p2 = ones_add64(p2, row(r++));
    lanes->add(p0, p1, p2, p3);
  }
}

// Decodes `n` rows (of `stride` bytes, the column at `off`) into dst: U
// words of N bytes a row, U known at compile time for the common small cells.
template <int N, int U, bool S>
void decode_fixed(const unsigned char *rows, size_t stride, size_t off, unsigned char *dst, size_t n,
                  Lanes *lanes) {
  constexpr size_t rb = static_cast<size_t>(N) * U;
  each_row<S>(n, lanes, [&](size_t r) __attribute__((always_inline)) -> uint64_t {
    const unsigned char *s = rows + r * stride + off;
    unsigned char *d = dst + r * rb;
    if constexpr (N == 1) {
      memcpy(d, s, rb);
      return S ? be_total(s, rb) : 0;
    } else {
      return swap_run<N, S>(s, d, U);
    }
  });
}

template <int N, bool S>
void decode_rows(const unsigned char *rows, size_t stride, size_t off, size_t rb, unsigned char *dst,
                 size_t n, Lanes *lanes) {
  switch (rb / N) {
  case 1: return decode_fixed<N, 1, S>(rows, stride, off, dst, n, lanes);
  case 2: return decode_fixed<N, 2, S>(rows, stride, off, dst, n, lanes);
  case 3: return decode_fixed<N, 3, S>(rows, stride, off, dst, n, lanes);
  case 4: return decode_fixed<N, 4, S>(rows, stride, off, dst, n, lanes);
  case 6: return decode_fixed<N, 6, S>(rows, stride, off, dst, n, lanes);
  case 8: return decode_fixed<N, 8, S>(rows, stride, off, dst, n, lanes);
  default: break;
  }
  size_t units = rb / N;
  each_row<S>(n, lanes, [&](size_t r) __attribute__((always_inline)) -> uint64_t {
    const unsigned char *s = rows + r * stride + off;
    unsigned char *d = dst + r * rb;
    if constexpr (N == 1) {
      memcpy(d, s, rb);
      return S ? be_total(s, rb) : 0;
    } else {
      return swap_run<N, S>(s, d, units);
    }
  });
}

#ifdef QV_WIDE_SWAPS
// The same 32 bytes at a time. The words as swapped are added up in four
// lanes of 64 bits; 2-byte words swapped are the halves of each big-endian
// word exchanged, a lane of two away. (The lambda here only computes an
// address: a lambda's body does not take the processor's target.)
template <int N, bool S>
__attribute__((target("avx2"), always_inline)) inline uint64_t wide_run(const unsigned char *s, unsigned char *d,
                                                                       size_t whole, size_t rest, qv_words4 &acc) {
  for (size_t i = 0; i < whole; i += 32) {
    qv_bytes32 v;
    memcpy(&v, s + i, 32);
    v = __builtin_shuffle(v, kSwapOrder<N>);
    memcpy(d + i, &v, 32);
    if constexpr (S) {
      qv_words4 w = reinterpret_cast<qv_words4>(v);
      acc += (w >> 32) + (w & 0xffffffffu);
    }
  }
  return swap_run<N, S>(s + whole, d + whole, rest);
}

template <int N, bool S>
__attribute__((target("avx2"))) void decode_rows_wide(const unsigned char *rows, size_t stride, size_t off,
                                                      size_t rb, unsigned char *dst, size_t n,
                                                      Lanes *lanes) {
  const size_t whole = rb / 32 * 32, rest = (rb - whole) / N;
  if constexpr (!S) {
    qv_words4 none = {0, 0, 0, 0};
    for (size_t r = 0; r < n; r++) wide_run<N, S>(rows + r * stride + off, dst + r * rb, whole, rest, none);
    return;
  }
  // Four phases of rows, as each_row has them, in vectors and in words.
  qv_words4 v0 = {0, 0, 0, 0}, v1 = v0, v2 = v0, v3 = v0;
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  auto at = [&](size_t r) { return rows + r * stride + off; };
  size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    t0 = ones_add64(t0, wide_run<N, S>(at(r), dst + r * rb, whole, rest, v0));
    t1 = ones_add64(t1, wide_run<N, S>(at(r + 1), dst + (r + 1) * rb, whole, rest, v1));
    t2 = ones_add64(t2, wide_run<N, S>(at(r + 2), dst + (r + 2) * rb, whole, rest, v2));
    t3 = ones_add64(t3, wide_run<N, S>(at(r + 3), dst + (r + 3) * rb, whole, rest, v3));
  }
  if (r < n) t0 = ones_add64(t0, wide_run<N, S>(at(r), dst + r * rb, whole, rest, v0)), r++;
  if (r < n) t1 = ones_add64(t1, wide_run<N, S>(at(r), dst + r * rb, whole, rest, v1)), r++;
  if (r < n) t2 = ones_add64(t2, wide_run<N, S>(at(r), dst + r * rb, whole, rest, v2)), r++;
  uint64_t w0 = v0[0] + v0[1] + v0[2] + v0[3], w1 = v1[0] + v1[1] + v1[2] + v1[3];
  uint64_t w2 = v2[0] + v2[1] + v2[2] + v2[3], w3 = v3[0] + v3[1] + v3[2] + v3[3];
  if (N != 2) {
    lanes->add(ones_add64(t0, w0), ones_add64(t1, w1), ones_add64(t2, w2), ones_add64(t3, w3));
  } else {
    lanes->add(t0, t1, t2, t3);
    lanes->at += 2;
    lanes->add(w0, w1, w2, w3);
    lanes->at -= 2;
  }
}
#endif

// Logicals: 'T' is 1, anything else 0; false when some byte was neither 'T'
// nor 'F' (undefined or odd: the caller looks again). Eight bytes at a time
// in a word, and 16 in a vector where the run is long.
inline uint64_t nonzero_bytes(uint64_t y) { // 0x80 in each byte of y that is not 0
  const uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
  return (((y & low7) + low7) | y) & ~low7;
}
inline unsigned logical_word(uint64_t x, uint64_t &out) {
  const uint64_t ones = 0x0101010101010101ull;
  uint64_t notT = nonzero_bytes(x ^ (ones * 'T')), notF = nonzero_bytes(x ^ (ones * 'F'));
  out = (~notT & ~(ones * 0x7f)) >> 7;
  return (notT & notF) != 0;
}
template <bool S>
bool decode_logicals(const unsigned char *rows, size_t stride, size_t off, size_t rb, unsigned char *dst,
                     size_t n, Lanes *lanes) {
  typedef unsigned char bytes16 __attribute__((vector_size(16)));
  unsigned odd = 0;
  each_row<S>(n, lanes, [&](size_t r) __attribute__((always_inline)) -> uint64_t {
    const unsigned char *s = rows + r * stride + off;
    unsigned char *d = dst + r * rb;
    size_t i = 0;
    if (rb >= 16) {
      bytes16 bad = {0};
      for (; i + 16 <= rb; i += 16) {
        bytes16 v;
        memcpy(&v, s + i, 16);
        bytes16 t = reinterpret_cast<bytes16>(v == 'T'), f = reinterpret_cast<bytes16>(v == 'F');
        bytes16 o = t & 1;
        memcpy(d + i, &o, 16);
        bad |= ~(t | f);
      }
      uint64_t b[2];
      memcpy(b, &bad, 16);
      odd |= (b[0] | b[1]) != 0;
    }
    for (; i + 8 <= rb; i += 8) {
      uint64_t x, o;
      memcpy(&x, s + i, 8);
      odd |= logical_word(x, o);
      memcpy(d + i, &o, 8);
    }
    if (i < rb) {
      // The last bytes in one word, put together in registers (a word put
      // together in memory from smaller stores waits for them), the rest of
      // it taken as 'F'.
      const uint64_t fs = 0x4646464646464646ull;
      size_t k = rb - i;
      unsigned at = 0;
      uint64_t x = 0, o;
      uint32_t w4 = 0;
      uint16_t w2 = 0;
      if (k & 4) memcpy(&w4, s + i, 4), x = w4, at = 4;
      if (k & 2) memcpy(&w2, s + i + at, 2), x |= uint64_t(w2) << (8 * at), at += 2;
      if (k & 1) x |= uint64_t(s[i + at]) << (8 * at), at += 1;
      x |= fs << (8 * at); // at is below 8
      odd |= logical_word(x, o);
      at = 0;
      if (k & 4) w4 = static_cast<uint32_t>(o), memcpy(d + i, &w4, 4), at = 4;
      if (k & 2) w2 = static_cast<uint16_t>(o >> (8 * at)), memcpy(d + i + at, &w2, 2), at += 2;
      if (k & 1) d[i + at] = static_cast<unsigned char>(o >> (8 * at));
    }
    return S ? be_total(s, rb) : 0;
  });
  return odd == 0;
}
void Reader::read_table(qv_hdu *h, int index, unsigned long long dataStart, long long naxis1,
                        long long naxis2, long long pcount, unsigned long long dataBytes) {
  const qv_header &hd = h->header;
  int tfieldsAt = hd.cards.find_exact("TFIELDS");
  if (tfieldsAt < 0)
    fail(NO_TFIELDS, "HDU %d (%s): TFIELDS is missing", index, h->extname.c_str());
  long long tfields = count_at(hd, tfieldsAt, "TFIELDS", index, false, BAD_TFIELDS);
  if (tfields > 999) fail(BAD_TFIELDS, "HDU %d: TFIELDS is %lld, more than 999", index, tfields);
  ColumnCards columnCards(columnAt, hd, static_cast<int>(tfields));
  // A value as a view into its card (or into `scratch`); most are names
  // and formats short enough that the column's strings need no block.
  std::string scratch;
  auto value = [&](ColumnCards::Root root, long long n, std::string_view &v, bool &isString) {
    int k = columnCards.find(root, n);
    return k >= 0 && card::value_view(hd.cards[static_cast<size_t>(k)], v, isString, scratch);
  };
  auto shown = [](std::string_view v) { return static_cast<int>(std::min<size_t>(20, v.size())); };
  std::vector<Plan> plans;
  plans.reserve(static_cast<size_t>(tfields) + 1);
  h->cols.reserve(static_cast<size_t>(tfields));
  unsigned long long used = 0;
  auto discard = [&]() {
    for (qv_column *c : h->cols) free_column(c);
    h->cols.clear();
  };
  for (long long n = 1; n <= tfields; n++) {
    std::string_view v;
    bool isString = false;
    char type;
    long repeat;
    bool varlen = false;
    if (!value(ColumnCards::TFORM, n, v, isString)) {
      discard();
      fail(BAD_TFORM, "HDU %d (%s): column %lld has no TFORM%lld", index, h->extname.c_str(), n, n);
    }
    if (!parse_tform(v, type, repeat, varlen)) {
      discard();
      fail(BAD_TFORM, "HDU %d (%s): TFORM%lld '%.*s' is no binary table format", index,
           h->extname.c_str(), n, shown(v), v.data());
    }
    if (varlen) {
      discard();
      note(h, index, "held whole: column %lld holds variable-length arrays", n);
      h->kind = QV_OTHER;
      return;
    }
    if (!h->columnBlock) {
      // Slots for every column and the gap, in one block.
      h->columnBlock = ::operator new(static_cast<size_t>(tfields + 1) * sizeof(qv_column));
      h->slots = static_cast<size_t>(tfields + 1);
    }
    qv_column *c = new (static_cast<qv_column *>(h->columnBlock) + h->cols.size()) qv_column;
    c->hdu = h;
    c->type = type;
    c->repeat = repeat;
    c->cardno = static_cast<int>(n);
    h->cols.push_back(c);
    if (value(ColumnCards::TTYPE, n, v, isString)) c->name.assign(v.data(), v.size());
    if (value(ColumnCards::TUNIT, n, v, isString)) c->unit.assign(v.data(), v.size());
    if (value(ColumnCards::TDIM, n, v, isString) && !parse_tdim(v, c->dims)) {
      note(h, index, "TDIM%lld '%.*s' is not a list of axes; ignored", n, shown(v), v.data());
      c->dims.clear();
    }
    if (!c->dims.empty()) {
      unsigned __int128 p = 1;
      for (long d : c->dims) p = std::min<unsigned __int128>(p * static_cast<unsigned long>(d), 1ull << 62);
      if (p > static_cast<unsigned long>(repeat) || (type != 'A' && p != static_cast<unsigned long>(repeat)))
        note(h, index, "TDIM%lld does not match the column's %ld cells", n, repeat);
    }
    // The rare scaling and null cards, parsed from a copy of their text.
    double d;
    auto real = [&](ColumnCards::Root root, double &out) {
      if (!value(root, n, v, isString)) return;
      char *e = nullptr;
      std::string t(v);
      for (char &ch : t)
        if (ch == 'D' || ch == 'd') ch = 'E';
      d = strtod(t.c_str(), &e);
      if (isString || e == t.c_str() || *e)
        note(h, index, "%s%lld is not a number; ignored", ColumnCards::kRoots[root], n);
      else out = d;
    };
    real(ColumnCards::TSCAL, c->scale);
    real(ColumnCards::TZERO, c->zero);
    if (value(ColumnCards::TNULL, n, v, isString)) {
      char *e = nullptr;
      std::string t(v);
      long long tn = strtoll(t.c_str(), &e, 10);
      if (isString || e == t.c_str() || *e) note(h, index, "TNULL%lld is not an integer; ignored", n);
      else c->hasTnull = true, c->tnull = tn;
    }
    unsigned long long rb = static_cast<unsigned long long>(elem_size(type)) *
                            static_cast<unsigned long long>(row_elems(type, repeat));
    plans.push_back({c, static_cast<size_t>(used), static_cast<size_t>(rb)});
    used += rb;
    if (used > static_cast<unsigned long long>(naxis1)) {
      discard();
      fail(BAD_TFORM, "HDU %d (%s): its columns need more than the %lld bytes of a row (NAXIS1)",
           index, h->extname.c_str(), naxis1);
    }
  }
  // Rows of no bytes are backed by nothing, so the data size does not bound
  // them: each counts as one byte of the file, or every walk over the rows
  // would be as long as the header cares to claim.
  if (naxis1 == 0 && static_cast<unsigned long long>(naxis2) > src.size) {
    discard();
    fail(READ_ERROR, "HDU %d (%s): %lld rows of no bytes, more than the file's size",
         index, h->extname.c_str(), naxis2);
  }
  h->nrows = naxis2;
  // Bytes of a row that no column covers, kept as a hidden column; none
  // when there are no rows (NAXIS1 may then be anything).
  if (used < static_cast<unsigned long long>(naxis1) && naxis2 > 0) {
    h->gap = h->columnBlock ? new (static_cast<qv_column *>(h->columnBlock) + h->cols.size()) qv_column
                            : new qv_column;
    h->gap->hdu = h;
    h->gap->type = 'B';
    h->gap->repeat = static_cast<long>(naxis1 - used);
    plans.push_back({h->gap, static_cast<size_t>(used), static_cast<size_t>(naxis1 - used)});
  }
  // Rows x row bytes is within the data, which is within the file.
  // Each column's data in one block, at its own 64 bytes.
  auto slot = [&](const Plan &p) { return (std::max<size_t>(1, p.rb * static_cast<size_t>(naxis2)) + 63) & ~size_t(63); };
  size_t total = 0;
  for (const Plan &p : plans) total += slot(p);
  if (total) {
    h->dataBlock = qv_xmalloc(total);
    h->dataBytes = total;
  }
  size_t at = 0;
  for (Plan &p : plans) {
    p.col->data = static_cast<unsigned char *>(h->dataBlock) + at;
    at += slot(p);
  }
  unsigned long long rowsBytes = static_cast<unsigned long long>(naxis1) * naxis2;
  h->raw.resize(static_cast<size_t>(pcount));
  if (pcount && !src.read(dataStart + rowsBytes, static_cast<size_t>(pcount), h->raw.data()))
    fail(READ_ERROR, "HDU %d: cannot read its heap", index);
  size_t stride = static_cast<size_t>(naxis1);
  if (!h->fill.empty() || sumCards) {
    h->hasSum = true;
    h->readSum = ones_sum_at(rowsBytes, h->raw.data(), h->raw.size());
  }
  if (stride && naxis2 > 0)
    jobs.push_back(Job{h, index, std::move(plans), dataStart, stride, naxis2, std::vector<char>(h->cols.size() + 1)});
  (void)dataBytes;
}

template <bool S>
uint32_t Reader::decode(Job &j, const unsigned char *rows, long long first, size_t n, unsigned long long at) {
  // Column by column: each column's run of a row, where it is long enough,
  // swapped 32 bytes at a time (row by row over all columns measured slower).
  std::vector<char> redo(j.plans.size());
  Lanes lanes;
  lanes.step = static_cast<unsigned>(j.stride & 3);
  Lanes *l = &lanes;
  for (size_t pi = 0; pi < j.plans.size(); pi++) {
    Plan &p = j.plans[pi];
    if (p.rb == 0) continue;
    lanes.at = static_cast<unsigned>((at + p.off) & 3);
    unsigned char *dst = static_cast<unsigned char *>(p.col->data) + static_cast<size_t>(first) * p.rb;
    if (p.col->type == 'L') {
      redo[pi] = !decode_logicals<S>(rows, j.stride, p.off, p.rb, dst, n, l);
      continue;
    }
    size_t unit = swap_unit(p.col->type);
#ifdef QV_WIDE_SWAPS
    if (unit > 1 && p.rb >= 32 && wide_swaps()) {
      if (unit == 8) decode_rows_wide<8, S>(rows, j.stride, p.off, p.rb, dst, n, l);
      else if (unit == 4) decode_rows_wide<4, S>(rows, j.stride, p.off, p.rb, dst, n, l);
      else decode_rows_wide<2, S>(rows, j.stride, p.off, p.rb, dst, n, l);
      continue;
    }
#endif
    switch (unit) {
    case 2: decode_rows<2, S>(rows, j.stride, p.off, p.rb, dst, n, l); break;
    case 4: decode_rows<4, S>(rows, j.stride, p.off, p.rb, dst, n, l); break;
    case 8: decode_rows<8, S>(rows, j.stride, p.off, p.rb, dst, n, l); break;
    default: decode_rows<1, S>(rows, j.stride, p.off, p.rb, dst, n, l); break;
    }
  }
  for (size_t pi = 0; pi < j.plans.size(); pi++) {
      if (!redo[pi]) continue;
      Plan &p = j.plans[pi];
      // Undefined (NUL) and odd bytes of this block, from the rows again.
      std::lock_guard<std::mutex> lock(slow);
      qv_column *c = p.col;
      size_t base = static_cast<size_t>(first) * p.rb;
      for (size_t r = 0; r < n; r++)
        for (size_t e = 0; e < p.rb; e++) {
          unsigned char b = rows[r * j.stride + p.off + e];
          size_t i = r * p.rb + e;
          if (b == 'T' || b == 'F') continue;
          if (b == 0) {
            if (!c->undef) {
              size_t all = p.rb * static_cast<size_t>(j.nrows);
              c->undef = static_cast<unsigned char *>(calloc(all ? all : 1, 1));
              if (!c->undef) qv_out_of_memory();
            }
            c->undef[base + i] = 1;
          } else {
            if (!c->odd) {
              size_t all = p.rb * static_cast<size_t>(j.nrows);
              c->odd = static_cast<unsigned char *>(calloc(all ? all : 1, 1));
              if (!c->odd) qv_out_of_memory();
            }
            c->odd[base + i] = b;
            if (!j.oddNoted[pi])
              note(j.h, j.index, "column %s holds bytes that are not FITS logicals (read as false)",
                   c->name.c_str());
            j.oddNoted[pi] = true;
          }
        }
    }
  return S ? lanes.sum() : 0;
}

bool Reader::decode_piece(Piece &pc, unsigned char *own, size_t size) {
  Job &j = *pc.j;
  size_t per = std::max<size_t>(1, size / j.stride);
  // Rows too long for a run's total to stay within 64 bits are added up on
  // their own (no table of real data comes near).
  bool fused = j.stride < kFusedStride;
  for (long long first = pc.r0; first < pc.r1; first += static_cast<long long>(per)) {
    size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(per), pc.r1 - first));
    unsigned long long at = static_cast<unsigned long long>(first) * j.stride;
    const unsigned char *buf = src.view(j.dataStart + at, n * j.stride, own);
    if (!buf) return false;
    if (j.h->hasSum && fused) {
      pc.sum = ones_add(pc.sum, decode<true>(j, buf, first, n, at));
    } else {
      if (j.h->hasSum) pc.sum = ones_add(pc.sum, ones_sum_at(at, buf, n * j.stride));
      decode<false>(j, buf, first, n, at);
    }
  }
  return true;
}

void Reader::run_jobs() {
  // Pieces of about 4 MB of rows, taken in turn by the threads.
  std::vector<Piece> pieces;
  unsigned long long total = 0;
  size_t widest = 0;
  for (Job &j : jobs) {
    long long per = static_cast<long long>(std::max<size_t>(1, kPieceBytes / j.stride));
    for (long long r = 0; r < j.nrows; r += per) pieces.push_back({&j, r, std::min(j.nrows, r + per), 0});
    total += static_cast<unsigned long long>(j.stride) * static_cast<unsigned long long>(j.nrows);
    widest = std::max(widest, j.stride);
  }
  size_t threads = pool_threads(total, pieces.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<int> failedAt{-1};
  // Each thread reads through its own buffer, small enough to stay in its
  // cache while it is decoded.
  // Rows already in memory are decoded where they are.
  size_t size = std::max(kThreadBuffer, widest);
  on_threads(threads, [&] {
    std::unique_ptr<unsigned char, Freer> own(src.mem ? nullptr : static_cast<unsigned char *>(qv_xmalloc(size)));
    for (size_t i; !failed && (i = next++) < pieces.size();) {
      Piece &pc = pieces[i];
      if (!decode_piece(pc, own.get(), size)) {
        int none = -1;
        failedAt.compare_exchange_strong(none, static_cast<int>(pc.j - jobs.data()));
        failed = true;
        return;
      }
    }
  });
  if (failed) {
    int at = failedAt.load();
    const Job &j = jobs[at < 0 ? 0 : static_cast<size_t>(at)];
    fail(READ_ERROR, "HDU %d (%s): cannot read its rows", j.index, j.h->extname.c_str());
  }
  for (const Piece &pc : pieces)
    if (pc.j->h->hasSum) pc.j->h->readSum = ones_add(pc.j->h->readSum, pc.sum);
  jobs.clear();
}

// Notes on what the standard's description of the table does not expect.
void Reader::check_standard(qv_hdu *h, int index) {
  const schema::Table *t = schema::table(h->kind);
  int rev = qv_hdu_revision(h);
  if (!(t->defined & (fileRevision == 2 ? schema::Rev2 : schema::Rev1)))
    note(h, index, "a revision-2 table in a revision-1 file");
  if (rev == 0)
    note(h, index, "OI_REVN is missing or not an integer");
  else if (rev != t->revn[fileRevision])
    note(h, index, "OI_REVN is %d; a revision-%d file gives this table OI_REVN = %d", rev,
         fileRevision, t->revn[fileRevision]);
  // Each column's description, looked up once.
  described.assign(h->cols.size(), nullptr);
  long nwave = -1;
  int next = 0;
  for (size_t i = 0; i < h->cols.size(); i++) {
    const qv_column *c = h->cols[i];
    std::string_view name = c->name;
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const schema::Column *sc = described[i] = schema::column(*t, name, next);
    if (nwave < 0 && sc && sc->repeat == schema::Repeat::NWave && c->type != 'A' && c->type != 'X')
      nwave = c->repeat;
  }
  for (size_t i = 0; i < h->cols.size(); i++) {
    const qv_column *c = h->cols[i];
    const char *name = c->name.c_str();
    const schema::Column *sc = described[i];
    if (!sc) {
      // The most common note of real files, made without printf.
      add_note(h, index, {"column ", name, " is not a standard column"});
      continue;
    }
    if (!(sc->defined & (fileRevision == 2 ? schema::Rev2 : schema::Rev1)))
      note(h, index, "column %s is a revision-2 column in a revision-1 file", name);
    if (c->type != sc->type)
      note(h, index, "column %s is of type %c; the standard's is %c", name, c->type, sc->type);
    switch (sc->repeat) {
    case schema::Repeat::One:
      if (c->repeat != 1) note(h, index, "column %s holds %ld cells per row; the standard's 1", name, c->repeat);
      break;
    case schema::Repeat::Fixed:
      if (sc->count > 0 && c->repeat != sc->count)
        note(h, index, "column %s holds %ld cells per row; the standard's %d", name, c->repeat, sc->count);
      break;
    case schema::Repeat::NWave:
      if (nwave >= 0 && c->repeat != nwave)
        note(h, index, "column %s holds %ld cells per row; the table's channel count is %ld", name,
             c->repeat, nwave);
      break;
    case schema::Repeat::NWave2:
      if (nwave >= 0 && (c->repeat != nwave * nwave || c->dims.size() != 2 || c->dims[0] != nwave ||
                         c->dims[1] != nwave))
        note(h, index, "column %s is not %ld x %ld cells", name, nwave, nwave);
      break;
    }
  }
}

qv_file *read_source(const Source &src, int *status) {
  std::unique_ptr<qv_file> file(new qv_file);
  Reader r{src, file.get()};
  try {
    unsigned long long pos = 0;
    for (int index = 0;; index++) {
      unsigned long long left = src.size - pos;
      if (left == 0 && index > 0) break;
      if (index > 0 && left == 1) {
        qv_hdu *last = file->hdus.back();
        r.note(last, index - 1, "the file ends in one byte after this last HDU; ignored");
        break;
      }
      if (index > 0 && left < kBlock)
        fail(READ_ERROR, "the file holds an incomplete HDU after its last complete one");
      pos = r.read_hdu(pos, index);
    }
    r.run_jobs();
    // In file order, those of the decoding (logicals) too.
    auto before = [](const std::string &a, const std::string &b) {
      return atol(a.c_str() + 4) < atol(b.c_str() + 4);
    };
    if (!std::is_sorted(file->notes.begin(), file->notes.end(), before))
      std::stable_sort(file->notes.begin(), file->notes.end(), before);
  } catch (const Failure &f) {
    *status = f.status;
    return nullptr;
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  }
  return file.release();
}

} // namespace

qv_file *quorvel::model::read_descriptor(int fd, unsigned long long size, int *status) {
  if (*status) return nullptr;
  Source src;
  src.fd = fd;
  src.size = size;
  // A small file in one read: its HDUs' many small reads then cost no
  // system call each.
  if (size > 0 && size <= kWholeFile) {
    std::unique_ptr<unsigned char, Reader::Freer> all(static_cast<unsigned char *>(qv_xmalloc(size)));
    if (src.read(0, static_cast<size_t>(size), all.get())) {
      Source mem;
      mem.mem = all.get();
      mem.size = size;
      return read_source(mem, status);
    }
  }
  return read_source(src, status);
}

qv_file *quorvel::model::read_bytes(const void *bytes, size_t size, int *status) {
  if (*status) return nullptr;
  Source src;
  static const unsigned char none = 0;
  src.mem = bytes ? static_cast<const unsigned char *>(bytes) : &none;
  src.size = bytes ? size : 0;
  return read_source(src, status);
}
