// The data sums the reader takes while it decodes the rows, against the sum
// of the file's bytes taken byte by byte, over tables whose columns begin
// anywhere in a word and whose rows move them by 0 to 3 bytes.
#include <gtest/gtest.h>
#include <fitsio.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "oimodel.h"
#include "oimodel.hh"

namespace {

// The ones' complement sum of FITS checksums the slow way: byte i of the
// data is worth 2^(8 (3 - i mod 4)).
uint32_t sum_by_bytes(const unsigned char *p, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; i++) {
    s += static_cast<uint64_t>(p[i]) << (8 * (3 - i % 4));
    s = (s & 0xffffffffu) + (s >> 32);
  }
  return static_cast<uint32_t>(s);
}

struct Built {
  std::string path;
  long long dataStart, dataBytes; // the table's data, fill included
  long naxis1;
};

// An OI_VIS2 table of the columns `forms` (any names: the reader notes
// them), every byte random but logicals mostly 'T' and 'F', with
// CHECKSUM and DATASUM as CFITSIO writes them.
Built build(const std::string &name, const std::vector<const char *> &forms, long nrows, bool oddLogicals) {
  Built b{fx::temp_path(name), 0, 0, 0};
  unlink(b.path.c_str());
  int st = 0;
  fitsfile *fp = nullptr;
  fits_create_file(&fp, b.path.c_str(), &st);
  fits_create_img(fp, BYTE_IMG, 0, nullptr, &st);
  std::vector<std::string> names;
  std::vector<char *> ttype, tform;
  for (size_t i = 0; i < forms.size(); i++) names.push_back("C" + std::to_string(i + 1));
  for (size_t i = 0; i < forms.size(); i++) {
    ttype.push_back(const_cast<char *>(names[i].c_str()));
    tform.push_back(const_cast<char *>(forms[i]));
  }
  fits_create_tbl(fp, BINARY_TBL, nrows, static_cast<int>(forms.size()), ttype.data(), tform.data(), nullptr,
                  "OI_VIS2", &st);
  fits_read_key(fp, TLONG, "NAXIS1", &b.naxis1, nullptr, &st);
  // Where each byte of a row is a logical.
  std::vector<char> logical(static_cast<size_t>(b.naxis1), 0);
  for (int c = 1; c <= static_cast<int>(forms.size()); c++) {
    int type = 0;
    long repeat = 0, width = 0;
    fits_get_coltype(fp, c, &type, &repeat, &width, &st);
    if (type == TLOGICAL) {
      long off = 0; // the widths of the columns before it
      for (int k = 1; k < c; k++) {
        int t2 = 0;
        long r2 = 0, w2 = 0;
        fits_get_coltype(fp, k, &t2, &r2, &w2, &st);
        off += t2 == TBIT ? (r2 + 7) / 8 : r2 * w2;
      }
      for (long e = 0; e < repeat; e++) logical[static_cast<size_t>(off + e)] = 1;
    }
  }
  std::vector<unsigned char> row(static_cast<size_t>(b.naxis1));
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u, static_cast<unsigned char>(x >> 16); };
  for (long r = 1; r <= nrows; r++) {
    for (size_t i = 0; i < row.size(); i++) {
      unsigned char v = next();
      row[i] = logical[i] ? (v % 13 == 0 && oddLogicals ? (v % 2 ? 0 : 'x') : v % 2 ? 'T' : 'F') : v;
    }
    fits_write_tblbytes(fp, r, 1, b.naxis1, row.data(), &st);
  }
  fits_write_chksum(fp, &st);
  LONGLONG head = 0, data = 0, end = 0;
  fits_get_hduaddrll(fp, &head, &data, &end, &st);
  fits_close_file(fp, &st);
  EXPECT_EQ(st, 0);
  b.dataStart = data;
  b.dataBytes = (static_cast<long long>(b.naxis1) * nrows + 2879) / 2880 * 2880;
  return b;
}

using File = std::unique_ptr<qv_file, decltype(&qv_file_free)>;

File read_file(const std::string &path) {
  int status = 0;
  File f(qv_file_read(path.c_str(), &status), qv_file_free);
  EXPECT_EQ(status, 0) << path;
  return f;
}

std::vector<unsigned char> written(const qv_file *f) {
  void *bytes = nullptr;
  size_t size = 0;
  int status = 0;
  qv_file_write_memory(f, &bytes, &size, &status);
  EXPECT_EQ(status, 0);
  std::vector<unsigned char> out(static_cast<unsigned char *>(bytes), static_cast<unsigned char *>(bytes) + size);
  free(bytes);
  return out;
}

