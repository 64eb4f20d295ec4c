// Extension navigation and the table readers. Contents are read over blocks
// of rows: plain numeric columns decoded from the block's raw bytes, the
// others column by column through CFITSIO; the values, statuses and reports
// are those of reading cell by cell.
#include "read_fits.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <glib.h>

#include "card.hh"
#include "tables.hh"

using namespace quorvel;

namespace {

// The end of the current HDU's data, or -1 when it cannot be told.
LONGLONG current_hdu_end(fitsfile *fptr) {
  STATUS status = 0;
  LONGLONG headstart, datastart, dataend;
  if (fits_get_hduaddrll(fptr, &headstart, &datastart, &dataend, &status)) return -1;
  return dataend;
}

} // namespace

// From fitsio2.h, which brings much else.
extern "C" int ffgbyt(fitsfile *fptr, LONGLONG nbytes, void *buffer, int *status);
const int reportEof = 0; // REPORT_EOF

// CFITSIO 4.2 misreads two kinds of extension header, and this checks the
// header at byte `start` (HDU number `hdu`) for both before CFITSIO parses it:
// - It sizes a table from uninitialised values when NAXIS1 or NAXIS2 is
//   missing, out of place, no integer, negative or too large. So BITPIX,
//   NAXIS, NAXIS1..n, PCOUNT, GCOUNT and, in a table, TFIELDS must stand on
//   cards 2 on in that order, each an integer, none negative but BITPIX,
//   NAXIS and TFIELDS at most 999 (it allocates per column before checking).
// - It copies an unquoted TTYPEn value of 70 characters into a 70-byte field
//   with its terminator. So every TTYPEn value must be a quoted string.
// Anything else odd is left to CFITSIO to find.
static bool header_sound(fitsfile *fptr, LONGLONG start, int hdu, STATUS *pStatus) {
  STATUS status = 0;
  char block[2880];
  long inBlock = -1;
  fits_write_errmark();
  // Card n of the header (0 is XTENSION), or nullptr past the file's end. A
  // block that the file cuts short is read as far as it goes, the rest zeros:
  // CFITSIO fails the first load of such a block but serves it from its buffer
  // the next time, and so its own parsing sees it too.
  auto card_at = [&](long n) -> const char * {
    LONGLONG at = start + 80 * n, size = fptr->Fptr->logfilesize;
    if (at >= size) return nullptr;
    if (n / 36 != inBlock) {
      LONGLONG first = start + 2880 * (n / 36);
      LONGLONG bytes = std::min<LONGLONG>(2880, size - first);
      memset(block, 0, sizeof block);
      for (int attempt = 0; attempt < 2; attempt++) {
        status = 0;
        ffmbyt(fptr, first, reportEof, &status);
        ffgbyt(fptr, bytes, block, &status);
        if (status == 0) break;
      }
      if (status) return nullptr;
      inBlock = n / 36;
    }
    return block + 80 * (n % 36);
  };
  char msg[FLEN_ERRMSG];
  const char *card = card_at(0);
  // CFITSIO takes the header for an extension's by the keyword name alone, and
  // for a table's when its value names one.
  if (card && strncmp(card, "XTENSION", 8) == 0) {
    bool table = false;
    for (int i = 8; i + 5 <= 80; i++) table = table || strncmp(card + i, "TABLE", 5) == 0;
    long naxis = 0, n = 1;
    for (; n <= 4 + naxis + table && (card = card_at(n)) != nullptr; n++) {
      char want[32];
      STATUS missing, bad;
      if (n == 1) {
        snprintf(want, sizeof want, "BITPIX"), missing = NO_BITPIX, bad = BAD_BITPIX;
      } else if (n == 2) {
        snprintf(want, sizeof want, "NAXIS"), missing = NO_NAXIS, bad = BAD_NAXIS;
      } else if (n <= 2 + naxis) {
        snprintf(want, sizeof want, "NAXIS%ld", n - 2), missing = NO_NAXES, bad = BAD_NAXES;
      } else if (n == 3 + naxis) {
        snprintf(want, sizeof want, "PCOUNT"), missing = NO_PCOUNT, bad = BAD_PCOUNT;
      } else if (n == 4 + naxis) {
        snprintf(want, sizeof want, "GCOUNT"), missing = NO_GCOUNT, bad = BAD_GCOUNT;
      } else {
        snprintf(want, sizeof want, "TFIELDS"), missing = NO_TFIELDS, bad = BAD_TFIELDS;
      }
      char name[32]; // NAXIS is at most 999
      snprintf(name, sizeof name, "%-8s", want);
      if (strncmp(card, name, 8) != 0 || strncmp(card + 8, "= ", 2) != 0) {
        snprintf(msg, sizeof msg, "HDU %d: card %ld is not %s", hdu, n + 1, want);
        *pStatus = missing;
      } else if (!card::integer_value(card, n == 1)) {
        snprintf(msg, sizeof msg, "HDU %d: the value of %s is not a count", hdu, want);
        *pStatus = bad;
      } else {
        char value[71] = {0}; // cards are not terminated
        memcpy(value, card + 10, 70);
        long count = atol(value);
        if (n == 2) naxis = std::min(count, 999L);
        // CFITSIO allocates a column record per TFIELDS before it checks it;
        // FITS allows at most 999 axes and 999 columns.
        if ((n != 2 && n != 4 + naxis + 1) || count <= 999) continue;
        snprintf(msg, sizeof msg, "HDU %d: %s is %ld, more than 999", hdu, want, count);
        *pStatus = bad;
      }
      fits_write_errmsg(msg);
      break;
    }
    for (; *pStatus == 0 && (card = card_at(n)) != nullptr && strncmp(card, "END     ", 8); n++) {
      // CFITSIO takes a value after an '=' in column 9 even with no blank
      // after it, and after the first '=' anywhere in the card when column 9
      // holds none (its name then ends at the first blank).
      if (strncmp(card, "TTYPE", 5) != 0) continue;
      const char *equals = static_cast<const char *>(memchr(card, '=', 80));
      if (card[8] == '=') equals = card + 8;
      if (equals == nullptr) continue;
      const char *p = equals + 1;
      while (p < card + 80 && *p == ' ') p++;
      if (p < card + 80 && *p == '\'') continue;
      int len = 0;
      while (len < 8 && card[len] != ' ' && card[len] != '=') len++;
      snprintf(msg, sizeof msg, "HDU %d: %.*s is not a quoted string", hdu, len, card);
      fits_write_errmsg(msg);
      *pStatus = NO_QUOTE;
    }
  }
  // A card that cannot be read is CFITSIO's to report when it parses.
  if (status) fits_clear_errmark();
  return *pStatus == 0;
}

