// The complete model: kinds, files, HDUs, headers and columns; the reader,
// the writer and the editing functions live in oimodel_read.cc,
// oimodel_write.cc and oimodel_edit.cc.
#include "error.hh"
#include "oimodel.hh"

#include <fitsio.h>
#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oischema.hh"

using namespace quorvel;
using namespace quorvel::model;

namespace {

// Indexed by kind number, so the order has to match the QV_ kind constants. Slot 0 is empty
// because qv_kind_of starts its search at 1 and qv_kind_name answers "" for it.
const char *const kindNames[QV_NKINDS] = {"",       "OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH",
                                          "OI_VIS", "OI_VIS2",   "OI_T3",    "OI_FLUX",
                                          "OI_CORR", "OI_INSPOL"};


// Trailing blanks do not count, as FITS has it for strings, but leading blanks and case do:
// "OI_VIS  " equals "OI_VIS", "oi_vis" does not.
bool same_fits_string(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  while (la > 0 && a[la - 1] == ' ') la--;
  while (lb > 0 && b[lb - 1] == ' ') lb--;
  return la == lb && memcmp(a, b, la) == 0;
}

// Folds ASCII letters alone, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char &c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

} // namespace

namespace quorvel::model {

// Records the message only. The status code a caller returns beside it is set separately, so a
// failing path needs both steps.
void push_error_v(const char *fmt, va_list ap) {
  quorvel::set_error_v(QV_ERROR_INVALID, 0, fmt, ap);
}

void push_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  push_error_v(fmt, ap);
  va_end(ap);
}

// Bytes of one element in memory. The shared case works out as 8 / 2 = 4 for 'J' and 'E' and 8 / 1
// = 8 for 'C', a pair of floats; the default of 1 serves 'L', 'B', 'A' and 'X'.
size_t elem_size(char type) {
  switch (type) {
  case 'I': return 2;
  case 'J': case 'E': case 'C': return 8 / (type == 'C' ? 1 : 2);
  case 'K': case 'D': return 8;
  case 'M': return 16;
  default: return 1;
  }
}

// Differs from elem_size only for the complex types: a 'C' is two 4-byte floats and an 'M' two
// 8-byte doubles, and byte order belongs to each part, not to the pair.
size_t swap_unit(char type) {
  switch (type) {
  case 'I': return 2;
  case 'J': case 'E': case 'C': return 4;
  case 'K': case 'D': case 'M': return 8;
  default: return 1;
  }
}

// The repeat of an 'X' column counts bits, packed eight to a byte: 12X takes (12 + 7) / 8 = 2
// bytes a row. For other types it already counts elements.
long row_elems(char type, long repeat) { return type == 'X' ? (repeat + 7) / 8 : repeat; }

std::string fits_trim(const std::string &s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') n--;
  return s.substr(0, n);
}

// Reads the optional count and the type letter, and ignores what follows: "16A" gives 'A' and 16,
// "D" gives 'D' and 1, "1PE(12)" gives 'P' with varlen set. A count of 0 is accepted. On failure
// type and repeat keep their old values, but varlen may have changed.
bool parse_tform(std::string_view tform, char &type, long &repeat, bool &varlen) {
  size_t p = 0;
  while (p < tform.size() && tform[p] == ' ') p++;
  long long r = 1;
  if (p < tform.size() && tform[p] >= '0' && tform[p] <= '9') {
    r = 0;
    for (; p < tform.size() && tform[p] >= '0' && tform[p] <= '9'; p++) {
      r = r * 10 + (tform[p] - '0');
      // Tested after every digit, so r is at most 2^40 before the next multiplication by ten and
      // cannot overflow, however many digits the text has.
      if (r > (1LL << 40)) return false;
    }
  }
  if (p >= tform.size()) return false;
  char t = tform[p] >= 'a' && tform[p] <= 'z' ? static_cast<char>(tform[p] - 'a' + 'A') : tform[p];
  varlen = t == 'P' || t == 'Q';
  switch (t) {
  case 'P': case 'Q': case 'L': case 'X': case 'B': case 'I': case 'J': case 'K': case 'A': case 'E':
  case 'D': case 'C': case 'M': break;
  default: return false;
  }
  type = t;
  repeat = static_cast<long>(r);
  return true;
}

// "(4,3)" gives dims {4, 3}. dims is emptied first and filled on the way, so after a false return
// it may hold the numbers read before the bad spot.
bool parse_tdim(std::string_view tdim, std::vector<long> &dims) {
  dims.clear();
  size_t p = 0;
  while (p < tdim.size() && tdim[p] == ' ') p++;
  if (p >= tdim.size() || tdim[p] != '(') return false;
  p++;
  for (;;) {
    while (p < tdim.size() && tdim[p] == ' ') p++;
    long long v = 0;
    size_t d = p;
    for (; p < tdim.size() && tdim[p] >= '0' && tdim[p] <= '9'; p++) {
      v = v * 10 + (tdim[p] - '0');
      if (v > (1LL << 40)) return false;
    }
    // No digit where a number is due, as in "()" or "(4,)", makes the whole text invalid, and so
    // does a thousandth dimension.
    if (p == d || dims.size() >= 999) return false;
    dims.push_back(static_cast<long>(v));
    while (p < tdim.size() && tdim[p] == ' ') p++;
    if (p < tdim.size() && tdim[p] == ',') {
      p++;
      continue;
    }
    // Only the closing parenthesis is required; text after it is not looked at.
    return p < tdim.size() && tdim[p] == ')';
  }
}

// Gives the index of the card, negative when there is none. The keyword must not be null: strlen
// comes first, and qv_header_find and raw_value test for null before they call.
int header_find(const qv_header &h, const char *keyword) {
  // A plain keyword (eight letters at most, no blank) is looked up as it is:
  // the index folds its case; only the others need lookup_key's work.
  size_t n = strlen(keyword);
  if (n <= 8 && !memchr(keyword, ' ', n)) return h.cards.find(std::string_view(keyword, n));
  return h.cards.find(card::lookup_key(keyword));
}

// True only for a quoted string value; a number or logical under the same key counts as absent.
// Use out only after a true result.
bool header_string(const qv_header &h, const char *key, std::string &out) {
  int i = header_find(h, key);
  bool isString = false;
  return i >= 0 && card::long_value(h.cards, static_cast<size_t>(i), out, isString) && isString;
}

// extname is a cached copy of the header's EXTNAME, so each edit that may touch that card has to
// end here, as put_cards, qv_header_insert_card and qv_header_remove do. A missing or unquoted
// EXTNAME leaves it empty.
void refresh_extname(qv_hdu *hdu) {
  std::string v;
  hdu->extname = header_string(hdu->header, "EXTNAME", v) ? v : "";
}