// Every kind of cell, narrow (one word at a time) and wide (32 bytes at a
// time where the processor can), after a first column of one byte so that
// the words begin off a word's bounds; a last column of 1 to 4 bytes makes
// rows of each length modulo 4. Enough rows for several blocks of decoding.
TEST(ModelSums, RowsSummedAsDecodedWhereverTheColumnsBegin) {
  std::set<long> lengths;
  for (int last = 1; last <= 4; last++) {
    std::string a = std::to_string(last) + "A";
    std::vector<const char *> forms = {"1A", "1I", "3I", "17I", "1J", "5J", "9E", "2C", "1D", "2D", "3D",
                                       "6D", "7D", "5D", "1K", "1M", "1L", "6L", "13L", "21L", "3B", "12X",
                                       a.c_str()};
    Built b = build("sums-" + a + ".fits", forms, 3000, last == 2);
    std::vector<unsigned char> bytes = fx::file_bytes(b.path);
    uint32_t want = sum_by_bytes(bytes.data() + b.dataStart, static_cast<size_t>(b.dataBytes));
    File f = read_file(b.path);
    ASSERT_TRUE(f);
    qv_hdu *h = qv_file_hdu(f.get(), 1);
    lengths.insert(b.naxis1 % 4);
    EXPECT_TRUE(h->hasSum);
    EXPECT_EQ(h->readSum, want) << "rows of " << b.naxis1 << " bytes";
    EXPECT_TRUE(written(f.get()) == bytes) << "rows of " << b.naxis1 << " bytes";
  }
  EXPECT_EQ(lengths.size(), 4u);
}

// One byte changed after the sums were taken, in the header, in a row and
// in the data's fill: the sum read is that of the bytes as they are, so the
// copy keeps the false sums byte for byte, and an edit makes them true.
TEST(ModelSums, AFlippedByteKeepsTheFalseSumsUntilAnEdit) {
  Built b = build("sums-flip.fits", {"1I", "6D", "6L", "3A"}, 2000, false);
  long long rows = static_cast<long long>(b.naxis1) * 2000;
  ASSERT_LT(rows, b.dataBytes); // the fill is not empty
  struct Case {
    const char *where;
    long long at;
  } cases[] = {
      {"header", b.dataStart - 2880 + 80 * 3 + 40}, // inside a card's comment of the table's header
      {"row", b.dataStart + rows / 2 + 3},
      {"fill", b.dataStart + rows + 5},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> bytes = fx::file_bytes(b.path);
    bytes[static_cast<size_t>(c.at)] ^= 0x10;
    std::string path = fx::temp_path(std::string("sums-flipped-") + c.where + ".fits");
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    int st = 0, dataOk = 0, hduOk = 0;
    fitsfile *fp = nullptr;
    fits_open_file(&fp, path.c_str(), READONLY, &st);
    fits_movabs_hdu(fp, 2, nullptr, &st);
    fits_verify_chksum(fp, &dataOk, &hduOk, &st);
    fits_close_file(fp, &st);
    ASSERT_EQ(st, 0) << c.where;
    EXPECT_EQ(hduOk, -1) << c.where;
    File f = read_file(path);
    ASSERT_TRUE(f);
    qv_hdu *h = qv_file_hdu(f.get(), 1);
    EXPECT_EQ(h->readSum, sum_by_bytes(bytes.data() + b.dataStart, static_cast<size_t>(b.dataBytes))) << c.where;
    EXPECT_TRUE(written(f.get()) == bytes) << c.where;
    // A value changed in place, which only the sums tell: every sum of the
    // table's HDU true again.
    static_cast<double *>(qv_column_data(qv_hdu_find_column(h, "C2")))[7] = 0.5;
    std::string edited = fx::temp_path(std::string("sums-edited-") + c.where + ".fits");
    ASSERT_EQ(qv_file_write(f.get(), edited.c_str(), 1, &st), 0) << c.where;
    fits_open_file(&fp, edited.c_str(), READONLY, &st);
    fits_movabs_hdu(fp, 2, nullptr, &st);
    fits_verify_chksum(fp, &dataOk, &hduOk, &st);
    fits_close_file(fp, &st);
    ASSERT_EQ(st, 0) << c.where;
    EXPECT_EQ(dataOk, 1) << c.where;
    EXPECT_EQ(hduOk, 1) << c.where;
  }
}

} // namespace