// Checks every extension header of the file, in file order, before a search
// that lets CFITSIO parse them all. Leaves an unspecified HDU current.
static STATUS check_all_headers(fitsfile *fptr, STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  STATUS status = 0;
  fits_write_errmark();
  fits_movabs_hdu(fptr, 1, nullptr, &status);
  for (int hdu = 2; status == 0; hdu++) {
    LONGLONG end = current_hdu_end(fptr);
    if (end < 0 || end + 1 >= fptr->Fptr->logfilesize) break; // see next_named_hdu
    if (!header_sound(fptr, end, hdu, pStatus)) break;
    fits_movrel_hdu(fptr, 1, nullptr, &status);
  }
  // The search itself meets and reports whatever else stopped this walk.
  if (status) fits_clear_errmark();
  return *pStatus;
}

static STATUS next_named_hdu(fitsfile *fptr, char *reqName, STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  char extname[FLEN_VALUE];
  int hdutype;
  for (;;) {
    LONGLONG end = current_hdu_end(fptr), size = fptr->Fptr->logfilesize;
    // CFITSIO takes a single NUL, newline or blank after the last block for
    // the end of the file (it refuses any other byte itself), and so does the
    // scan. It does so only when it reads that byte afresh: a block it failed
    // to load before, it serves from its buffers as a header. So the buffers
    // are dropped, and the byte is never read as a header here.
    bool oneByteMore = end >= 0 && size == end + 1;
    if (end >= 0 && end + 1 < size && !header_sound(fptr, end, fptr->HDUposition + 2, pStatus))
      return *pStatus;
    if (oneByteMore) {
      STATUS status = 0;
      fits_flush_buffer(fptr, 1, &status);
      fits_write_errmark();
    }
    fits_movrel_hdu(fptr, 1, &hdutype, pStatus);
    // A scan ends normally only where the last HDU ends the file. Bytes after
    // it are an incomplete HDU; a last HDU that claims more bytes than the file
    // holds may hide the HDUs that its claim swallowed.
    if (*pStatus == END_OF_FILE && oneByteMore) {
      fits_clear_errmark();
    } else if (*pStatus == END_OF_FILE && end >= 0 && size != end) {
      *pStatus = READ_ERROR;
      char msg[FLEN_ERRMSG];
      if (fptr->Fptr->logfilesize > end)
        snprintf(msg, sizeof msg, "the file holds an incomplete HDU after its last complete one");
      else
        snprintf(msg, sizeof msg, "HDU %d claims %lld bytes more than the file holds",
                 fptr->HDUposition + 1, static_cast<long long>(end - fptr->Fptr->logfilesize));
      fits_write_errmsg(msg);
    }
    if (*pStatus) return *pStatus;
    if (hdutype == BINARY_TBL) {
      fits_read_key(fptr, TSTRING, "EXTNAME", extname, nullptr, pStatus);
      if (*pStatus == 0 && strcmp(extname, reqName) == 0) return *pStatus;
    }
  }
}