namespace {

// The one form in which table names are stored by read_name and looked up by qv_file_find. Both
// sides must use it, or a name padded with blanks would no longer be found.
std::string name_key(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') n--;
  return std::string(s.substr(0, n));
}

// Where h goes in a list of the file's HDUs in file order.
std::vector<qv_hdu *>::iterator place_of(std::vector<qv_hdu *> &list, const qv_hdu *h) {
  // A binary search on pos, so the list must already be in file order and the positions of h and
  // of the listed HDUs must be current. That is why insert_hdu renumbers before it lists anything.
  return std::lower_bound(list.begin(), list.end(), h,
                          [](const qv_hdu *a, const qv_hdu *b) { return a->pos < b->pos; });
}

// Does nothing when h is not in the list: the place found may hold another HDU, hence the
// comparison before erasing.
void unlist(std::vector<qv_hdu *> &list, const qv_hdu *h) {
  auto it = place_of(list, h);
  if (it != list.end() && *it == h) list.erase(it);
}

// Tables that share a kind and a name are kept together in file order, so the front of the list is
// the first of them in the file, the one qv_file_find returns.
void list_name(qv_file *f, qv_hdu *h) {
  if (!h->hasName) return;
  std::vector<qv_hdu *> &list = f->byName[h->kind][h->name];
  list.insert(place_of(list, h), h);
}

// Has to run while h->name is still the name it was listed under and h->pos its current place. A
// list that becomes empty is dropped with its key.
void unlist_name(qv_file *f, qv_hdu *h) {
  if (!h->hasName) return;
  auto it = f->byName[h->kind].find(h->name);
  if (it == f->byName[h->kind].end()) return;
  unlist(it->second, h);
  if (it->second.empty()) f->byName[h->kind].erase(it);
}

// The name a table is found by, from its header.
void read_name(qv_hdu *h) {
  // Only kinds whose schema has a nameKey can be found by name. For the others, and when the
  // header lacks a string under that key, hasName is false and list_name and unlist_name pass the
  // HDU over.
  const schema::Table *t = h->kind != QV_OTHER ? schema::table(h->kind) : nullptr;
  std::string v;
  h->hasName = t && t->nameKey && header_string(h->header, t->nameKey, v);
  h->name = h->hasName ? name_key(v) : std::string();
}

// HDUs before `from` have not moved, so their positions still hold and only the rest are
// rewritten.
void renumber(qv_file *f, size_t from) {
  for (size_t i = from; i < f->hdus.size(); i++) f->hdus[i]->pos = static_cast<int>(i);
}

// True while h really sits in its file at the place it claims. It is false for an HDU not yet
// inserted, and for one that take_hdu removed, whose file pointer remains but whose pos is -1.
bool indexed(const qv_hdu *h) {
  return h->file && h->pos >= 0 && static_cast<size_t>(h->pos) < h->file->hdus.size() &&
         h->file->hdus[static_cast<size_t>(h->pos)] == h;
}

} // namespace

// Puts h in the file and in both indexes, by kind and by name. From here on the file owns h and
// deletes it in its destructor. An index past the end appends.
void insert_hdu(qv_file *f, qv_hdu *h, size_t at) {
  at = std::min(at, f->hdus.size());
  f->hdus.insert(f->hdus.begin() + static_cast<std::ptrdiff_t>(at), h);
  h->file = f;
  // Must come before the two listings below, which place h by its pos among HDUs whose positions
  // may just have moved up by one.
  renumber(f, at);
  std::vector<qv_hdu *> &kind = f->ofKind[h->kind];
  kind.insert(place_of(kind, h), h);
  read_name(h);
  list_name(f, h);
}

// The reverse of insert_hdu: the HDU leaves the file and its indexes but is not freed, so it now
// belongs to the caller. `at` must be a valid index; it is not checked here.
qv_hdu *take_hdu(qv_file *f, size_t at) {
  qv_hdu *h = f->hdus[at];
  // Both indexes find h through its pos and name, so they are cleared before the erase and the
  // renumbering change what those positions mean.
  unlist(f->ofKind[h->kind], h);
  unlist_name(f, h);
  f->hdus.erase(f->hdus.begin() + static_cast<std::ptrdiff_t>(at));
  renumber(f, at);
  // Marks h as being in no file, so that indexed() fails and later header edits leave the file's
  // name index alone.
  h->pos = -1;
  return h;
}

// Called after header edits, whatever the keyword, because the name may have changed. It unlists
// under the old name first, since read_name overwrites that name. An HDU outside a file is
// skipped; insert_hdu reads its name later.
void hdu_renamed(qv_hdu *h) {
  if (!indexed(h)) return;
  unlist_name(h->file, h);
  read_name(h);
  list_name(h->file, h);
}

#ifdef QV_WIDE_SWAPS
// The 32-bit words of `blocks` blocks of 32 bytes added up (below 2^36 for
// up to 2^26 blocks); the caller folds the total.
__attribute__((target("avx2"))) uint64_t word_total_wide(const unsigned char *p, size_t blocks) {
  // After the byte shuffle each 64-bit lane holds two words of the stream, one in each half. The
  // halves are added in separate lanes, so carries have room to pile up instead of being lost.
  qv_words4 hi = {0, 0, 0, 0}, lo = {0, 0, 0, 0};
  for (size_t i = 0; i < blocks; i++) {
    qv_bytes32 b;
    memcpy(&b, p + 32 * i, 32);
    qv_words4 v = reinterpret_cast<qv_words4>(__builtin_shuffle(b, kSwapOrder<8>));
    hi += v >> 32;
    lo += v & 0xffffffffu;
  }
  qv_words4 both = hi + lo;
  uint64_t t = 0;
  // In ones' complement arithmetic 2^32 counts as 1, so the upper half of a lane may be added to
  // the lower half without changing the folded result.
  for (int k = 0; k < 4; k++) t += (both[k] & 0xffffffffu) + (both[k] >> 32);
  return t;
}
#endif

// Ones' complement sum of big-endian 32-bit words, as the FITS checksum uses it: a carry out of
// the top is added back at the bottom, so 0xffffffff + 2 = 0x100000001 folds to 2. `sum` is the
// total so far, which lets calls be chained. Only whole words count; ones_sum_at takes care of one
// to three bytes left over.
uint32_t ones_sum(uint32_t sum, const unsigned char *p, size_t len) {
  uint64_t s = sum;
  size_t n = len / 4;
#ifdef QV_WIDE_SWAPS
  // Runs under 64 words go straight to the plain loop. The processor test is needed because
  // word_total_wide is built with AVX2 instructions, which a processor without them cannot
  // execute.
  if (n >= 64 && wide_swaps()) {
    // Blocks of 32 bytes, 2^26 at a time: the lanes stay below 2^59.
    size_t blocks = n / 8;
    while (blocks > 0) {
      size_t m = std::min<size_t>(blocks, size_t(1) << 26);
      uint64_t t = word_total_wide(p, m);
      s += (t & 0xffffffffu) + (t >> 32);
      while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
      // Each block is eight words, so up to seven words are left for the loop below: with n = 70,
      // eight blocks take 64 words and 6 remain.
      p += 32 * m, blocks -= m, n -= 8 * m;
    }
  }
#endif
  // Blocks keep the 64-bit accumulators from overflowing; two words at a
  // time into four of them, so that the adds need not wait on each other.
  while (n > 0) {
    // At most 2^30 words a round gives each of the four accumulators about 2^28 values below 2^32,
    // some 2^60 in all, well inside 64 bits.
    size_t m = n < (1u << 30) ? n : (1u << 30);
    uint64_t acc[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      uint64_t v, w;
      memcpy(&v, p + 4 * i, 8);
      memcpy(&w, p + 4 * i + 8, 8);
      v = fits_order(v), w = fits_order(w);
      acc[0] += v >> 32, acc[1] += v & 0xffffffffu, acc[2] += w >> 32, acc[3] += w & 0xffffffffu;
    }
    // The last one to three words of a round. Which accumulator takes them does not matter, as all
    // four are added together next.
    for (; i < m; i++) {
      uint32_t w;
      memcpy(&w, p + 4 * i, 4);
      acc[0] += fits_order(w);
    }
    // Each accumulator is folded once before it is added, so s grows by less than 2^33 a time and
    // cannot overflow; the loop after it brings s back to 32 bits.
    for (uint64_t a : acc) s += (a & 0xffffffffu) + (a >> 32);
    while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
    p += 4 * m;
    n -= m;
  }
  return static_cast<uint32_t>(s);
}

