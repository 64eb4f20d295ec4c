// The table readers give, cell for cell and bit for bit, what fits_read_col
// gives for the same cells: whether the reader decodes a column's raw rows
// itself or leaves the conversion to CFITSIO.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "free_fits.h"
#include "read_fits.h"
#include "tables.hh"

namespace {

using quorvel::ColumnDesc;
using quorvel::Place;
using quorvel::TableDesc;

struct Column {
  fx::Col col;
  bool anyBits; // cells hold arbitrary bit patterns; else small values
  double tscal = 1.0, tzero = 0.0;
};

uint64_t next_random(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Big-endian bit patterns that decoders get wrong: NaN payloads of both
// kinds, signed zero, infinities, denormals, the extremes of the integers.
const std::vector<uint64_t> doubleSpecials = {
    0x7FF8000000000001ull, 0xFFF4000000000abcull, 0x8000000000000000ull, 0x7FF0000000000000ull,
    0xFFF0000000000000ull, 0x0000000000000001ull, 0x7FEFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
const std::vector<uint32_t> floatSpecials = {0x7FC00001u, 0xFF800123u, 0x80000000u, 0x7F800000u,
                                             0x00000001u, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu};
const unsigned char logicalBytes[] = {'T', 'F', 0, 1, 't', 'f', ' ', 0x80, 0xFF, 'T'};

// The stored bytes of one cell of arbitrary bits.
std::vector<unsigned char> random_cell(char type, long repeat, int width, uint64_t &state) {
  std::vector<unsigned char> bytes(repeat * width);
  for (long k = 0; k < repeat; k++) {
    unsigned char *v = bytes.data() + k * width;
    uint64_t r = next_random(state), bits = next_random(state);
    if (type == 'L') {
      v[0] = logicalBytes[r % sizeof logicalBytes];
      continue;
    }
    if (r % 3 == 0 && type == 'D') bits = doubleSpecials[(r >> 8) % doubleSpecials.size()];
    if (r % 3 == 0 && type == 'E') bits = floatSpecials[(r >> 8) % floatSpecials.size()];
    if (r % 3 == 0 && (type == 'I' || type == 'J')) bits = (r >> 8) & 1 ? ~0ull >> 1 : 1ull << 63;
    for (int b = 0; b < width; b++) v[b] = static_cast<unsigned char>(bits >> (8 * (width - 1 - b)));
  }
  return bytes;
}

// Writes a table of nrows rows with the given columns; scaling keywords are
// written last, so that the stored values are those generated.
void write_table(const std::string &path, const std::string &extname,
                 const std::vector<Column> &columns, long nrows,
                 const std::function<void(fx::FitsBuilder &)> &keys) {
  fx::FitsBuilder b(path);
  std::vector<fx::Col> cols;
  for (auto &c : columns) cols.push_back(c.col);
  b.table(extname, cols, nrows);
  keys(b);
  fitsfile *f = b.fptr();
  int status = 0;
  uint64_t state = 42;
  for (int n = 1; n <= static_cast<int>(columns.size()); n++) {
    const Column &c = columns[n - 1];
    int typecode = 0;
    long repeat = 0, width = 0;
    fits_get_coltype(f, n, &typecode, &repeat, &width, &status);
    char type = c.col.tform.back();
    for (long row = 1; row <= nrows; row++) {
      if (type == 'A') {
        char value[] = "X", *v = value;
        fits_write_col(f, TSTRING, n, row, 1, 1, &v, &status);
      } else if (c.anyBits) {
        auto bytes = random_cell(type, repeat, width, state);
        fits_write_tblbytes(f, row, f->Fptr->tableptr[n - 1].tbcol + 1, bytes.size(),
                            bytes.data(), &status);
      } else {
        std::vector<double> values(repeat);
        for (long k = 0; k < repeat; k++) values[k] = static_cast<double>((row * 7 + k) % 41) - 9.75;
        fits_write_col(f, TDOUBLE, n, row, 1, repeat, values.data(), &status);
      }
    }
  }
  for (int n = 1; n <= static_cast<int>(columns.size()); n++) {
    if (columns[n - 1].tscal == 1.0 && columns[n - 1].tzero == 0.0) continue;
    std::string s = "TSCAL" + std::to_string(n), z = "TZERO" + std::to_string(n);
    b.key(s.c_str(), columns[n - 1].tscal).key(z.c_str(), columns[n - 1].tzero);
  }
  ASSERT_EQ(status, 0);
}

// Compares every numeric value of the record with fits_read_col of its cell,
// read into the record's type with no null check.
void expect_as_cfitsio(fitsfile *f, const TableDesc &d, const void *table) {
  long nrows = quorvel::table_count(d, table);
  int nwave = d.firstDataCol >= 0 ? quorvel::table_nwave(d, table) : 0;
  const char *rows = d.rowSize ? quorvel::field_ptr(table, d.rowsOffset) : nullptr;
  int status = 0;
  for (int c = 0; c < d.ncols; c++) {
    const ColumnDesc &col = d.cols[c];
    if (col.datatype == TSTRING) continue;
    SCOPED_TRACE(col.ttype);
    int colnum = 0;
    ASSERT_EQ(fits_get_colnum(f, CASEINSEN, const_cast<char *>(col.ttype), &colnum, &status), 0);
    long values = col.place == Place::RowArray ? nwave : col.place == Place::InRow ? col.count : 1;
    std::size_t bytes = values * quorvel::value_size(col.datatype);
    std::vector<char> want(bytes);
    long mismatches = 0;
    for (long i = 0; i < nrows; i++) {
      double zero = 0.0;
      int anynul = 0;
      ASSERT_EQ(fits_read_col(f, col.datatype, colnum, i + 1, 1, values, &zero, want.data(),
                              &anynul, &status),
                0);
      const char *got = col.place == Place::TableArray
                            ? quorvel::field_ptr(table, col.offset) + i * bytes
                            : col.place == Place::RowArray
                                  ? quorvel::field_ptr(rows + i * d.rowSize, col.offset)
                                  : rows + i * d.rowSize + col.offset;
      if (memcmp(got, want.data(), bytes) != 0 && mismatches++ < 3) ADD_FAILURE() << "row " << i + 1;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

} // namespace

// Every stored type the records take, decoded or converted, in tables of one
// row array, of rows and of columns; the data table spans several blocks of
// rows and ends in a partial one.
TEST(FastRead, ValuesAreThoseOfFitsReadCol) {
  const int nwave = 5;
  std::string d5 = std::to_string(nwave) + "D", e5 = std::to_string(nwave) + "E",
              l5 = std::to_string(nwave) + "L";
  struct Case {
    const char *name;
    std::string extname;
    std::vector<Column> columns;
    long nrows;
    std::function<void(fx::FitsBuilder &)> keys;
    const TableDesc &desc;
  };
  std::vector<Case> cases = {
      {"OI_TARGET",
       "OI_TARGET",
       {{{"TARGET_ID", "J", ""}, true},
        {{"TARGET", "16A", ""}, false},
        {{"RAEP0", "D", ""}, true},
        {{"DECEP0", "E", ""}, true}, // E read as double
        {{"EQUINOX", "E", ""}, true},
        {{"RA_ERR", "D", ""}, true, 0.5, 100.0},
        {{"DEC_ERR", "J", ""}, true}, // J read as double
        {{"SYSVEL", "I", ""}, true, 3.0, -7.0},
        {{"VELTYP", "8A", ""}, false},
        {{"VELDEF", "8A", ""}, false},
        {{"PMRA", "D", ""}, true},
        {{"PMDEC", "D", ""}, true},
        {{"PMRA_ERR", "D", ""}, true},
        {{"PMDEC_ERR", "D", ""}, true},
        {{"PARALLAX", "D", ""}, false}, // D read as float
        {{"PARA_ERR", "J", ""}, true},  // J read as float
        {{"SPECTYP", "16A", ""}, false}},
       40,
       [](fx::FitsBuilder &b) { b.key("OI_REVN", 1); },
       quorvel::targetDesc},
      {"OI_ARRAY",
       "OI_ARRAY",
       {{{"TEL_NAME", "16A", ""}, false},
        {{"STA_NAME", "16A", ""}, false},
        {{"STA_INDEX", "3I", ""}, true}, // the first of three
        {{"DIAMETER", "E", ""}, false, 2.0, 0.0},
        {{"STAXYZ", "4D", ""}, true}}, // the first three of four
       30,
       [](fx::FitsBuilder &b) { b.array_keys("A"); },
       quorvel::arrayDesc},
      {"OI_WAVELENGTH",
       "OI_WAVELENGTH",
       {{{"EFF_WAVE", "2E", ""}, true}, {{"EFF_BAND", "D", ""}, false}},
       nwave,
       [](fx::FitsBuilder &b) { b.wavelength_keys("I"); },
       quorvel::wavelengthDesc},
      {"OI_VIS2",
       "OI_VIS2",
       {{{"TARGET_ID", "J", ""}, true},
        {{"TIME", "E", ""}, true}, // E read as double
        {{"MJD", "D", ""}, true},
        {{"INT_TIME", "D", ""}, true, 1.0, 0.5},
        {{"VIS2DATA", d5, ""}, true},
        {{"VIS2ERR", e5, ""}, true}, // E read as double
        {{"UCOORD", "1D", ""}, true},
        {{"VCOORD", "1J", ""}, true}, // J read as double
        {{"STA_INDEX", "2I", ""}, true},
        {{"FLAG", l5, ""}, true}},
       2500,
       [](fx::FitsBuilder &b) { b.data_keys("I", "A"); },
       quorvel::vis2Desc},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path(std::string("fast_") + c.name + ".fits");
    write_table(path, c.extname, c.columns, c.nrows, c.keys);
    fx::OpenFile f(path);
    int status = 0;
    if (&c.desc == &quorvel::targetDesc) {
      oi_target t{};
      ASSERT_EQ(read_oi_target(f.fptr, &t, &status), 0);
      ASSERT_EQ(t.ntarget, c.nrows);
      expect_as_cfitsio(f.fptr, c.desc, &t);
      free_oi_target(&t);
    } else if (&c.desc == &quorvel::arrayDesc) {
      oi_array a{};
      ASSERT_EQ(read_next_oi_array(f.fptr, &a, &status), 0);
      ASSERT_EQ(a.nelement, c.nrows);
      expect_as_cfitsio(f.fptr, c.desc, &a);
      free_oi_array(&a);
    } else if (&c.desc == &quorvel::wavelengthDesc) {
      oi_wavelength w{};
      ASSERT_EQ(read_next_oi_wavelength(f.fptr, &w, &status), 0);
      ASSERT_EQ(w.nwave, c.nrows);
      expect_as_cfitsio(f.fptr, c.desc, &w);
      free_oi_wavelength(&w);
    } else {
      oi_vis2 v{};
      ASSERT_EQ(read_next_oi_vis2(f.fptr, &v, &status), 0);
      ASSERT_EQ(v.numrec, c.nrows);
      ASSERT_EQ(v.nwave, nwave);
      expect_as_cfitsio(f.fptr, c.desc, &v);
      free_oi_vis2(&v);
    }
  }
}