static STATUS specific_named_hdu(fitsfile *fptr, char *reqName, char *keyword, char *reqVal,
                                 STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  int nhdu = 0, hdutype;
  char extname[FLEN_VALUE], value[FLEN_VALUE];
  check_all_headers(fptr, pStatus);
  fits_get_num_hdus(fptr, &nhdu, pStatus);
  for (int i = 2; i <= nhdu && *pStatus == 0; i++) {
    // A failed move ends the search with its status: the HDU is not current.
    if (fits_movabs_hdu(fptr, i, &hdutype, pStatus)) break;
    if (hdutype != BINARY_TBL) continue;
    fits_read_key(fptr, TSTRING, "EXTNAME", extname, nullptr, pStatus);
    fits_read_key(fptr, TSTRING, keyword, value, nullptr, pStatus);
    if (*pStatus) {
      *pStatus = 0;
      continue;
    }
    if (strcmp(extname, reqName) == 0 && strcmp(value, reqVal) == 0) return *pStatus;
  }
  if (*pStatus == 0) *pStatus = BAD_HDU_NUM;
  return *pStatus;
}

namespace {

// Stored types whose cells the reader decodes from raw rows itself.
enum class Raw { None, D, E, I, J, L };

struct ColumnPlan {
  int colnum = 0;
  int typecode = 0;
  long repeat = 0;
  long width = 0; // characters of a string cell
  Raw raw = Raw::None;
  LONGLONG tbcol = 0; // byte offset of the cell in a row
};

// Refuses, before anything is sized from it, a column whose cells cannot
// hold what the record needs, or whose cells do not follow one another.
bool check_column(const TableDesc &d, const ColumnDesc &col, const ColumnPlan &plan,
                  long nwave, STATUS *pStatus) {
  char msg[FLEN_ERRMSG];
  const char *problem = nullptr;
  long need = col.place == Place::RowArray ? nwave
              : (col.place == Place::InRow && col.datatype != TSTRING) ? col.count
                                                                       : 1;
  if (plan.typecode < 0 || plan.repeat < 0 || plan.width < 0)
    problem = "is a variable-length column";
  else if (col.datatype == TSTRING && plan.typecode != TSTRING)
    // CFITSIO would format numbers into cells sized for the column's bytes.
    problem = "is not a string column";
  else if (col.datatype == TSTRING && plan.width != plan.repeat)
    problem = "holds several strings per row";
  else if (col.datatype != TSTRING && plan.typecode == TSTRING)
    problem = "is a string column";
  // Bits and complex pairs would not map one value to one element per row.
  else if (plan.typecode == TBIT)
    problem = "is a bit column";
  else if (plan.typecode == TCOMPLEX || plan.typecode == TDBLCOMPLEX)
    problem = "is a complex column";
  else if (col.place == Place::RowArray && plan.repeat != nwave)
    problem = "has another repeat count than the first data column";
  else if (plan.repeat < need || plan.repeat == 0)
    problem = "holds fewer values per row than the table needs";
  if (problem == nullptr) return true;
  snprintf(msg, sizeof msg, "%s column %s %s (%ld)", d.extname, col.ttype, problem,
           plan.repeat);
  fits_write_errmsg(msg);
  *pStatus = BAD_TFORM;
  return false;
}

// Reads an integer keyword. CFITSIO 4.2 writes past a message buffer while
// converting an integer value of 30 characters or more, so such a value, no
// integer that a record could hold, is refused before CFITSIO converts it.
STATUS read_integer_key(fitsfile *fptr, int datatype, const char *name, void *value,
                        STATUS *pStatus) {
  char raw[FLEN_VALUE], comment[FLEN_COMMENT];
  fits_read_keyword(fptr, name, raw, comment, pStatus);
  if (*pStatus) return *pStatus;
  // CFITSIO searches on from the card it found last, so the conversion below
  // would meet a second card of the name: it must start at this one.
  int nkeys = 0, next = 0;
  fits_get_hdrpos(fptr, &nkeys, &next, pStatus);
  if (*pStatus) return *pStatus;
  size_t len = strlen(raw);
  while (len > 0 && raw[len - 1] == ' ') len--;
  size_t lead = strspn(raw, " ");
  char msg[FLEN_ERRMSG];
  if (len - std::min(len, lead) >= 30) {
    snprintf(msg, sizeof msg, "the value of %s has %zu characters, too many for an integer",
             name, len - lead);
    fits_write_errmsg(msg);
    return *pStatus = BAD_C2I;
  }
  for (size_t i = lead; i < len; i++)
    if (raw[i] < ' ' || raw[i] > '~') {
      snprintf(msg, sizeof msg, "the value of %s holds a byte that is no character", name);
      fits_write_errmsg(msg);
      return *pStatus = BAD_C2I;
    }
  ffmaky(fptr, next - 1, pStatus);
  return fits_read_key(fptr, datatype, name, value, nullptr, pStatus);
}

// Refuses a header whose rows would lie beyond the end of the file.
bool check_rows_in_file(fitsfile *fptr, const TableDesc &d, LONGLONG nrows,
                        STATUS *pStatus) {
  LONGLONG headstart, datastart, dataend, rowlen = 0;
  fits_get_hduaddrll(fptr, &headstart, &datastart, &dataend, pStatus);
  read_integer_key(fptr, TLONGLONG, "NAXIS1", &rowlen, pStatus);
  if (*pStatus) return false;
  LONGLONG size = fptr->Fptr->logfilesize;
  if (rowlen >= 0 && nrows >= 0 && datastart <= size &&
      (rowlen == 0 || nrows <= (size - datastart) / rowlen))
    return true;
  char msg[FLEN_ERRMSG];
  snprintf(msg, sizeof msg, "%s table claims %lld rows of %lld bytes; the file is %lld bytes",
           d.extname, static_cast<long long>(nrows), static_cast<long long>(rowlen),
           static_cast<long long>(size));
  fits_write_errmsg(msg);
  *pStatus = READ_ERROR;
  return false;
}

// Values of the column that the record keeps per row.
long cell_values(const ColumnDesc &col, long nwave) {
  return col.place == Place::RowArray ? nwave : col.place == Place::InRow ? col.count : 1;
}

// Where row i of the table (0-based) keeps the column's values.
char *cell_dest(const TableDesc &d, const ColumnDesc &col, char *table, char *rows,
                LONGLONG i) {
  if (col.place == Place::TableArray)
    return field_ptr(table, col.offset) + i * value_size(col.datatype);
  char *row = rows + i * d.rowSize;
  return col.place == Place::RowArray ? field_ptr(row, col.offset) : row + col.offset;
}

// How the column's cells can be decoded from raw rows: only where that gives
// exactly what fits_read_col gives (unscaled, the same type or a widened
// integer, no null check), and the cells lie within the row.
Raw raw_decoding(fitsfile *fptr, const ColumnDesc &col, ColumnPlan &p, long nwave) {
  struct Kind {
    int stored, datatype;
    Raw raw;
    int bytes;
  };
  static const Kind kinds[] = {{TDOUBLE, TDOUBLE, Raw::D, 8}, {TFLOAT, TFLOAT, Raw::E, 4},
                               {TSHORT, TINT, Raw::I, 2},     {TLONG, TINT, Raw::J, 4},
                               {TLOGICAL, TLOGICAL, Raw::L, 1}};
  const tcolumn &tc = fptr->Fptr->tableptr[p.colnum - 1];
  if (tc.tscale != 1.0 || tc.tzero != 0.0) return Raw::None;
  for (const Kind &k : kinds) {
    if (k.stored != tc.tdatatype || k.datatype != col.datatype) continue;
    LONGLONG end = tc.tbcol + static_cast<LONGLONG>(cell_values(col, nwave)) * k.bytes;
    if (tc.tbcol < 0 || end > fptr->Fptr->rowlength) return Raw::None;
    p.tbcol = tc.tbcol;
    return k.raw;
  }
  return Raw::None;
}

// The unsigned integer of N bytes stored big-endian at src.
template <int N> auto load_big_endian(const unsigned char *src) {
  using U = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
  U v;
  memcpy(&v, src, N);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (N == 2) v = __builtin_bswap16(v);
  if constexpr (N == 4) v = __builtin_bswap32(v);
  if constexpr (N == 8) v = __builtin_bswap64(v);
#endif
  return v;
}

// Decodes n stored values of N bytes into values of type T: the same bits for
// floating point, sign-extended for integers.
template <typename T, int N> void decode(const unsigned char *src, char *dst, long n) {
  for (long i = 0; i < n; i++) {
    auto bits = load_big_endian<N>(src + i * N);
    T v;
    if constexpr (std::is_floating_point_v<T>) {
      static_assert(sizeof(T) == N, "floating point values keep their size");
      memcpy(&v, &bits, N);
    } else {
      v = static_cast<std::make_signed_t<decltype(bits)>>(bits);
    }
    memcpy(dst + i * sizeof(T), &v, sizeof(T));
  }
}

// As CFITSIO reads logicals with a null value of 0: 'T' is 1, 'F' 0, and any
// other byte passes as it is, but for 1, which it gives as '1'.
void decode_logical(const unsigned char *src, char *dst, long n) {
  for (long i = 0; i < n; i++) {
    unsigned char v = src[i];
    dst[i] = static_cast<char>(v == 'T' ? 1 : v == 'F' ? 0 : v == 1 ? '1' : v);
  }
}

void decode_cell(Raw raw, const unsigned char *src, char *dst, long n) {
  switch (raw) {
  case Raw::D: decode<double, 8>(src, dst, n); break;
  case Raw::E: decode<float, 4>(src, dst, n); break;
  case Raw::I: decode<int, 2>(src, dst, n); break;
  case Raw::J: decode<int, 4>(src, dst, n); break;
  case Raw::L: decode_logical(src, dst, n); break;
  case Raw::None: break;
  }
}

// Reads the rows of the current table into the table record, which then owns
// every array of every row (the arrays are allocated before any cell is read).
void read_rows(fitsfile *fptr, const TableDesc &d, char *table, LONGLONG nrows,
               std::vector<ColumnPlan> &plans, long nwave, STATUS *pStatus) {
  // Look the columns up in the order reading cell by cell meets them.
  for (int c = 0; c < d.ncols; c++) {
    ColumnPlan &p = plans[c];
    if (c == d.firstDataCol) continue;
    fits_get_colnum(fptr, CASEINSEN, const_cast<char *>(d.cols[c].ttype), &p.colnum, pStatus);
    fits_get_coltype(fptr, p.colnum, &p.typecode, &p.repeat, &p.width, pStatus);
    if (*pStatus) return;
  }
  for (int c = 0; c < d.ncols; c++)
    if (!check_column(d, d.cols[c], plans[c], nwave, pStatus)) return;
  if (!check_rows_in_file(fptr, d, nrows, pStatus)) return;
  if ((d.countIsLong ? LONG_MAX : INT_MAX) < nrows) {
    fits_write_errmsg("table has more rows than its record can count");
    *pStatus = READ_ERROR;
    return;
  }

  // Allocate everything the record owns, row by row and column by column.
  char *rows = nullptr;
  if (d.rowSize) {
    rows = static_cast<char *>(xcalloc(nrows, d.rowSize));
    field_ptr(table, d.rowsOffset) = rows;
    for (LONGLONG i = 0; i < nrows; i++)
      for (int c = 0; c < d.ncols; c++)
        if (d.cols[c].place == Place::RowArray)
          field_ptr(rows + i * d.rowSize, d.cols[c].offset) =
              static_cast<char *>(xmalloc(nwave * value_size(d.cols[c].datatype)));
  } else {
    for (int c = 0; c < d.ncols; c++)
      field_ptr(table, d.cols[c].offset) =
          static_cast<char *>(xmalloc(nrows * value_size(d.cols[c].datatype)));
  }
  set_table_count(d, table, nrows);

  // Blocks of rows as large as CFITSIO's own buffers, so that the raw rows of
  // a block cost no more memory than they do.
  LONGLONG rowBytes = fptr->Fptr->rowlength;
  long block = 0;
  fits_get_rowsize(fptr, &block, pStatus);
  if (rowBytes > 0) block = std::min<LONGLONG>(block, NIOBUF * IOBUFLEN / rowBytes);
  if (block < 1) block = 1;
  if (block > nrows) block = static_cast<long>(nrows);

  // CFITSIO copies the whole substitute into the slot of an undefined string
  // cell, whatever the column's width: a slot is never narrower than it.
  static const char nullText[] = "NULL";
  auto string_slot = [](const ColumnPlan &p) {
    return std::max<std::size_t>(p.width + 1, sizeof nullText);
  };
  bool anyRaw = false;
  std::size_t scratchBytes = 0;
  for (int c = 0; c < d.ncols; c++) {
    const ColumnDesc &col = d.cols[c];
    ColumnPlan &p = plans[c];
    if (col.datatype != TSTRING) p.raw = raw_decoding(fptr, col, p, nwave);
    anyRaw = anyRaw || p.raw != Raw::None;
    std::size_t per = col.datatype == TSTRING ? string_slot(p)
                      : p.raw == Raw::None    ? p.repeat * value_size(col.datatype)
                                              : 0;
    scratchBytes = std::max(scratchBytes, per * block);
  }
  std::vector<char> scratch(scratchBytes);
  std::vector<char *> strings(block);
  std::vector<unsigned char> raw(anyRaw ? block * rowBytes : 0);

  char nullString[sizeof nullText];
  memcpy(nullString, nullText, sizeof nullText);
  for (LONGLONG first = 1; first <= nrows && *pStatus == 0; first += block) {
    long n = static_cast<long>(std::min<LONGLONG>(block, nrows - first + 1));
    if (anyRaw) fits_read_tblbytes(fptr, first, 1, n * rowBytes, raw.data(), pStatus);
    for (int c = 0; c < d.ncols && *pStatus == 0; c++) {
      const ColumnDesc &col = d.cols[c];
      const ColumnPlan &p = plans[c];
      int anynul = 0;
      if (p.raw != Raw::None) {
        long values = cell_values(col, nwave);
        for (long i = 0; i < n; i++)
          decode_cell(p.raw, raw.data() + i * rowBytes + p.tbcol,
                      cell_dest(d, col, table, rows, first - 1 + i), values);
        continue;
      }
      if (col.datatype == TSTRING) {
        for (long i = 0; i < n; i++) strings[i] = scratch.data() + i * string_slot(p);
        fits_read_col(fptr, TSTRING, p.colnum, first, 1, n, nullString, strings.data(),
                      &anynul, pStatus);
        if (*pStatus) break;
        // Wider cells are cut to the field; nothing is written past it.
        for (long i = 0; i < n; i++)
          g_strlcpy(cell_dest(d, col, table, rows, first - 1 + i), strings[i], col.count);
        continue;
      }
      double zero = 0.0; // 0 in every type: no null check is made
      if (col.place == Place::TableArray && p.repeat == 1) {
        fits_read_col(fptr, col.datatype, p.colnum, first, 1, n, &zero,
                      cell_dest(d, col, table, rows, first - 1), &anynul, pStatus);
        continue;
      }
      fits_read_col(fptr, col.datatype, p.colnum, first, 1, n * p.repeat, &zero,
                    scratch.data(), &anynul, pStatus);
      if (*pStatus) break;
      std::size_t cellBytes = p.repeat * value_size(col.datatype);
      std::size_t bytes = cell_values(col, nwave) * value_size(col.datatype);
      for (long i = 0; i < n; i++)
        memcpy(cell_dest(d, col, table, rows, first - 1 + i), scratch.data() + i * cellBytes,
               bytes);
    }
  }
}

} // namespace