// Sums bytes that begin anywhere in a stream: the offset modulo 4 decides which byte of a word
// each one fills, so separately summed pieces can be added up. With offset 6 and length 9, two
// bytes fill the end of a first word, four make a whole word, and three begin a last word padded
// with zeros.
uint32_t ones_sum_at(unsigned long long offset, const unsigned char *p, size_t len) {
  unsigned char word[4] = {0, 0, 0, 0};
  // lead is the number of bytes up to the next word boundary, or fewer when the piece ends before
  // it: offset 1 and length 1 give one byte in the second place of the word and nothing more.
  size_t lane = static_cast<size_t>(offset & 3), lead = lane ? std::min<size_t>(len, 4 - lane) : 0;
  uint32_t s = 0;
  if (lead) {
    memcpy(word + lane, p, lead);
    s = ones_sum(0, word, 4);
    p += lead, len -= lead;
  }
  size_t whole = len & ~static_cast<size_t>(3);
  s = ones_sum(s, p, whole);
  if (len > whole) {
    // The buffer may still hold the lead bytes, which would otherwise be added a second time.
    memset(word, 0, 4);
    memcpy(word, p + whole, len - whole);
    s = ones_sum(s, word, 4);
  }
  return s;
}

bool wide_swaps() {
#ifdef QV_WIDE_SWAPS
  // The processor is asked once, on the first call, and the answer is kept for the life of the
  // program.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

namespace {

// Compares addresses as integers, because ordering pointers into different allocations is not
// defined by the language. A null block contains nothing.
bool within(const void *p, const void *block, size_t bytes) {
  auto at = reinterpret_cast<uintptr_t>(p), from = reinterpret_cast<uintptr_t>(block);
  return block && at >= from && at < from + bytes;
}

// A column's data is either its own allocation or a stretch of the HDU's single dataBlock.
// Everything that frees or resizes data has to ask this first, as a pointer into the block was not
// returned by malloc.
bool data_in_block(const qv_column *c) {
  return c->hdu && within(c->data, c->hdu->dataBlock, c->hdu->dataBytes);
}

} // namespace

// Data inside the shared block is only let go of; the memory itself goes when ~qv_hdu frees the
// block.
void free_data(qv_column *c) {
  if (!data_in_block(c)) free(c->data);
  c->data = nullptr;
}

// realloc for column data wherever it lives. `keep` is the number of bytes to carry over when the
// data has to leave the shared block. The result is not stored in c->data, so the caller must do
// that; on a null result the old data is still there.
void *realloc_data(qv_column *c, size_t keep, size_t bytes) {
  if (!data_in_block(c)) return realloc(c->data, bytes);
  // Data in the shared block that needs no more room than it has stays where it is; the block
  // cannot give part of itself back.
  if (bytes <= keep) return c->data;
  void *p = malloc(bytes);
  if (p && keep) memcpy(p, c->data, keep);
  return p;
}

// Frees a column and what it owns; null is allowed. Its hdu must still have its blocks, since
// their addresses decide how the data and the column itself are released.
void free_column(qv_column *c) {
  if (!c) return;
  free_data(c);
  free(c->undef);
  free(c->odd);
  // A column built inside columnBlock only has its destructor run, as the memory is part of the
  // block. One made with new is deleted.
  if (c->hdu && within(c, c->hdu->columnBlock, c->hdu->slots * sizeof(qv_column)))
    c->~qv_column();
  else
    delete c;
}

// To be called after cells are written, as qv_column_set_string does. It marks the HDU edited and
// drops the odd array of every column, not just of the one that changed.
void data_edited(qv_hdu *hdu) {
  hdu->edited = true;
  for (qv_column *c : hdu->cols) {
    free(c->odd);
    c->odd = nullptr;
  }
}

// A deep copy that shares no memory with src and belongs to no file yet. Position, file and lookup
// name are not copied, because insert_hdu sets them.
qv_hdu *copy_hdu(const qv_hdu *src) {
  qv_hdu *h = new qv_hdu;
  h->kind = src->kind;
  h->header.cards = src->header.cards;
  h->header.changed = src->header.changed;
  // The header has to point at the new HDU: header edits reach extname and the name index through
  // this pointer and would otherwise update the source.
  h->header.hdu = h;
  h->rawHeader = src->rawHeader;
  h->raw = src->raw;
  h->fill = src->fill;
  h->nrows = src->nrows;
  h->edited = src->edited;
  h->hasSum = src->hasSum;
  h->readSum = src->readSum;
  h->extname = src->extname;
  // The copy constructor also copies the raw pointers, so data, undef and odd are each replaced by
  // fresh memory; otherwise both columns would free the same blocks. Copied data is a separate
  // allocation for each column, even where the source kept it in a shared block.
  auto dup = [&](const qv_column *c) {
    qv_column *d = new qv_column(*c);
    d->hdu = h;
    size_t bytes = row_bytes(c) * static_cast<size_t>(src->nrows);
    // At least one byte is asked for, because malloc(0) may return null and an empty table would
    // then look like a lack of memory.
    d->data = malloc(bytes ? bytes : 1);
    if (!d->data) qv_out_of_memory();
    if (bytes) memcpy(d->data, c->data, bytes);
    // undef and odd hold one byte for each element, whatever the element's size, so their length
    // comes from repeat and not from row_bytes.
    size_t n = static_cast<size_t>(c->repeat) * static_cast<size_t>(src->nrows);
    for (unsigned char **m : {&d->undef, &d->odd}) {
      // m runs over the copy's two pointers, and this picks the matching array of the source. The
      // copy's pointer is cleared before the test for null, so it does not go on pointing at the
      // source's array.
      const unsigned char *from = m == &d->undef ? c->undef : c->odd;
      *m = nullptr;
      if (!from) continue;
      *m = static_cast<unsigned char *>(malloc(n ? n : 1));
      if (!*m) qv_out_of_memory();
      if (n) memcpy(*m, from, n);
    }
    return d;
  };
  for (const qv_column *c : src->cols) h->cols.push_back(dup(c));
  if (src->gap) h->gap = dup(src->gap);
  return h;
}

} // namespace quorvel::model

qv_hdu::~qv_hdu() {
  // Columns go before the blocks: a column may live inside columnBlock, and free_column needs the
  // addresses of both blocks to tell what it may free.
  for (qv_column *c : cols) free_column(c);
  free_column(gap);
  ::operator delete(columnBlock);
  free(dataBlock);
}

qv_file::~qv_file() {
  for (qv_hdu *h : hdus) delete h;
}

