// The complete model's structures, shared by its reader, writer and editing
// functions. Nothing here crosses the C interface.
#ifndef QUORVEL_OIMODEL_HH
#define QUORVEL_OIMODEL_HH

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "card.hh"
#include "error.hh"
#include "oimodel.h"
#include "pool.hh"

struct qv_column {
  std::string name;
  char type = 'D';
  long repeat = 0;
  std::vector<long> dims;
  std::string unit;
  double scale = 1.0, zero = 0.0;
  bool hasTnull = false;
  long long tnull = 0;
  void *data = nullptr;          // malloc'd: nrows x rowElems x elemSize
  unsigned char *undef = nullptr; // malloc'd mask for 'L', or nullptr
  // For a 'L' column holding bytes that were neither T, F nor NUL: those
  // bytes by element (0 elsewhere), written back while the table is not
  // edited; malloc'd, or nullptr.
  unsigned char *odd = nullptr;
  int cardno = 0; // the number its TTYPEn/TFORMn... cards carry now (0: none yet)
  qv_hdu *hdu = nullptr;
};

struct qv_header {
  quorvel::card::List cards; // END excluded
  bool changed = false;           // since read (or since built)
  qv_hdu *hdu = nullptr;
};

struct qv_hdu {
  int kind = QV_OTHER;
  qv_header header;
  // The header blocks as read (END and fill included) where its cards and
  // a blank END do not give them back (bytes that are no text, something
  // after END); else empty, the cards being the one copy.
  std::string rawHeader;
  // QV_OTHER: the data as read, without fill. Tables: the heap (PCOUNT bytes
  // after the rows) of a table without variable-length columns.
  std::vector<unsigned char> raw;
  std::vector<unsigned char> fill; // data fill as read when not all zeros
  // A table's rows: the columns, and the bytes after the last column (gap
  // bytes per row) as a hidden 'B' column.
  long long nrows = 0;
  std::vector<qv_column *> cols;
  qv_column *gap = nullptr;
  // The columns read, in two blocks: their objects (slots for `slots` of
  // them) and their data. A column of these is freed in place, its data
  // left in the block, which goes with the HDU.
  void *columnBlock = nullptr;
  size_t slots = 0;
  void *dataBlock = nullptr;
  size_t dataBytes = 0;
  bool edited = false;        // the editing functions changed the data
  bool hasSum = false;        // the data's sum at read time is known
  uint32_t readSum = 0;       // ones' complement sum of data + fill as read
  std::string extname;        // cached EXTNAME
  qv_file *file = nullptr;
  // Where the file's index has it: its place in file->hdus (-1 while in
  // none), and the name (ARRNAME, INSNAME, CORRNAME) it is found by.
  int pos = -1;
  bool hasName = false;
  std::string name;
  ~qv_hdu();
};

struct qv_file {
  std::vector<qv_hdu *> hdus;
  std::vector<std::string> notes;
  // The files it was read from (device, inode), which its writes never
  // replace; copies, filters and merges keep them.
  std::vector<std::pair<dev_t, ino_t>> sources;
  // The index, kept by every change of `hdus` (insert_hdu, take_hdu) and of
  // a name (hdu_renamed), so that no lookup walks the file: each kind's
  // tables in file order, and by name (trailing blanks removed) the tables
  // of a kind that have one, in file order.
  std::vector<qv_hdu *> ofKind[QV_NKINDS];
  std::unordered_map<std::string, std::vector<qv_hdu *>> byName[QV_NKINDS];
  ~qv_file();
};