namespace {

static_assert(offsetof(oi_target, revision) == 0 && offsetof(oi_array, revision) == 0 &&
                  offsetof(oi_wavelength, revision) == 0 && offsetof(oi_vis, revision) == 0 &&
                  offsetof(oi_vis2, revision) == 0 && offsetof(oi_t3, revision) == 0,
              "every table record starts with its revision");

// Reads the current extension as a table of the description. `name`, when
// given, stands for the table's Name keyword. Reports nothing itself. After a
// failure the record is still releasable: it owns what it points to, or is empty.
STATUS read_table_chdu(fitsfile *fptr, const TableDesc &d, void *table, const char *name,
                       STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  char *t = static_cast<char *>(table);
  empty_table(d, t);
  int *revision = reinterpret_cast<int *>(t);
  read_integer_key(fptr, TINT, "OI_REVN", revision, pStatus);
  if (*pStatus == 0 && *revision != 1) printf(d.readWarning, 1, *revision);

  char value[FLEN_VALUE];
  for (int k = 0; k < d.nkeys && *pStatus == 0; k++) {
    const KeywordDesc &key = d.keys[k];
    if (key.role == KeyRole::Extver) continue;
    char *field = t + key.offset;
    if (key.role == KeyRole::Name && name != nullptr) {
      g_strlcpy(field, name, FLEN_VALUE);
    } else if (key.datatype == TSTRING) {
      if (key.role == KeyRole::Optional) fits_write_errmark();
      fits_read_key(fptr, TSTRING, key.name, value, nullptr, pStatus);
      if (*pStatus == 0) {
        g_strlcpy(field, value, FLEN_VALUE);
      } else if (key.role == KeyRole::Optional && *pStatus == KEY_NO_EXIST) {
        field[0] = '\0';
        *pStatus = 0;
        fits_clear_errmark();
      }
    } else {
      fits_read_key(fptr, key.datatype, key.name, field, nullptr, pStatus);
    }
  }
  if (*pStatus) return *pStatus;

  LONGLONG nrows = 0;
  fits_get_num_rowsll(fptr, &nrows, pStatus);
  std::vector<ColumnPlan> plans(d.ncols);
  long nwave = 0;
  if (d.firstDataCol >= 0 && *pStatus == 0) {
    ColumnPlan &p = plans[d.firstDataCol];
    fits_get_colnum(fptr, CASEINSEN, const_cast<char *>(d.cols[d.firstDataCol].ttype),
                    &p.colnum, pStatus);
    fits_get_coltype(fptr, p.colnum, &p.typecode, &p.repeat, &p.width, pStatus);
    if (*pStatus) return *pStatus;
    if (p.typecode < 0 || p.repeat > INT_MAX) {
      // Variable-length or absurdly wide: nothing may be sized from it.
      char msg[FLEN_ERRMSG];
      snprintf(msg, sizeof msg, "%s column %s has an unusable repeat count (%ld)", d.extname,
               d.cols[d.firstDataCol].ttype, p.repeat);
      fits_write_errmsg(msg);
      return *pStatus = BAD_TFORM;
    }
    nwave = p.repeat;
    *reinterpret_cast<int *>(t + d.nwaveOffset) = static_cast<int>(nwave);
  }
  if (*pStatus) return *pStatus;
  if (nrows > 0) {
    read_rows(fptr, d, t, nrows, plans, nwave, pStatus);
  } else if (d.rowSize) {
    field_ptr(t, d.rowsOffset) = static_cast<char *>(xmalloc(0));
  } else {
    for (int c = 0; c < d.ncols; c++) field_ptr(t, d.cols[c].offset) = static_cast<char *>(xmalloc(0));
  }
  // Running out of file inside a table is damage, never the end of a scan.
  if (*pStatus == END_OF_FILE) *pStatus = READ_ERROR;
  return *pStatus;
}

STATUS read_next(fitsfile *fptr, const TableDesc &d, void *table, STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  next_named_hdu(fptr, const_cast<char *>(d.extname), pStatus);
  if (*pStatus == END_OF_FILE) return *pStatus;
  read_table_chdu(fptr, d, table, nullptr, pStatus);
  report_failure(d.readName, *pStatus);
  return *pStatus;
}

STATUS read_by_name(fitsfile *fptr, const TableDesc &d, char *keyword, char *name,
                    void *table, STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  specific_named_hdu(fptr, const_cast<char *>(d.extname), keyword, name, pStatus);
  read_table_chdu(fptr, d, table, name, pStatus);
  report_failure(d.byNameName, *pStatus);
  return *pStatus;
}

} // namespace