extern "C" {

const char *qv_kind_name(int kind) {
  return kind > 0 && kind < QV_NKINDS ? kindNames[kind] : "";
}

int qv_kind_of(const char *extname) {
  if (!extname) return QV_OTHER;
  for (int k = 1; k < QV_NKINDS; k++)
    if (same_fits_string(extname, kindNames[k])) return k;
  return QV_OTHER;
}

int qv_kind_is_data(int kind) {
  return kind == QV_OI_VIS || kind == QV_OI_VIS2 || kind == QV_OI_T3 || kind == QV_OI_FLUX;
}

// Returns null for a revision other than 1 or 2. The new file has just a primary HDU without data,
// since FITS puts tables in extensions after it.
qv_file *qv_file_new(int revision) {
  if (revision != 1 && revision != 2) return nullptr;
  qv_file *f = new qv_file;
  qv_hdu *h = new qv_hdu;
  h->file = f;
  h->header.hdu = h;
  h->header.changed = true;
  h->header.cards = {card::make("SIMPLE", "T", "file does conform to FITS standard"),
                     card::make("BITPIX", "8", "number of bits per data pixel"),
                     card::make("NAXIS", "0", "number of data axes"),
                     card::make("EXTEND", "T", "FITS dataset may contain extensions")};
  // Revision 1 gets no such card, so qv_file_revision can take a missing CONTENT to mean 1.
  if (revision == 2)
    h->header.cards.push_back(card::make("CONTENT", card::quote_string("OIFITS2"), "OIFITS revision 2"));
  insert_hdu(f, h, 0);
  return f;
}

// HDUs are appended in order, so an index into the source names the same HDU in the copy. Pointers
// to HDUs and columns of the source do not carry over.
qv_file *qv_file_copy(const qv_file *file) {
  if (!file) return nullptr;
  qv_file *f = new qv_file;
  f->notes = file->notes;
  f->sources = file->sources;
  for (const qv_hdu *h : file->hdus) {
    insert_hdu(f, copy_hdu(h), f->hdus.size());
  }
  return f;
}

void qv_file_free(qv_file *file) { delete file; }

// Only a CONTENT string of exactly OIFITS2 in the primary header means 2. Everything else, a null
// or empty file included, counts as 1.
int qv_file_revision(const qv_file *file) {
  std::string v;
  if (file && !file->hdus.empty() && header_string(file->hdus[0]->header, "CONTENT", v) &&
      v == "OIFITS2")
    return 2;
  return 1;
}

int qv_file_nhdu(const qv_file *file) { return file ? static_cast<int>(file->hdus.size()) : 0; }

qv_hdu *qv_file_hdu(const qv_file *file, int index) {
  if (!file || index < 0 || index >= static_cast<int>(file->hdus.size())) return nullptr;
  return file->hdus[index];
}

// Reads the stored position instead of searching. The answer is -1 for an HDU of another file or
// one that has been taken out.
int qv_file_hdu_index(const qv_file *file, const qv_hdu *hdu) {
  return file && hdu && hdu->file == file && indexed(hdu) ? hdu->pos : -1;
}

int qv_file_count(const qv_file *file, int kind) {
  if (!file || kind <= QV_OTHER || kind >= QV_NKINDS) return 0;
  return static_cast<int>(file->ofKind[kind].size());
}

int qv_file_count_data(const qv_file *file) {
  int n = 0;
  for (int kind = QV_OTHER + 1; kind < QV_NKINDS; kind++)
    if (qv_kind_is_data(kind)) n += qv_file_count(file, kind);
  return n;
}

// The i-th table of a kind in file order, counted from 0 among tables of that kind only, so i is
// not an index into the file's HDUs.
qv_hdu *qv_file_table(const qv_file *file, int kind, int i) {
  if (!file || kind <= QV_OTHER || kind >= QV_NKINDS || i < 0) return nullptr;
  const std::vector<qv_hdu *> &list = file->ofKind[kind];
  return static_cast<size_t>(i) < list.size() ? list[static_cast<size_t>(i)] : nullptr;
}

// Finds the first table of this kind and name in the file, ignoring trailing blanks in the name.
// Null is returned for kinds that have no name keyword as well as for names not present.
qv_hdu *qv_file_find(const qv_file *file, int kind, const char *name) {
  const schema::Table *t = schema::table(kind);
  if (!file || !t || !t->nameKey || !name) return nullptr;
  auto it = file->byName[kind].find(name_key(name));
  return it == file->byName[kind].end() || it->second.empty() ? nullptr : it->second.front();
}

// Follows a reference from one table to another: the string under `key` in this table's header is
// the name the wanted table goes by. Null when the keyword is missing, is no string, or names no
// table in the file.
static qv_hdu *named(const qv_file *file, const qv_hdu *table, int kind, const char *key) {
  std::string v;
  if (!file || !table || table->kind == QV_OTHER || !header_string(table->header, key, v))
    return nullptr;
  return qv_file_find(file, kind, v.c_str());
}

qv_hdu *qv_hdu_wavelength(const qv_file *file, const qv_hdu *table) {
  return named(file, table, QV_OI_WAVELENGTH, "INSNAME");
}
qv_hdu *qv_hdu_array(const qv_file *file, const qv_hdu *table) {
  return named(file, table, QV_OI_ARRAY, "ARRNAME");
}
qv_hdu *qv_hdu_corr(const qv_file *file, const qv_hdu *table) {
  return named(file, table, QV_OI_CORR, "CORRNAME");
}

// The row, from 0, of the first entry with this id in the file's first OI_TARGET table. The answer
// is -1 when the table, the column or the id is missing, or when the column cannot be read as
// integers.
long long qv_file_target_row(const qv_file *file, int target_id) {
  qv_hdu *t = qv_file_table(file, QV_OI_TARGET, 0);
  qv_column *c = t ? qv_hdu_find_column(t, "TARGET_ID") : nullptr;
  if (!c) return -1;
  int status = 0;
  long long *ids = qv_column_to_long(c, &status);
  // Nothing to free here: qv_column_to_long returns null whenever it sets a status.
  if (status) {
    return -1;
  }
  long long row = -1;
  // ids holds all elements of the column, so rows are `per` entries apart and the first element of
  // each is compared. A repeat of 0 leaves nothing to compare and skips the loop.
  long per = qv_column_row_elems(c);
  for (long long r = 0; per > 0 && r < t->nrows; r++)
    if (ids[r * per] == target_id) {
      row = r;
      break;
    }
  free(ids);
  return row;
}

int qv_file_nnotes(const qv_file *file) { return file ? static_cast<int>(file->notes.size()) : 0; }

const char *qv_file_note(const qv_file *file, int i) {
  if (!file || i < 0 || i >= static_cast<int>(file->notes.size())) return nullptr;
  return file->notes[i].c_str();
}

void qv_file_add_note(qv_file *file, const char *text) {
  if (file && text) file->notes.emplace_back(text);
}

int qv_hdu_kind(const qv_hdu *hdu) { return hdu ? hdu->kind : QV_OTHER; }

const char *qv_hdu_extname(const qv_hdu *hdu) { return hdu ? hdu->extname.c_str() : ""; }

// Gives 0 when OI_REVN is missing, quoted, not an integer or beyond 32 bits. A logical T reads as
// 1.
int qv_hdu_revision(const qv_hdu *hdu) {
  if (!hdu) return 0;
  int i = header_find(hdu->header, "OI_REVN");
  std::string scratch;
  std::string_view v;
  bool isString;
  long long n = 0;
  if (i < 0 || !card::value_view(hdu->header.cards[static_cast<size_t>(i)], v, isString, scratch) || isString)
    return 0;
  // As qv_header_get_long reads it, but a real value is no integer here.
  if (v == "T" || v == "F") return v == "T";
  if (card::parse_integer(v, n) != 0) return 0;
  return n > INT32_MAX || n < INT32_MIN ? 0 : static_cast<int>(n);
}

qv_header *qv_hdu_header(qv_hdu *hdu) { return hdu ? &hdu->header : nullptr; }
const qv_header *qv_hdu_header_const(const qv_hdu *hdu) { return hdu ? &hdu->header : nullptr; }

// Only HDUs of kind QV_OTHER hand out their bytes here. For the OIFITS tables, whose content is
// reached through columns, the result is null with size 0. The memory stays the HDU's.
const void *qv_hdu_raw_data(const qv_hdu *hdu, size_t *size) {
  if (!hdu || hdu->kind != QV_OTHER) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = hdu->raw.size();
  return hdu->raw.data();
}

long long qv_hdu_nrows(const qv_hdu *hdu) { return hdu && hdu->kind != QV_OTHER ? hdu->nrows : 0; }
int qv_hdu_ncols(const qv_hdu *hdu) { return hdu ? static_cast<int>(hdu->cols.size()) : 0; }

qv_column *qv_hdu_column(const qv_hdu *hdu, int i) {
  if (!hdu || i < 0 || i >= static_cast<int>(hdu->cols.size())) return nullptr;
  return hdu->cols[i];
}

namespace {
// A name as a lookup sees it: trailing blanks dropped, then cut at a NUL,
// as a C string of the trimmed name would be. No copy: tools look columns
// up per table and per rule.
std::string_view lookup_name(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s.substr(0, s.find('\0'));
}
// Only `a` is trimmed, so `want` must already have been through lookup_name. The sizes are
// compared first because strncasecmp over a.size() characters would let VIS match VISAMP.
bool same_name(std::string_view a, std::string_view want) {
  a = lookup_name(a);
  return a.size() == want.size() && strncasecmp(a.data(), want.data(), a.size()) == 0;
}
} // namespace

// Column names match without regard to case or trailing blanks, and the first match in table order
// wins.
qv_column *qv_hdu_find_column(const qv_hdu *hdu, const char *name) {
  if (!hdu || !name) return nullptr;
  const std::string_view want = lookup_name(name);
  for (qv_column *c : hdu->cols)
    if (same_name(c->name, want)) return c;
  // In an OI_FLUX table a request for FLUXDATA falls back to a column named FLUX, but only after
  // the exact name has failed. The reverse does not hold: asking for FLUX does not find FLUXDATA.
  if (hdu->kind == QV_OI_FLUX && same_name("FLUXDATA", want))
    for (qv_column *c : hdu->cols)
      if (same_name(c->name, "FLUX")) return c;
  return nullptr;
}

// The table's own columns are asked first: the repeat of the first one the schema makes NWave wide
// is the answer. Only without such a column are the rows of the OI_WAVELENGTH table it refers to
// counted, which needs the file. Other kinds give 0.
long qv_hdu_nwave(const qv_file *file, const qv_hdu *hdu) {
  if (!hdu || !(qv_kind_is_data(hdu->kind) || hdu->kind == QV_OI_INSPOL)) return 0;
  const schema::Table *t = schema::table(hdu->kind);
  for (const qv_column *c : hdu->cols) {
    const schema::Column *sc = schema::column(*t, fits_trim(c->name).c_str());
    // In 'A' and 'X' columns the repeat counts characters or bits, which says nothing about the
    // number of channels.
    if (sc && sc->repeat == schema::Repeat::NWave && c->type != 'A' && c->type != 'X')
      return c->repeat;
  }
  qv_hdu *w = file ? qv_hdu_wavelength(file, hdu) : nullptr;
  return w ? static_cast<long>(w->nrows) : 0;
}

/* ---- Headers ---- */

int qv_header_ncards(const qv_header *header) {
  return header ? static_cast<int>(header->cards.size()) : 0;
}

const char *qv_header_card(const qv_header *header, int i) {
  if (!header || i < 0 || i >= static_cast<int>(header->cards.size())) return nullptr;
  return header->cards.c_str(static_cast<size_t>(i));
}

int qv_header_find(const qv_header *header, const char *keyword) {
  return header && keyword ? header_find(*header, keyword) : -1;
}

// The value text of a keyword (a long string whole), or a status:
// KEY_NO_EXIST, VALUE_UNDEFINED.
static int raw_value(const qv_header *header, const char *keyword, std::string &value,
                     bool &isString) {
  int i = header && keyword ? header_find(*header, keyword) : -1;
  if (i < 0) {
    push_error("keyword %s not found", keyword ? keyword : "(null)");
    return KEY_NO_EXIST;
  }
  // An empty quoted string is a value; a card with nothing after its equals sign is not, and gives
  // VALUE_UNDEFINED.
  if (!card::long_value(header->cards, static_cast<size_t>(i), value, isString) ||
      (!isString && value.empty())) {
    push_error("keyword %s has no value", keyword);
    return VALUE_UNDEFINED;
  }
  return 0;
}

// Like the getters below, it follows the CFITSIO habit: a nonzero status on entry makes the call
// do nothing, so several calls can be made in a row and checked once at the end.
int qv_header_get_string(const qv_header *header, const char *keyword, char *value,
                         int *status) {
  if (*status) return *status;
  std::string v;
  bool isString;
  if ((*status = raw_value(header, keyword, v, isString)) != 0) return *status;
  // The caller's buffer must hold 69 bytes. Longer strings are cut to 68 characters;
  // qv_header_get_long_string returns them whole. A number or logical comes back as its text.
  snprintf(value, 69, "%s", v.c_str());
  return 0;
}

static char *dup_string(const std::string &s);

// The result is a fresh copy that the caller frees; it is null when a status is set.
char *qv_header_get_long_string(const qv_header *header, const char *keyword, int *status) {
  if (*status) return nullptr;
  std::string v;
  bool isString;
  if ((*status = raw_value(header, keyword, v, isString)) != 0) return nullptr;
  return dup_string(v);
}

// Tries the forms in turn: T or F gives 1 or 0, an integer is taken exactly, a real loses its
// fraction. A quoted value is refused even if it holds digits.
int qv_header_get_long(const qv_header *header, const char *keyword, long long *value,
                       int *status) {
  if (*status) return *status;
  std::string v;
  bool isString;
  if ((*status = raw_value(header, keyword, v, isString)) != 0) return *status;
  if (!isString && (v == "T" || v == "F")) {
    *value = v == "T";
    return 0;
  }
  if (!isString) {
    int whole = card::parse_integer(v, *value);
    double r;
    if (whole == 0) return 0;
    // The range is tested before the conversion below, because casting a double beyond 64 bits is
    // undefined. The test is written as a negation so that a NaN would fail it too: 1E19 ends in
    // NUM_OVERFLOW.
    if (whole > 0 || (card::parse_real(v, r) && !(r > -9.2233720368547758e18 && r < 9.2233720368547758e18))) {
      push_error("keyword %s: value out of range", keyword);
      return *status = NUM_OVERFLOW;
    }
    // The cast drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2.
    if (card::parse_real(v, r)) {
      *value = static_cast<long long>(r);
      return 0;
    }
  }
  push_error("keyword %s: value is not an integer", keyword);
  return *status = BAD_C2I;
}

int qv_header_get_double(const qv_header *header, const char *keyword, double *value,
                         int *status) {
  if (*status) return *status;
  std::string v;
  bool isString;
  if ((*status = raw_value(header, keyword, v, isString)) != 0) return *status;
  if (!isString && (v == "T" || v == "F")) {
    *value = v == "T";
    return 0;
  }
  if (!isString && card::parse_real(v, *value)) return 0;
  push_error("keyword %s: value is not a number", keyword);
  return *status = BAD_C2D;
}

int qv_header_get_logical(const qv_header *header, const char *keyword, int *value,
                          int *status) {
  if (*status) return *status;
  std::string v;
  bool isString;
  if ((*status = raw_value(header, keyword, v, isString)) != 0) return *status;
  if (!isString && (v == "T" || v == "F")) {
    *value = v == "T";
    return 0;
  }
  push_error("keyword %s: value is not a logical", keyword);
  return *status = BAD_LOGICALKEY;
}

static char *dup_string(const std::string &s) {
  char *d = static_cast<char *>(qv_xmalloc(s.size() + 1));
  memcpy(d, s.c_str(), s.size() + 1);
  return d;
}

// Fills out with newly allocated strings, to be released with qv_card_clear. A value continued
// over several cards is returned as one, and ncards says how far to step to reach the next
// keyword.
int qv_header_parse_card(const qv_header *header, int i, qv_card *out, int *status) {
  if (*status) return *status;
  if (!header || !out || i < 0 || i >= static_cast<int>(header->cards.size())) {
    push_error("card index %d out of range", i);
    return *status = KEY_OUT_BOUNDS;
  }
  card::Parsed p = card::parse(header->cards, static_cast<size_t>(i));
  // Old contents are overwritten, not freed: out may be uninitialised, but one that was filled
  // before has to be cleared first.
  memset(out, 0, sizeof *out);
  snprintf(out->keyword, sizeof out->keyword, "%s", p.keyword.c_str());
  // Indexed by the parser's own kind number, so the order here must follow that enumeration.
  static const int kinds[] = {QV_CARD_COMMENTARY, QV_CARD_UNDEFINED, QV_CARD_STRING, QV_CARD_LOGICAL,
                              QV_CARD_INTEGER,    QV_CARD_REAL,      QV_CARD_COMPLEX, QV_CARD_TEXT};
  out->kind = kinds[p.kind];
  out->value = dup_string(p.text);
  // Null means the card has no comment at all, which is kept apart from an empty one.
  out->comment = p.hasComment ? dup_string(p.comment) : nullptr;
  out->logical = p.logical;
  out->re = p.re;
  out->im = p.im;
  out->ncards = static_cast<int>(p.used);
  return 0;
}

void qv_card_clear(qv_card *card) {
  if (!card) return;
  free(card->value);
  free(card->comment);
  // The pointers are reset so that clearing the same card again frees nothing twice.
  card->value = card->comment = nullptr;
}

int qv_header_is_layout(const qv_header *header, const char *keyword) {
  if (!keyword) return 0;
  // Without an HDU or columns the limit passed on is 999, the most columns a FITS table can have,
  // in place of the actual number.
  long ncols = header && header->hdu ? static_cast<long>(header->hdu->cols.size()) : 0;
  return card::layout_keyword(card::lookup_key(keyword), ncols ? ncols : 999, nullptr, nullptr);
}

} // extern "C"

