// Column format templates and the table writers. Contents are written column
// by column over blocks of rows, giving the same file as writing cell by cell.
#include "write_fits.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "tables.hh"

using namespace quorvel;

extern "C" {

int oi_hush_errors = 0;

char **make_tform(const char **template_, int n, int value) {
  char **tform = static_cast<char **>(xmalloc(n * sizeof(char *)));
  for (int i = 0; i < n; i++) {
    const char *tpl = template_[i];
    if (tpl[0] == '?') {
      // Sized for any int: sign and ten digits.
      std::size_t size = strlen(tpl) + 11;
      tform[i] = static_cast<char *>(xmalloc(size));
      int needed = snprintf(tform[i], size, "%d%s", value, tpl + 1);
      g_assert(needed >= 0 && static_cast<std::size_t>(needed) < size);
    } else {
      std::size_t size = strlen(tpl) + 1;
      tform[i] = static_cast<char *>(xmalloc(size));
      memcpy(tform[i], tpl, size);
    }
  }
  return tform;
}

void free_tform(char **tform, int n) {
  for (int i = 0; i < n; i++) free(tform[i]);
  free(tform);
}

} // extern "C"

namespace {

// Significant digits that give the double back when read: CFITSIO's 15 where
// they do, so that such values are written as before.
int round_trip_digits(double value) {
  for (int digits = 15; digits < 17; digits++) {
    char text[G_ASCII_DTOSTR_BUF_SIZE], format[8];
    snprintf(format, sizeof format, "%%.%dG", digits);
    if (g_ascii_strtod(g_ascii_formatd(text, sizeof text, format, value), nullptr) == value)
      return digits;
  }
  return 17;
}

// Characters that a string value takes on a header card, a quote counting twice.
std::size_t quoted_length(const char *value) {
  std::size_t n = 0;
  for (const char *p = value; *p; p++) n += *p == '\'' ? 2 : 1;
  return n;
}

// Whether every value of an integer column of rows fits the standard's 16-bit I.
bool fits_short(const TableDesc &d, const char *table, const ColumnDesc &col) {
  if (col.datatype != TINT || col.place != Place::InRow) return true;
  long nrows = table_count(d, table);
  const char *rows = field_ptr(table, d.rowsOffset);
  for (long i = 0; i < nrows; i++) {
    const int *values = reinterpret_cast<const int *>(rows + i * d.rowSize + col.offset);
    for (int k = 0; k < col.count; k++)
      if (values[k] < SHRT_MIN || values[k] > SHRT_MAX) return false;
  }
  return true;
}

// Refuses, before anything is written, what the file could not hold as the
// record has it: a string keyword longer than a header card holds (it would
// be cut), or records without channels (a TFORM of 0 that no reader takes).
bool check_table(const TableDesc &d, const char *table, STATUS *pStatus) {
  char msg[FLEN_ERRMSG];
  for (int k = 0; k < d.nkeys; k++) {
    const KeywordDesc &key = d.keys[k];
    if (key.datatype != TSTRING) continue;
    std::size_t length = quoted_length(table + key.offset);
    if (length <= 68) continue;
    snprintf(msg, sizeof msg, "%s %s takes %zu characters, more than a header card holds (68)",
             d.extname, key.name, length);
    fits_write_errmsg(msg);
    *pStatus = NO_QUOTE; // its closing quote would not fit
    return false;
  }
  if (d.firstDataCol >= 0 && table_count(d, table) > 0 && table_nwave(d, table) <= 0) {
    snprintf(msg, sizeof msg, "%s table of %ld records has %d channels", d.extname,
             table_count(d, table), table_nwave(d, table));
    fits_write_errmsg(msg);
    *pStatus = BAD_TFORM;
    return false;
  }
  return true;
}

void write_keys(fitsfile *fptr, const TableDesc &d, const char *table, int extver,
                STATUS *pStatus) {
  int revision = 1;
  fits_write_key(fptr, TINT, "OI_REVN", &revision, "Revision number of the table definition",
                 pStatus);
  for (int k = 0; k < d.nkeys; k++) {
    const KeywordDesc &key = d.keys[k];
    void *value = const_cast<char *>(table + key.offset);
    if (key.role == KeyRole::Extver) value = &extver;
    if (key.role == KeyRole::Optional && static_cast<char *>(value)[0] == '\0') continue;
    if (key.datatype == TDOUBLE) {
      double v = *static_cast<const double *>(value);
      fits_write_key_dbl(fptr, key.name, v, -round_trip_digits(v), key.comment, pStatus);
    } else {
      fits_write_key(fptr, key.datatype, key.name, value, key.comment, pStatus);
    }
    if (key.unit) fits_write_key_unit(fptr, key.name, key.unit, pStatus);
  }
}

void write_rows(fitsfile *fptr, const TableDesc &d, const char *table, STATUS *pStatus) {
  long nrows = table_count(d, table);
  if (nrows <= 0 || *pStatus) return;
  long nwave = d.firstDataCol >= 0 ? table_nwave(d, table) : 0;
  if (d.rowSize == 0) { // channels: each column whole from its own block
    for (int c = 0; c < d.ncols; c++)
      fits_write_col(fptr, d.cols[c].datatype, c + 1, 1, 1, nrows,
                     const_cast<char *>(field_ptr(table, d.cols[c].offset)), pStatus);
    return;
  }
  const char *rows = field_ptr(table, d.rowsOffset);
  long block = 0;
  fits_get_rowsize(fptr, &block, pStatus);
  block = std::max(1L, std::min(block, nrows));

  std::size_t scratchBytes = 0;
  for (int c = 0; c < d.ncols; c++) {
    const ColumnDesc &col = d.cols[c];
    long count = col.place == Place::RowArray ? nwave : col.count;
    if (col.datatype != TSTRING)
      scratchBytes = std::max(scratchBytes, block * count * value_size(col.datatype));
  }
  std::vector<char> scratch(scratchBytes);
  std::vector<char *> strings(block);

  for (long first = 1; first <= nrows && *pStatus == 0; first += block) {
    long n = std::min(block, nrows - first + 1);
    for (int c = 0; c < d.ncols; c++) {
      const ColumnDesc &col = d.cols[c];
      if (col.datatype == TSTRING) {
        for (long i = 0; i < n; i++)
          strings[i] = const_cast<char *>(rows + (first - 1 + i) * d.rowSize + col.offset);
        fits_write_col(fptr, TSTRING, c + 1, first, 1, n, strings.data(), pStatus);
        continue;
      }
      long count = col.place == Place::RowArray ? nwave : col.count;
      std::size_t bytes = count * value_size(col.datatype);
      for (long i = 0; i < n; i++) {
        const char *row = rows + (first - 1 + i) * d.rowSize;
        const char *src = col.place == Place::RowArray ? field_ptr(row, col.offset) : row + col.offset;
        if (bytes) memcpy(scratch.data() + i * bytes, src, bytes);
      }
      if (count > 0)
        fits_write_col(fptr, col.datatype, c + 1, first, 1, n * count, scratch.data(), pStatus);
    }
  }
}

STATUS write_table(fitsfile *fptr, const TableDesc &d, const void *table, int extver,
                   STATUS *pStatus) {
  if (*pStatus) return *pStatus;
  const char *t = static_cast<const char *>(table);
  if (!check_table(d, t, pStatus)) {
    report_failure(d.writeName, *pStatus);
    return *pStatus;
  }
  std::vector<const char *> ttype(d.ncols), tformTpl(d.ncols), tunit(d.ncols);
  std::vector<std::string> wide(d.ncols);
  for (int c = 0; c < d.ncols; c++) {
    ttype[c] = d.cols[c].ttype;
    tformTpl[c] = d.cols[c].tform;
    tunit[c] = d.cols[c].tunit;
    // What was read from a J column (or I with TZERO) is written back as J.
    if (!fits_short(d, t, d.cols[c])) {
      wide[c] = d.cols[c].tform;
      wide[c].back() = 'J';
      tformTpl[c] = wide[c].c_str();
    }
  }
  int nwave = d.firstDataCol >= 0 ? table_nwave(d, t) : 0;
  char **tform = make_tform(tformTpl.data(), d.ncols, nwave);
  fits_create_tbl(fptr, BINARY_TBL, 0, d.ncols, const_cast<char **>(ttype.data()), tform,
                  const_cast<char **>(tunit.data()), d.extname, pStatus);
  free_tform(tform, d.ncols);
  int revision = *reinterpret_cast<const int *>(t);
  if (revision != 1) printf(d.writeWarning, 1, 1);
  write_keys(fptr, d, t, extver, pStatus);
  write_rows(fptr, d, t, pStatus);
  report_failure(d.writeName, *pStatus);
  return *pStatus;
}

} // namespace

extern "C" {

STATUS write_oi_target(fitsfile *fptr, oi_target targets, STATUS *pStatus) {
  return write_table(fptr, targetDesc, &targets, 0, pStatus);
}
STATUS write_oi_array(fitsfile *fptr, oi_array array, int extver, STATUS *pStatus) {
  return write_table(fptr, arrayDesc, &array, extver, pStatus);
}
STATUS write_oi_wavelength(fitsfile *fptr, oi_wavelength wave, int extver, STATUS *pStatus) {
  return write_table(fptr, wavelengthDesc, &wave, extver, pStatus);
}
STATUS write_oi_vis(fitsfile *fptr, oi_vis vis, int extver, STATUS *pStatus) {
  return write_table(fptr, visDesc, &vis, extver, pStatus);
}
STATUS write_oi_vis2(fitsfile *fptr, oi_vis2 vis2, int extver, STATUS *pStatus) {
  return write_table(fptr, vis2Desc, &vis2, extver, pStatus);
}
STATUS write_oi_t3(fitsfile *fptr, oi_t3 t3, int extver, STATUS *pStatus) {
  return write_table(fptr, t3Desc, &t3, extver, pStatus);
}

} // extern "C"