extern "C" {

STATUS read_oi_target(fitsfile *fptr, oi_target *pTargets, STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  check_all_headers(fptr, pStatus);
  fits_movnam_hdu(fptr, BINARY_TBL, const_cast<char *>("OI_TARGET"), 0, pStatus);
  read_table_chdu(fptr, targetDesc, pTargets, nullptr, pStatus);
  report_failure(targetDesc.readName, *pStatus);
  return *pStatus;
}

STATUS read_oi_array(fitsfile *fptr, char *arrname, oi_array *pArray, STATUS *pStatus) {
  return read_by_name(fptr, arrayDesc, const_cast<char *>("ARRNAME"), arrname, pArray, pStatus);
}

STATUS read_next_oi_array(fitsfile *fptr, oi_array *pArray, STATUS *pStatus) {
  return read_next(fptr, arrayDesc, pArray, pStatus);
}

STATUS read_oi_wavelength(fitsfile *fptr, char *insname, oi_wavelength *pWave,
                          STATUS *pStatus) {
  return read_by_name(fptr, wavelengthDesc, const_cast<char *>("INSNAME"), insname, pWave,
                      pStatus);
}

STATUS read_next_oi_wavelength(fitsfile *fptr, oi_wavelength *pWave, STATUS *pStatus) {
  return read_next(fptr, wavelengthDesc, pWave, pStatus);
}

STATUS read_next_oi_vis(fitsfile *fptr, oi_vis *pVis, STATUS *pStatus) {
  return read_next(fptr, visDesc, pVis, pStatus);
}

STATUS read_next_oi_vis2(fitsfile *fptr, oi_vis2 *pVis2, STATUS *pStatus) {
  return read_next(fptr, vis2Desc, pVis2, pStatus);
}

STATUS read_next_oi_t3(fitsfile *fptr, oi_t3 *pT3, STATUS *pStatus) {
  return read_next(fptr, t3Desc, pT3, pStatus);
}

} // extern "C"