namespace quorvel::model {

// FITS data are big-endian: these turn a word to native order and back.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline uint16_t fits_order(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t fits_order(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t fits_order(uint64_t v) { return __builtin_bswap64(v); }
#else
inline uint16_t fits_order(uint16_t v) { return v; }
inline uint32_t fits_order(uint32_t v) { return v; }
inline uint64_t fits_order(uint64_t v) { return v; }
#endif

// The sums of FITS checksums in the making: 32-bit words added in 64 bits
// with the carry out added back in (2^64 is 1 here as 2^32 is).
inline uint64_t ones_add64(uint64_t a, uint64_t b) {
  uint64_t s;
  return s = a + b, s + (s < a);
}

// Copies `units` words of N bytes from s to d, turning each to the other
// byte order (FITS to native, or native to FITS); with S, from FITS, returns
// the total of the big-endian words, taken from the words as swapped (an
// 8-byte word is two of them; a 2-byte one half of one).
template <int N, bool S> inline uint64_t swap_run(const unsigned char *s, unsigned char *d, size_t units) {
  uint64_t t = 0;
  for (size_t i = 0; i < units; i++) {
    if constexpr (N == 8) {
      uint64_t v;
      memcpy(&v, s + 8 * i, 8);
      v = fits_order(v);
      memcpy(d + 8 * i, &v, 8);
      if constexpr (S) t = ones_add64(t, v); // its two words at once
    } else if constexpr (N == 4) {
      uint32_t v;
      memcpy(&v, s + 4 * i, 4);
      v = fits_order(v);
      memcpy(d + 4 * i, &v, 4);
      if constexpr (S) t += v;
    } else {
      uint16_t v;
      memcpy(&v, s + 2 * i, 2);
      v = fits_order(v);
      memcpy(d + 2 * i, &v, 2);
      if constexpr (S) t += i & 1 ? uint64_t(v) : uint64_t(v) << 16;
    }
  }
  return t;
}

template <int N> inline void swap_words(const unsigned char *src, unsigned char *dst, size_t n) {
  swap_run<N, false>(src, dst, n);
}

// The same, 32 bytes at a time, for processors with AVX2 (wide_swaps()
// tells): one shuffle of the bytes where the plain loop swaps word by word.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_WIDE_SWAPS 1
typedef unsigned char qv_bytes32 __attribute__((vector_size(32)));
typedef uint64_t qv_words4 __attribute__((vector_size(32)));
// The shuffle that turns each N-byte word of 32 bytes around.
template <int N>
constexpr qv_bytes32 kSwapOrder =
    N == 8 ? qv_bytes32{7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                        23, 22, 21, 20, 19, 18, 17, 16, 31, 30, 29, 28, 27, 26, 25, 24}
    : N == 4 ? qv_bytes32{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                          19, 18, 17, 16, 23, 22, 21, 20, 27, 26, 25, 24, 31, 30, 29, 28}
             : qv_bytes32{1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                          17, 16, 19, 18, 21, 20, 23, 22, 25, 24, 27, 26, 29, 28, 31, 30};
template <int N>
__attribute__((target("avx2"))) inline void swap_words_wide(const unsigned char *src, unsigned char *dst,
                                                           size_t n) {
  size_t bytes = n * N, i = 0;
  for (; i + 32 <= bytes; i += 32) {
    qv_bytes32 v;
    memcpy(&v, src + i, 32);
    v = __builtin_shuffle(v, kSwapOrder<N>);
    memcpy(dst + i, &v, 32);
  }
  swap_words<N>(src + i, dst + i, (bytes - i) / N);
}
#endif
bool wide_swaps();

size_t elem_size(char type);
long row_elems(char type, long repeat);
inline size_t row_bytes(const qv_column *c) { return elem_size(c->type) * row_elems(c->type, c->repeat); }
// Bytes one swapping unit covers (1, 2, 4 or 8).
size_t swap_unit(char type);

bool parse_tform(std::string_view tform, char &type, long &repeat, bool &varlen);
bool parse_tdim(std::string_view tdim, std::vector<long> &dims);
std::string fits_trim(const std::string &s); // trailing blanks removed
// A header's string value by keyword; false when absent or not a string.
bool header_string(const qv_header &h, const char *key, std::string &out);
int header_find(const qv_header &h, const char *key);

// Rewrites a table's layout cards from its columns and row count.
void sync_layout(qv_hdu *hdu);
void refresh_extname(qv_hdu *hdu);
// The only ways into and out of a file's HDUs, which keep its index: `h`
// put at place `at` of `file` (its `file` set), and the HDU at `at` taken
// out (not freed).
void insert_hdu(qv_file *file, qv_hdu *h, size_t at);
qv_hdu *take_hdu(qv_file *file, size_t at);
// After an edit of a header: a table's name as the index has it follows.
void hdu_renamed(qv_hdu *h);
qv_hdu *copy_hdu(const qv_hdu *src);
// Takes extension `index` (1 or more) out of `from` and appends it to `to`,
// as it is: what a copy and a removal would give, without copying the data.
qv_hdu *move_hdu(qv_file *from, int index, qv_file *to);
void free_column(qv_column *c);
// A column's data made `bytes` long, its first `keep` bytes kept, as
// realloc does (nullptr, the data as it was, when memory runs out): data in
// its HDU's block moves out only to grow. free_data frees it.
void *realloc_data(qv_column *c, size_t keep, size_t bytes);
void free_data(qv_column *c);
// Marks an HDU's data as edited (odd logical bytes no longer written back).
void data_edited(qv_hdu *hdu);
// The ones' complement 32-bit sum of FITS checksums, over big-endian words,
// added to `sum`. `len` is a multiple of 4.
uint32_t ones_sum(uint32_t sum, const unsigned char *p, size_t len);
// Two such sums added.
inline uint32_t ones_add(uint32_t a, uint32_t b) {
  uint64_t s = static_cast<uint64_t>(a) + b;
  return static_cast<uint32_t>((s & 0xffffffffu) + (s >> 32));
}
// A sum in the making (ones_add64's), folded when done: a fold is 0 only for
// a total of 0, as ones_sum's result.
inline uint32_t ones_fold(uint64_t s) {
  while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
  return static_cast<uint32_t>(s);
}
// The sum of bytes counted as if they began a word, moved to begin at byte
// `lane` (0 to 3) of one: each place down is worth 2^8 less, and 2^32 is 1
// in this arithmetic, so the move is a rotation.
inline uint32_t ones_shift(uint32_t s, unsigned lane) {
  unsigned k = 8 * (lane & 3);
  return k ? (s >> k) | (s << (32 - k)) : s;
}
// The big-endian words of `len` bytes added up, counted from p, a short last
// word padded with zeros; unfolded (below 2^62 for len below 2^31).
inline uint64_t be_total(const unsigned char *p, size_t len) {
  uint64_t t = 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t v;
    memcpy(&v, p + i, 8);
    v = fits_order(v);
    t += (v >> 32) + (v & 0xffffffffu);
  }
  if (i + 4 <= len) {
    uint32_t w;
    memcpy(&w, p + i, 4);
    t += fits_order(w);
    i += 4;
  }
  if (i < len) {
    size_t k = len - i;
    t += uint64_t(p[i]) << 24 | (k > 1 ? uint64_t(p[i + 1]) << 16 : 0) | (k > 2 ? uint64_t(p[i + 2]) << 8 : 0);
  }
  return t;
}
// The sum of `len` bytes that lie at byte `offset` of a stream of words, as
// their share of the stream's sum: the pieces of a stream, summed anywhere
// and in any order, add up to the sum of the whole (each partial word's
// other bytes count as zeros, which add nothing).
uint32_t ones_sum_at(unsigned long long offset, const unsigned char *p, size_t len);
// Files of at most this many bytes are read at once, whole: their HDUs'
// many small reads then cost no system call each.
const size_t kReadWhole = 4u << 20;
// The reader, over an open descriptor of `size` bytes (src/fits/open opens
// it and says what kind of failure an unreadable file is).
qv_file *read_descriptor(int fd, unsigned long long size, int *status);
// The same over bytes in memory, FITS as they are (no decompression).
qv_file *read_bytes(const void *bytes, size_t size, int *status);

void push_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void push_error_v(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

} // namespace quorvel::model

#endif