namespace {

bool valid_keyword(const std::string &key) {
  if (key.empty()) return false;
  // A keyword that is longer than eight characters or has blanks may use any printable ASCII
  // except '=', which would be taken for the start of the value. A plain one is limited to
  // capitals, digits, '-' and '_'.
  if (key.size() > 8 || key.find(' ') != std::string::npos) {
    if (key.size() > 60) return false;
    for (char c : key)
      if (c < ' ' || c > '~' || c == '=') return false;
    return true;
  }
  for (char c : key)
    if (!(isupper(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
          c == '-' || c == '_'))
      return false;
  return true;
}

// How many cards the keyword card at i takes (its CONTINUE cards too).
size_t cards_of(const qv_header &h, size_t i) {
  std::string v;
  bool isString;
  // long_value reports how many cards it used, 0 when there is no value. The card itself still has
  // to be counted, hence at least 1.
  return std::max<size_t>(1, card::long_value(h.cards, i, v, isString));
}

// Puts a keyword's cards in place of its first card (and that card's
// CONTINUE cards), or at the end.
void put_cards(qv_header *header, const std::string &key, const std::vector<std::string> &cards) {
  // The keyword keeps its place in the header: the old cards are erased and the new ones inserted
  // from the same index on, in order, so that CONTINUE cards directly follow their first.
  int i = header_find(*header, key.c_str());
  size_t at = i >= 0 ? static_cast<size_t>(i) : header->cards.size();
  if (i >= 0) header->cards.erase(at, cards_of(*header, at));
  for (size_t k = 0; k < cards.size(); k++) header->cards.insert(at + k, cards[k]);
  header->changed = true;
  if (header->hdu && key == "EXTNAME") model::refresh_extname(header->hdu);
  // Done for every keyword, since the one that names the table depends on its kind. It comes after
  // the cards are in place because the name is read from them again.
  if (header->hdu) model::hdu_renamed(header->hdu);
}

// Checks a keyword and value text for setting; the keyword as looked up.
// The type a keyword's value must have ('A', 'I', 'D', 'L'), where the
// standards fix it: FITS's structural keywords and the OIFITS table's own.
char fixed_type(const qv_header *header, const std::string &key) {
  static const struct {
    const char *name;
    char type;
  } fits[] = {{"SIMPLE", 'L'}, {"EXTEND", 'L'},   {"GROUPS", 'L'},  {"XTENSION", 'A'},
              {"EXTNAME", 'A'}, {"EXTVER", 'I'}, {"EXTLEVEL", 'I'}};
  for (const auto &k : fits)
    if (key == k.name) return k.type;
  const schema::Table *t = header->hdu ? schema::table(header->hdu->kind) : nullptr;
  // FITS's own keywords have been settled above, so the schema is asked only about the rest. A
  // result of 0 means that any type will do.
  const schema::Keyword *k = t ? schema::keyword(*t, key.c_str()) : nullptr;
  return k ? k->type : 0;
}

// `type`: what the value is ('A', 'I', 'D' or 'L'); an integer does for a real.
bool settable(const qv_header *header, const char *keyword, const std::string &valueText,
              char type, std::string &key, int *status) {
  // lookup_key gives the form the checks below work on, and the caller goes on to use the same key
  // for writing the cards.
  key = keyword ? card::lookup_key(keyword) : "";
  // Layout keywords must agree with the columns in memory and so cannot be set by hand. COMMENT,
  // HISTORY and CONTINUE may occur many times, so there is no single card for a value to replace.
  if (!header || !valid_keyword(key) || qv_header_is_layout(header, key.c_str()) ||
      key == "COMMENT" || key == "HISTORY" || key == "CONTINUE") {
    push_error("keyword %s cannot be set", keyword ? keyword : "(null)");
    *status = BAD_KEYCHAR;
    return false;
  }
  char want = fixed_type(header, key);
  if (want && want != type && !(want == 'D' && type == 'I')) {
    static const char *const names[] = {"a string", "an integer", "a number", "a logical"};
    // The position of the type in "AIDL" picks the word, so the letters and the names must stay in
    // the same order.
    push_error("%s takes %s", key.c_str(), names[std::string("AIDL").find(want)]);
    *status = BAD_KEYCHAR;
    return false;
  }
  // Leaves printable ASCII only. The first test catches bytes above 127 where char is signed, the
  // second where it is unsigned.
  for (char c : valueText)
    if (c < ' ' || c > '~') {
      push_error("value of %s holds a byte that is no character", key.c_str());
      *status = BAD_KEYCHAR;
      return false;
    }
  return true;
}

// A null comment means keep the one the card has, while an empty string removes it. A keyword not
// yet in the header starts without one.
std::string kept_comment(const qv_header *header, const std::string &key, const char *comment) {
  if (comment) return comment;
  int i = header_find(*header, key.c_str());
  if (i < 0) return "";
  std::string v, c;
  bool isString;
  card::long_value(header->cards, static_cast<size_t>(i), v, isString, &c);
  return c;
}

int set_value(qv_header *header, const char *keyword, const std::string &valueText, char type,
              const char *comment, int *status) {
  if (*status) return *status;
  std::string key;
  if (!settable(header, keyword, valueText, type, key, status)) return *status;
  // A trial card without comment, so that only the keyword and the value decide whether the
  // setting is refused.
  std::string card = card::make(key, valueText, "");
  // A plain keyword leaves 70 of a card's 80 columns for the value. For a longer one the limit
  // shrinks with the keyword: 20 characters leave 80 - 12 - 20 = 48.
  if (fits_trim(card).size() > 80 || (key.size() <= 8 && valueText.size() > 70) ||
      (key.size() > 8 && 12 + key.size() + valueText.size() > 80)) {
    push_error("value of %s does not fit on a card", key.c_str());
    return *status = BAD_KEYCHAR;
  }
  // The old comment is fetched while the arguments are built, before put_cards erases the card
  // that holds it.
  put_cards(header, key, {card::make(key, valueText, kept_comment(header, key, comment))});
  return 0;
}

} // namespace

extern "C" {

int qv_header_set_string(qv_header *header, const char *keyword, const char *value,
                         const char *comment, int *status) {
  if (*status) return *status;
  if (!value) {
    push_error("no value for %s", keyword ? keyword : "(null)");
    return *status = BAD_KEYCHAR;
  }
  std::string key;
  if (!settable(header, keyword, value, 'A', key, status)) return *status;
  // A long string may become several cards, so it does not go through set_value, which allows just
  // one. An empty list means the string could not be laid out.
  std::vector<std::string> cards = card::string_cards(key, value, kept_comment(header, key, comment));
  if (cards.empty()) {
    push_error("value of %s does not fit on a card", key.c_str());
    return *status = BAD_KEYCHAR;
  }
  put_cards(header, key, cards);
  return 0;
}

int qv_header_set_long(qv_header *header, const char *keyword, long long value,
                       const char *comment, int *status) {
  return set_value(header, keyword, std::to_string(value), 'I', comment, status);
}

int qv_header_set_double(qv_header *header, const char *keyword, double value,
                         const char *comment, int *status) {
  if (*status) return *status;
  // A FITS card has no way to write an infinity or a NaN.
  if (!std::isfinite(value)) {
    push_error("value of %s is not finite", keyword ? keyword : "(null)");
    return *status = BAD_KEYCHAR;
  }
  char buf[40];
  // Takes the fewest digits that read back as the same double: 0.1 is done with 15, 1/3 needs 16,
  // the sum 0.1 + 0.2 needs 17. Seventeen are enough for every double.
  for (int prec = 15; prec <= 17; prec++) {
    snprintf(buf, sizeof buf, "%.*G", prec, value);
    if (strtod(buf, nullptr) == value) break;
  }
  std::string text = buf;
  // A decimal point is added where %G leaves it out, so that the value reads as a real and not as
  // an integer: 3 becomes 3.0 and 1E+20 becomes 1.0E+20.
  if (text.find_first_of(".E") == std::string::npos) {
    text += ".0";
  } else if (text.find('E') != std::string::npos && text.find('.') == std::string::npos) {
    text.insert(text.find('E'), ".0");
  }
  return set_value(header, keyword, text, 'D', comment, status);
}

int qv_header_set_logical(qv_header *header, const char *keyword, int value,
                          const char *comment, int *status) {
  return set_value(header, keyword, value ? "T" : "F", 'L', comment, status);
}

// Inserts a card as given, with no look at the type of its value or at whether the keyword is
// there already. An index of -1 appends, as does one equal to the number of cards.
int qv_header_insert_card(qv_header *header, int index, const char *card, int *status) {
  if (*status) return *status;
  if (!header || !card || strlen(card) > 80) {
    push_error("a card holds at most 80 characters");
    return *status = BAD_KEYCHAR;
  }
  std::string c = card;
  for (char ch : c)
    if (ch < ' ' || ch > '~') {
      push_error("a card holds a byte that is no character");
      return *status = BAD_KEYCHAR;
    }
  // Header cards are 80 columns wide, so a shorter text is filled up with blanks before its
  // keyword is read.
  c.resize(80, ' ');
  std::string key = upper(card::keyword(c));
  // A blank card has no keyword and passes. Keywords that describe the columns are refused here as
  // they are in settable.
  if (!key.empty() && qv_header_is_layout(header, key.c_str())) {
    push_error("card %s describes the layout", key.c_str());
    return *status = BAD_KEYCHAR;
  }
  int n = static_cast<int>(header->cards.size());
  if (index < -1 || index > n) {
    push_error("card index %d out of range", index);
    return *status = BAD_KEYCHAR;
  }
  header->cards.insert(static_cast<size_t>(index < 0 ? n : index), c);
  header->changed = true;
  if (header->hdu && key == "EXTNAME") model::refresh_extname(header->hdu);
  if (header->hdu) model::hdu_renamed(header->hdu);
  return 0;
}

// Removes every occurrence together with its CONTINUE cards, and returns the number of
// occurrences, not of cards. Layout keywords stay and give 0.
int qv_header_remove(qv_header *header, const char *keyword) {
  if (!header || !keyword) return 0;
  std::string key = card::lookup_key(keyword);
  if (qv_header_is_layout(header, key.c_str())) return 0;
  int removed = 0;
  for (size_t i = 0; i < header->cards.size();)
    if (card::is(header->cards[i], key)) {
      // i is not advanced, because the next card moves into this place.
      header->cards.erase(i, cards_of(*header, i));
      removed++;
    } else {
      i++;
    }
  if (removed) {
    header->changed = true;
    if (header->hdu && key == "EXTNAME") model::refresh_extname(header->hdu);
    if (header->hdu) model::hdu_renamed(header->hdu);
  }
  return removed;
}

/* ---- Columns ---- */

const char *qv_column_name(const qv_column *column) { return column ? column->name.c_str() : ""; }
char qv_column_type(const qv_column *column) { return column ? column->type : 0; }
long qv_column_repeat(const qv_column *column) { return column ? column->repeat : 0; }

// Returns the full number of dimensions even when maxdims is smaller, so a call with null dims
// tells how much room is needed.
int qv_column_dims(const qv_column *column, long *dims, int maxdims) {
  if (!column) return 0;
  for (int i = 0; dims && i < maxdims && i < static_cast<int>(column->dims.size()); i++)
    dims[i] = column->dims[i];
  return static_cast<int>(column->dims.size());
}

const char *qv_column_unit(const qv_column *column) { return column ? column->unit.c_str() : ""; }
double qv_column_scale(const qv_column *column) { return column ? column->scale : 1.0; }
double qv_column_zero(const qv_column *column) { return column ? column->zero : 0.0; }

int qv_column_tnull(const qv_column *column, long long *tnull) {
  if (!column || !column->hasTnull) return 0;
  if (tnull) *tnull = column->tnull;
  return 1;
}

void *qv_column_data(qv_column *column) { return column ? column->data : nullptr; }
const void *qv_column_data_const(const qv_column *column) { return column ? column->data : nullptr; }
size_t qv_column_elem_size(const qv_column *column) { return column ? elem_size(column->type) : 0; }
long qv_column_row_elems(const qv_column *column) {
  return column ? row_elems(column->type, column->repeat) : 0;
}

const unsigned char *qv_column_undefined(const qv_column *column) {
  return column ? column->undef : nullptr;
}

// Creates the array on first use, one byte per element and all zero, so nothing is undefined until
// the caller marks it. The column keeps ownership. Other types than 'L' have no such array and
// give null.
unsigned char *qv_column_set_undefined(qv_column *column) {
  if (!column || column->type != 'L') return nullptr;
  if (!column->undef) {
    size_t n = static_cast<size_t>(column->repeat) * static_cast<size_t>(column->hdu->nrows);
    column->undef = static_cast<unsigned char *>(calloc(n ? n : 1, 1));
    if (!column->undef) qv_out_of_memory();
  }
  return column->undef;
}

} // extern "C"

namespace {

// Each of n words of type T, `stride` bytes apart, as (i, value).
template <typename T, typename F>
void each_word(const unsigned char *p, size_t n, size_t stride, F f) {
  for (size_t i = 0; i < n; i++) {
    T v;
    // Copied out rather than read through a pointer to T, as column data need not be aligned for
    // T.
    memcpy(&v, p + stride * i, sizeof v);
    f(i, v);
  }
}

// Element i of a numeric column as a double (real part for complex), unscaled,
// for i from `first` on.
template <typename F> void each_value(const qv_column *c, size_t n, F f, size_t first = 0) {
  // `first` counts elements, not rows. The index handed to f starts at 0 for that element, so f
  // can write straight into an output array that holds only the requested part.
  const unsigned char *p = static_cast<const unsigned char *>(c->data) + first * elem_size(c->type);
  auto integer = [&](size_t i, auto v) {
    // The integer is passed beside the double because a double is exact only up to 2^53:
    // 9007199254740993 would arrive as 9007199254740992.
    f(i, static_cast<double>(v), static_cast<long long>(v));
  };
  auto real = [&](size_t i, auto v) { f(i, static_cast<double>(v), 0LL); };
  switch (c->type) {
  case 'L': case 'B': each_word<uint8_t>(p, n, 1, integer); break;
  case 'I': each_word<int16_t>(p, n, 2, integer); break;
  case 'J': each_word<int32_t>(p, n, 4, integer); break;
  case 'K': each_word<int64_t>(p, n, 8, integer); break;
  // For complex types the step is twice the size of the word, so the imaginary parts are passed
  // over.
  case 'E': case 'C': each_word<float>(p, n, c->type == 'C' ? 8 : 4, real); break;
  case 'D': case 'M': each_word<double>(p, n, c->type == 'M' ? 16 : 8, real); break;
  default: break;
  }
}

} // namespace

extern "C" {

// Returns the whole column as a new array that the caller frees. For types other than text and
// bits the only work is to size the array; qv_column_doubles fills it.
double *qv_column_to_double(const qv_column *column, int *status) {
  if (*status) return nullptr;
  if (!column || column->type == 'A' || column->type == 'X') {
    push_error("column %s is not numeric", column ? column->name.c_str() : "(null)");
    *status = BAD_DATATYPE;
    return nullptr;
  }
  size_t n = static_cast<size_t>(row_elems(column->type, column->repeat)) *
             static_cast<size_t>(column->hdu->nrows);
  double *out = static_cast<double *>(qv_xmalloc(n * sizeof(double)));
  qv_column_doubles(column, 0, static_cast<long long>(n), out, status);
  return out;
}

int qv_column_doubles(const qv_column *column, long long first, long long count, double *out,
                      int *status) {
  if (*status) return *status;
  if (!column || column->type == 'A' || column->type == 'X') {
    push_error("column %s is not numeric", column ? column->name.c_str() : "(null)");
    return *status = BAD_DATATYPE;
  }
  const long long n = row_elems(column->type, column->repeat) * column->hdu->nrows;
  // Written as count > n - first because first + count could overflow for large arguments. Once
  // first is known to lie between 0 and n, the subtraction cannot.
  if (first < 0 || count < 0 || first > n || count > n - first) {
    push_error("elements %lld to %lld are not in column %s (%lld elements)", first,
               first + count - 1, column->name.c_str(), n);
    return *status = BAD_ELEM_NUM;
  }
  bool integer = strchr("BIJK", column->type) != nullptr;
  bool scaled = column->scale != 1.0 || column->zero != 0.0;
  each_value(
      column, static_cast<size_t>(count),
      [&](size_t i, double d, long long l) {
        // TNULL is a stored value, so it is compared before scaling and as an integer. With TNULL
        // -32768 and a scale of 0.1, a stored -32768 gives NaN and not -3276.8.
        if (integer && column->hasTnull && l == column->tnull)
          out[i] = NAN;
        else
          out[i] = scaled ? d * column->scale + column->zero : d;
      },
      static_cast<size_t>(first));
  return 0;
}

// Integer columns only, returned as a new array that the caller frees. Elements equal to TNULL
// come through as ordinary numbers, for a long long has no NaN to stand for them.
long long *qv_column_to_long(const qv_column *column, int *status) {
  if (*status) return nullptr;
  if (!column || !strchr("BIJK", column->type)) {
    push_error("column %s is not an integer column", column ? column->name.c_str() : "(null)");
    *status = BAD_DATATYPE;
    return nullptr;
  }
  size_t n = static_cast<size_t>(column->repeat) * static_cast<size_t>(column->hdu->nrows);
  long long *out = static_cast<long long *>(qv_xmalloc(n * sizeof(long long)));
  // With a scale of 1 and a whole offset the sum can be done in integers, without the rounding of
  // doubles. The bound of 2^64 keeps the conversion of the offset within 128 bits.
  bool exact = column->scale == 1.0 && column->zero == std::floor(column->zero) &&
               std::fabs(column->zero) < 1.8446744073709552e19;
  __int128 zero = exact ? static_cast<__int128>(column->zero) : 0;
  bool overflow = false;
  each_value(column, n, [&](size_t i, double d, long long l) {
    if (exact) {
      // 128 bits hold any such sum, so the range can be checked afterwards. An 'I' column with
      // TZERO 32768 turns a stored -32768 into 0 and 32767 into 65535.
      __int128 v = static_cast<__int128>(l) + zero;
      // TZERO 2^63 makes a signed 64-bit column unsigned.
      if (column->type == 'K' && zero == (static_cast<__int128>(1) << 63))
        v = static_cast<__int128>(static_cast<unsigned long long>(l) ^ (1ULL << 63));
      if (v > LLONG_MAX || v < LLONG_MIN) overflow = true;
      else out[i] = static_cast<long long>(v);
    } else {
      // Any other scaling goes through double and drops the fraction: a stored 5 with a scale of
      // 0.5 is 2.5 and gives 2.
      double v = d * column->scale + column->zero;
      if (!(v > -9.2233720368547758e18 && v < 9.2233720368547758e18)) overflow = true;
      else out[i] = static_cast<long long>(v);
    }
  });
  // One element out of range fails the whole column, so a caller does not get an array with unset
  // places in it.
  if (overflow) {
    free(out);
    push_error("column %s holds values that do not fit 64-bit integers", column->name.c_str());
    *status = NUM_OVERFLOW;
    return nullptr;
  }
  return out;
}

// Returns a new string that the caller frees. The text ends at the first NUL or at the column's
// width, and then loses its trailing blanks: a cell of "AB" and two blanks gives "AB".
char *qv_column_string(const qv_column *column, long long row, int *status) {
  if (*status) return nullptr;
  if (!column || column->type != 'A') {
    push_error("column %s is not a string column", column ? column->name.c_str() : "(null)");
    *status = BAD_DATATYPE;
    return nullptr;
  }
  if (row < 0 || row >= column->hdu->nrows) {
    push_error("row %lld out of range", row);
    *status = BAD_ROW_NUM;
    return nullptr;
  }
  const char *cell = static_cast<const char *>(column->data) + row * column->repeat;
  size_t n = 0;
  while (n < static_cast<size_t>(column->repeat) && cell[n]) n++;
  while (n > 0 && cell[n - 1] == ' ') n--;
  char *s = static_cast<char *>(qv_xmalloc(n + 1));
  memcpy(s, cell, n);
  s[n] = '\0';
  return s;
}

int qv_column_set_string(qv_column *column, long long row, const char *value, int *status) {
  if (*status) return *status;
  if (!column || column->type != 'A' || !value) {
    push_error("column %s is not a string column", column ? column->name.c_str() : "(null)");
    return *status = BAD_DATATYPE;
  }
  if (row < 0 || row >= column->hdu->nrows) {
    push_error("row %lld out of range", row);
    return *status = BAD_ROW_NUM;
  }
  size_t n = strlen(value);
  // Text that is too wide is refused, not cut, and the cell keeps what it had. A string exactly as
  // wide as the column fits, as no NUL is stored.
  if (n > static_cast<size_t>(column->repeat)) {
    push_error("string of %zu characters is wider than column %s (%ld)", n,
               column->name.c_str(), column->repeat);
    return *status = COL_TOO_WIDE;
  }
  char *cell = static_cast<char *>(column->data) + row * column->repeat;
  // The cell is blanked first, so that nothing of a longer old value is left behind the new one.
  memset(cell, ' ', column->repeat);
  memcpy(cell, value, n);
  data_edited(column->hdu);
  return 0;
}

} // extern "C"
