// Column format templates and table writers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fixtures.h"
#include "free_fits.h"
#include "read_fits.h"
#include "tables.hh"
#include "write_fits.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(MakeTform, Expansions) {
  // A question mark is replaced just when it opens the template: "?D" with 5 gives "5D", but "2?I"
  // and "1D" are copied as they stand. The numbers run through zero, the step from four to five
  // digits and the lowest int, whose text is the longest an int can need.
  struct Case {
    const char *tpl;
    int value;
    const char *expected;
  };
  const Case cases[] = {{"?D", 5, "5D"},         {"?L", 12, "12L"},
                        {"?D", 0, "0D"},         {"?D", 9999, "9999D"},
                        {"?D", 10000, "10000D"}, {"?D", 123456, "123456D"},
                        {"?D", -2147483647 - 1, "-2147483648D"},
                        {"?", 7, "7"},           {"1D", 5, "1D"},
                        {"D", 5, "D"},           {"2?I", 5, "2?I"}};
  for (const Case &c : cases) {
    const char *tpl[] = {c.tpl};
    char **tform = make_tform(tpl, 1, c.value);
    EXPECT_STREQ(tform[0], c.expected) << c.tpl << " " << c.value;
    free_tform(tform, 1);
  }
  // No templates is a valid request, even with a null template pointer, and the result must be
  // accepted by free_tform with the same count of 0.
  char **none = make_tform(nullptr, 0, 3);
  free_tform(none, 0);
}

TEST(MakeTform, ResultIsACopy) {
  // The template without a question mark is the interesting one, since it could be handed back as
  // the caller's own pointer. Changing it after the call must not alter the result, and free_tform
  // must be able to release each string.
  char fixed[] = "3I";
  const char *tpl[] = {fixed, "?D"};
  char **tform = make_tform(tpl, 2, 4);
  fixed[0] = '9';
  EXPECT_STREQ(tform[0], "3I");
  EXPECT_NE(tform[0], fixed);
  free_tform(tform, 2);
}

namespace {

// Holds a finished file open for reading and closes it on destruction. An object owns its handle,
// so it should not be copied, or the handle would be closed twice. The members share that handle,
// and asking for a keyword moves its current HDU.
struct Written {
  explicit Written(const std::string &p) : path(p) {
    int status = 0;
    fits_open_file(&fptr, path.c_str(), READONLY, &status);
    EXPECT_EQ(status, 0);
  }
  ~Written() {
    int status = 0;
    fits_close_file(fptr, &status);
  }
  std::string key(int hdu, const char *name, std::string *comment = nullptr) {
    int status = 0;
    char value[FLEN_VALUE] = "", com[FLEN_COMMENT] = "";
    // CFITSIO calls do nothing once status is set, so a failed move carries over to the read and
    // ends as "<absent>", the same as a missing keyword. The comment then comes back empty. On
    // success the handle stays at this HDU, which matters to code that scans the file afterwards.
    fits_movabs_hdu(fptr, hdu, nullptr, &status);
    fits_read_key(fptr, TSTRING, name, value, com, &status);
    if (comment) *comment = com;
    return status ? "<absent>" : value;
  }
  // Collects numbered keywords such as TFORM1 to TFORM12 in order. A missing one keeps its place
  // as "<absent>", so columns without a unit do not shift the entries after them.
  std::vector<std::string> keys(int hdu, const char *prefix, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; i++) out.push_back(key(hdu, (prefix + std::to_string(i)).c_str()));
    return out;
  }
  std::string path;
  fitsfile *fptr = nullptr;
};

// Builds, writes and releases a dataset and returns the path. A write failure is recorded but not
// fatal, so the caller still gets a path and its own checks run on whatever was written.
std::string write_dataset(const char *name, const fx::Shape &shape = fx::Shape()) {
  oi_fits oi;
  fx::build_dataset(&oi, shape);
  std::string path = fx::temp_path(name);
  int status = 0;
  write_oi_fits(path.c_str(), oi, &status);
  EXPECT_EQ(status, 0);
  free_oi_fits(&oi);
  return path;
}

} // namespace

// HDUs of the sample: 1 primary, 2 OI_TARGET, 3 OI_ARRAY, 4 OI_WAVELENGTH,
// 5 OI_VIS, 6 OI_VIS2, 7 OI_T3.
TEST(WriteFits, ColumnFormatsAndUnits) {
  fx::Shape shape;
  // Five channels cannot be confused with the fixed counts 1, 2 and 3 in the expected formats:
  // "5D" and "5L" must come from the channel count, while "2I" and "3I" are the stations of a
  // baseline and of a triangle.
  shape.nwave = 5;
  Written w(write_dataset("formats.fits", shape));
  using V = std::vector<std::string>;
  EXPECT_EQ(w.keys(5, "TFORM", 12), (V{"I", "D", "D", "D", "5D", "5D", "5D", "5D", "1D", "1D", "2I", "5L"}));
  EXPECT_EQ(w.keys(5, "TUNIT", 12),
            (V{"<absent>", "s", "day", "s", "<absent>", "<absent>", "deg", "deg", "m", "m",
               "<absent>", "<absent>"}));
  EXPECT_EQ(w.keys(6, "TFORM", 10), (V{"I", "D", "D", "D", "5D", "5D", "1D", "1D", "2I", "5L"}));
  EXPECT_EQ(w.keys(7, "TFORM", 14),
            (V{"I", "D", "D", "D", "5D", "5D", "5D", "5D", "1D", "1D", "1D", "1D", "3I", "5L"}));
  EXPECT_EQ(w.keys(7, "TTYPE", 14),
            (V{"TARGET_ID", "TIME", "MJD", "INT_TIME", "T3AMP", "T3AMPERR", "T3PHI", "T3PHIERR",
               "U1COORD", "V1COORD", "U2COORD", "V2COORD", "STA_INDEX", "FLAG"}));
  EXPECT_EQ(w.keys(2, "TFORM", 17),
            (V{"I", "16A", "D", "D", "E", "D", "D", "D", "8A", "8A", "D", "D", "D", "D", "E", "E", "16A"}));
  EXPECT_EQ(w.keys(2, "TUNIT", 8),
            (V{"<absent>", "<absent>", "deg", "deg", "yr", "deg", "deg", "m/s"}));
  EXPECT_EQ(w.keys(3, "TFORM", 5), (V{"16A", "16A", "I", "E", "3D"}));
  EXPECT_EQ(w.keys(4, "TFORM", 2), (V{"E", "E"}));
  EXPECT_EQ(w.keys(4, "TUNIT", 2), (V{"m", "m"}));
}

TEST(WriteFits, HeaderKeywords) {
  Written w(write_dataset("keywords.fits"));
  std::string comment;
  EXPECT_EQ(w.key(2, "OI_REVN", &comment), "1");
  EXPECT_EQ(comment, "Revision number of the table definition");
  // The target table carries no EXTVER, while the other table types are numbered from 1, each type
  // with its own count.
  EXPECT_EQ(w.key(2, "EXTVER"), "<absent>");
  EXPECT_EQ(w.key(3, "ARRNAME", &comment), "ARR");
  EXPECT_EQ(comment, "Array name");
  EXPECT_EQ(w.key(3, "FRAME", &comment), "GEOCENTRIC");
  EXPECT_EQ(comment, "Coordinate frame");
  // The value is ignored here; the call is made for the comment. The unit stands in square
  // brackets at its start, which is where CFITSIO keeps the unit of a keyword.
  w.key(3, "ARRAYY", &comment);
  EXPECT_EQ(comment, "[m] Array centre y coordinate");
  EXPECT_EQ(w.key(3, "EXTVER", &comment), "1");
  EXPECT_EQ(comment, "ID number of this OI_ARRAY");
  EXPECT_EQ(w.key(4, "INSNAME", &comment), "INS_A");
  EXPECT_EQ(comment, "Detector name");
  EXPECT_EQ(w.key(4, "EXTVER", &comment), "1");
  EXPECT_EQ(comment, "ID number of this OI_WAVELENGTH");
  EXPECT_EQ(w.key(5, "DATE-OBS", &comment), "2026-03-04");
  EXPECT_EQ(comment, "UTC start date of observations");
  EXPECT_EQ(w.key(6, "EXTVER", &comment), "1");
  EXPECT_EQ(comment, "ID number of this OI_VIS2");
  w.key(7, "EXTVER", &comment);
  EXPECT_EQ(comment, "ID number of this OI_T3");
}

TEST(WriteFits, EmptyArrnameIsLeftOutAndReadsBackEmpty) {
  oi_fits oi;
  fx::build_dataset(&oi);
  // An empty name is what makes the writer drop this optional keyword. Just the OI_VIS record is
  // changed, so OI_VIS2 must still carry its ARRNAME.
  strcpy(static_cast<oi_vis *>(oi.visList->data)->arrname, "");
  std::string path = fx::temp_path("no_arrname.fits");
  int status = 0;
  write_oi_fits(path.c_str(), oi, &status);
  free_oi_fits(&oi);
  Written w(path);
  EXPECT_EQ(w.key(5, "ARRNAME"), "<absent>");
  EXPECT_EQ(w.key(6, "ARRNAME"), "ARR");
  int s = 0;
  // The key calls left the handle at HDU 6, beyond the OI_VIS table in HDU 5. The scan moves
  // forward, so without this step it would not find the table.
  fits_movabs_hdu(w.fptr, 1, nullptr, &s);
  oi_vis v{};
  EXPECT_EQ(read_next_oi_vis(w.fptr, &v, &s), 0);
  EXPECT_STREQ(v.arrname, "");
  free_oi_vis(&v);
}

// Each writer warns on a revision other than 1 and writes revision 1.
TEST(WriteFits, RevisionWarnings) {
  oi_fits oi;
  fx::build_dataset(&oi);
  std::string path = fx::temp_path("revisions.fits");
  fitsfile *fptr;
  int status = 0;
  fits_create_file(&fptr, path.c_str(), &status);
  oi_array *a = static_cast<oi_array *>(oi.arrayList->data);
  oi_wavelength *wv = static_cast<oi_wavelength *>(oi.wavelengthList->data);
  oi_vis *v = static_cast<oi_vis *>(oi.visList->data);
  oi_vis2 *v2 = static_cast<oi_vis2 *>(oi.vis2List->data);
  oi_t3 *t3 = static_cast<oi_t3 *>(oi.t3List->data);
  oi.targets.revision = a->revision = wv->revision = v->revision = v2->revision = t3->revision = 2;
  // The writers run in this order on one file, and CFITSIO puts an empty primary HDU before the
  // first table, so their tables become HDUs 2 to 7, the range the loop below checks. The lambdas
  // capture by reference and share one status, which must stay 0 from one writer to the next.
  std::vector<std::pair<std::string, std::function<void()>>> writers = {
      {"targets.revision != 1 on entry to write_oi_target",
       [&] { write_oi_target(fptr, oi.targets, &status); }},
      {"array.revision != 1 on entry to write_oi_array",
       [&] { write_oi_array(fptr, *a, 1, &status); }},
      {"wave.revision != 1 on entry to write_oi_wavelength",
       [&] { write_oi_wavelength(fptr, *wv, 1, &status); }},
      {"vis.revision != 1 on entry to write_oi_vis", [&] { write_oi_vis(fptr, *v, 1, &status); }},
      {"vis2.revision != 1 on entry to write_oi_vis2",
       [&] { write_oi_vis2(fptr, *v2, 1, &status); }},
      {"t3.revision != 1 on entry to write_oi_t3", [&] { write_oi_t3(fptr, *t3, 1, &status); }},
  };
  for (auto &w : writers) {
    CaptureStdout();
    w.second();
    EXPECT_EQ(GetCapturedStdout(), "WARNING! " + w.first + ". Writing revision 1 table\n");
    EXPECT_EQ(status, 0);
  }
  fits_close_file(fptr, &status);
  Written back(path);
  for (int hdu = 2; hdu <= 7; hdu++) EXPECT_EQ(back.key(hdu, "OI_REVN"), "1") << hdu;
  EXPECT_EQ(v->revision, 2); // the record is not changed
  free_oi_fits(&oi);
}

TEST(WriteFits, StatusOnEntryWritesNothing) {
  oi_fits oi;
  fx::build_dataset(&oi);
  std::string path = fx::temp_path("entry_w.fits");
  fitsfile *fptr;
  int status = 0;
  fits_create_file(&fptr, path.c_str(), &status);
  // Revision 3 would trigger the warning, so the empty output below shows that the status on entry
  // is tested before the revision.
  oi.targets.revision = 3;
  status = KEY_NO_EXIST;
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(write_oi_target(fptr, oi.targets, &status), KEY_NO_EXIST);
  EXPECT_EQ(write_oi_vis(fptr, *static_cast<oi_vis *>(oi.visList->data), 1, &status), KEY_NO_EXIST);
  EXPECT_EQ(write_oi_fits(fx::temp_path("never.fits").c_str(), oi, &status), KEY_NO_EXIST);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
  int nhdu = 0;
  // Status still holds the failure passed in, and CFITSIO would skip the count while it is set. A
  // count of 0 shows that the file has not even received its primary HDU.
  status = 0;
  fits_get_num_hdus(fptr, &nhdu, &status);
  EXPECT_EQ(nhdu, 0);
  fits_close_file(fptr, &status);
  // A file that cannot be opened shows that write_oi_fits returned before creating it.
  FILE *never = fopen(fx::temp_path("never.fits").c_str(), "r");
  EXPECT_EQ(never, nullptr);
  free_oi_fits(&oi);
}

namespace {

// The reference: every table written cell by cell, walking the same layout.
void write_cell_by_cell(fitsfile *fptr, const quorvel::TableDesc &d, const void *table,
                        int extver, int *status) {
  using namespace quorvel;
  // The table is handled as raw bytes, and the description supplies the offset of each field. One
  // routine can therefore write any table type whose description matches the struct it is given.
  const char *t = static_cast<const char *>(table);
  std::vector<const char *> ttype, tpl, tunit;
  for (int c = 0; c < d.ncols; c++) {
    ttype.push_back(d.cols[c].ttype);
    tpl.push_back(d.cols[c].tform);
    tunit.push_back(d.cols[c].tunit);
  }
  // A negative firstDataCol means the table has no per-channel columns, so there is no channel
  // count to ask for. The count fills the leading question marks of the templates.
  int nwave = d.firstDataCol >= 0 ? table_nwave(d, t) : 0;
  char **tform = make_tform(tpl.data(), d.ncols, nwave);
  // The table is created with 0 rows and CFITSIO extends it as cells are written. The casts drop
  // const because the library's parameters lack it.
  fits_create_tbl(fptr, BINARY_TBL, 0, d.ncols, const_cast<char **>(ttype.data()), tform,
                  const_cast<char **>(tunit.data()), d.extname, status);
  free_tform(tform, d.ncols);
  int one = 1;
  fits_write_key(fptr, TINT, "OI_REVN", &one, "Revision number of the table definition", status);
  for (int k = 0; k < d.nkeys; k++) {
    const KeywordDesc &key = d.keys[k];
    // The extension number belongs to the table's place in the file, not to its data, so it comes
    // from the argument; other keyword values are read from the struct at the offset in the
    // description.
    void *value = key.role == KeyRole::Extver ? static_cast<void *>(&extver)
                                              : const_cast<char *>(t + key.offset);
    // This must follow the same rule as the writers under test, and keywords must go out in the
    // same order, because the two files are compared byte for byte.
    if (key.role == KeyRole::Optional && static_cast<char *>(value)[0] == '\0') continue;
    fits_write_key(fptr, key.datatype, key.name, value, key.comment, status);
    if (key.unit) fits_write_key_unit(fptr, key.name, key.unit, status);
  }
  long n = table_count(d, t);
  for (long r = 0; r < n; r++) {
    for (int c = 0; c < d.ncols; c++) {
      const ColumnDesc &col = d.cols[c];
      // A row size of 0 marks a table stored as one array per column instead of an array of row
      // structs. The field then points to the column's values, and row r lies r times the value
      // size further on: for 4-byte floats, index 2 starts at byte 8.
      if (d.rowSize == 0) {
        fits_write_col(fptr, col.datatype, c + 1, r + 1, 1, 1,
                       const_cast<char *>(field_ptr(t, col.offset)) + r * value_size(col.datatype),
                       status);
        continue;
      }
      char *row = const_cast<char *>(field_ptr(t, d.rowsOffset)) + r * d.rowSize;
      if (col.datatype == TSTRING) {
        // For strings CFITSIO expects an array of character pointers, even for a single value, so
        // the address of a local pointer is passed and not the text itself.
        char *s = row + col.offset;
        fits_write_col(fptr, TSTRING, c + 1, r + 1, 1, 1, &s, status);
      } else if (col.place == Place::RowArray) {
        // Per-channel values are not inside the row struct; the row holds a pointer to them, which
        // field_ptr follows. With no channels there is nothing to write and the call is skipped.
        // Values of fixed count lie in the row itself and are handled by the last branch.
        if (nwave) fits_write_col(fptr, col.datatype, c + 1, r + 1, 1, nwave, field_ptr(row, col.offset), status);
      } else {
        fits_write_col(fptr, col.datatype, c + 1, r + 1, 1, col.count, row + col.offset, status);
      }
    }
  }
}

template <typename T>
void write_list_cells(fitsfile *fptr, const quorvel::TableDesc &d, GList *list, int *status) {
  // Numbering starts at 1 for each list and follows list order, as the whole-file writer must also
  // do for the bytes to match.
  int extver = 1;
  for (GList *l = list; l; l = l->next) write_cell_by_cell(fptr, d, l->data, extver++, status);
}

} // namespace

// Bulk writing gives the very bytes that writing cell by cell gives.
TEST(WriteFits, BulkWritingMatchesCellByCell) {
  // The first shape keeps the defaults, the second has many rows, the third has neither channels
  // nor records, and the last has empty target, array and data tables.
  fx::Shape shapes[4];
  shapes[1].numrec = 3000; // several blocks of rows
  shapes[1].nwave = 7;
  shapes[2].nwave = 0; // records without channels are refused (NoChannelsRefused)
  shapes[2].numrec = 0;
  shapes[3].numrec = 0;
  shapes[3].ntarget = 0;
  shapes[3].nelement = 0;
  for (const fx::Shape &s : shapes) {
    SCOPED_TRACE(std::to_string(s.numrec) + "x" + std::to_string(s.nwave));
    oi_fits oi;
    fx::build_dataset(&oi, s);
    std::string bulk = fx::temp_path("bulk.fits"), cells = fx::temp_path("cells.fits");
    int status = 0;
    write_oi_fits(bulk.c_str(), oi, &status);
    ASSERT_EQ(status, 0);
    fitsfile *fptr;
    fits_create_file(&fptr, cells.c_str(), &status);
    // The tables must go out in the order write_oi_fits uses: targets, arrays, wavelengths, then
    // the three data types. The 0 is a filler, since the target table has no EXTVER to put it in.
    write_cell_by_cell(fptr, quorvel::targetDesc, &oi.targets, 0, &status);
    write_list_cells<oi_array>(fptr, quorvel::arrayDesc, oi.arrayList, &status);
    write_list_cells<oi_wavelength>(fptr, quorvel::wavelengthDesc, oi.wavelengthList, &status);
    write_list_cells<oi_vis>(fptr, quorvel::visDesc, oi.visList, &status);
    write_list_cells<oi_vis2>(fptr, quorvel::vis2Desc, oi.vis2List, &status);
    write_list_cells<oi_t3>(fptr, quorvel::t3Desc, oi.t3List, &status);
    fits_close_file(fptr, &status);
    ASSERT_EQ(status, 0);
    auto a = fx::file_bytes(bulk), b = fx::file_bytes(cells);
    // Each of the seven HDUs takes at least one 2880-byte FITS block. The lower bound keeps two
    // empty or cut-off files from passing as equal.
    EXPECT_GT(a.size(), 2880u * 7);
    // Comparing inside EXPECT_TRUE keeps a failure message down to the two sizes; an equality
    // macro would try to print the file contents.
    EXPECT_TRUE(a == b) << "files differ: " << a.size() << " vs " << b.size() << " bytes";
    free_oi_fits(&oi);
  }
}

// Channel counts of five and six figures are written and read back whole.
TEST(WriteFits, WideTables) {
  for (int nwave : {9999, 10000, 123456}) {
    SCOPED_TRACE(nwave);
    fx::Shape s;
    s.nwave = nwave;
    s.numrec = 2;
    std::string path = write_dataset("wide.fits", s);
    Written w(path);
    EXPECT_EQ(w.key(5, "TFORM5"), std::to_string(nwave) + "D");
    EXPECT_EQ(w.key(5, "TFORM12"), std::to_string(nwave) + "L");
    int status = 0;
    fits_movabs_hdu(w.fptr, 1, nullptr, &status);
    oi_vis v{};
    ASSERT_EQ(read_next_oi_vis(w.fptr, &v, &status), 0);
    EXPECT_EQ(v.nwave, nwave);
    // The last channel of the second record is the one lost first if a width were cut short. With
    // 9999 channels it is 20 + 99.98. The sum must be formed as the dataset builder forms it,
    // because the comparison is exact.
    EXPECT_EQ(v.record[1].visphi[nwave - 1], 10.0 * 2 + 0.01 * (nwave - 1));
    free_oi_vis(&v);
  }
}

TEST(WriteFits, FailureIsReportedUnderTheWritersName) {
  std::string path = fx::temp_path("bad_vis.fits");
  fitsfile *fptr;
  int status = 0;
  fits_create_file(&fptr, path.c_str(), &status);
  oi_vis v{};
  // Revision 1 avoids the warning on standard output, so the report of the failed write is the one
  // message to expect.
  v.revision = 1;
  v.nwave = -1; // no valid TFORM
  CaptureStderr();
  EXPECT_NE(write_oi_vis(fptr, v, 1, &status), 0);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("CFITSIO error in write_oi_vis:\n", 0), 0u) << err;
  oi_hush_errors = 1;
  status = 0;
  CaptureStderr();
  EXPECT_NE(write_oi_vis(fptr, v, 1, &status), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  oi_hush_errors = 0;
  status = 0;
  fits_close_file(fptr, &status);
}

// TARGET_ID and STA_INDEX values beyond 16 bits (read from J columns, or I
// with TZERO 32768) are written as J, and only the columns that hold them.
TEST(WriteFits, IntegersBeyondSixteenBitsAreWrittenAsJ) {
  oi_fits oi;
  fx::build_dataset(&oi);
  oi.targets.targ[1].target_id = 70000;
  static_cast<oi_array *>(oi.arrayList->data)->elem[0].sta_index = -40000;
  oi_vis *vis = static_cast<oi_vis *>(oi.visList->data);
  // Index 3 is the last of the four records in the default dataset, so the writer has to look
  // through the whole column before it settles the format.
  vis->record[3].target_id = 65535;
  vis->record[0].sta_index[1] = 32768;
  static_cast<oi_t3 *>(oi.t3List->data)->record[1].sta_index[2] = 100000;
  std::string path = fx::temp_path("wide_integers.fits");
  int status = 0;
  write_oi_fits(path.c_str(), oi, &status);
  ASSERT_EQ(status, 0);
  {
    Written w(path);
    EXPECT_EQ(w.key(2, "TFORM1"), "J");
    EXPECT_EQ(w.key(3, "TFORM3"), "J");
    EXPECT_EQ(w.key(5, "TFORM1"), "J");
    EXPECT_EQ(w.key(5, "TFORM11"), "2J");
    EXPECT_EQ(w.key(6, "TFORM1"), "I"); // OI_VIS2 holds only small values
    EXPECT_EQ(w.key(6, "TFORM9"), "2I");
    EXPECT_EQ(w.key(7, "TFORM1"), "I");
    EXPECT_EQ(w.key(7, "TFORM13"), "3J");
  }
  oi_fits back;
  status = 0;
  ASSERT_EQ(read_oi_fits(path.c_str(), &back, &status), 0);
  EXPECT_EQ(back.targets.targ[1].target_id, 70000);
  EXPECT_EQ(static_cast<oi_array *>(back.arrayList->data)->elem[0].sta_index, -40000);
  const oi_vis *v = static_cast<oi_vis *>(back.visList->data);
  EXPECT_EQ(v->record[3].target_id, 65535);
  EXPECT_EQ(v->record[0].sta_index[1], 32768);
  // The neighbour in the same cell held a small value and must survive the change to J. It is
  // compared with the original record, so oi has to stay alive until here.
  EXPECT_EQ(v->record[0].sta_index[0], vis->record[0].sta_index[0]);
  EXPECT_EQ(static_cast<oi_t3 *>(back.t3List->data)->record[1].sta_index[2], 100000);
  free_oi_fits(&back);
  free_oi_fits(&oi);
}

// The array centre reads back as the very double written, in as few digits
// as do that: CFITSIO's usual 15 where they suffice.
TEST(WriteFits, ArrayCentreReadsBackExactly) {
  struct Case {
    double value;
    const char *card; // the value as written, where it matters
  };
  // The fewest digits that restore the double are wanted. 0.1 must appear as "0.1" and not as
  // 0.10000000000000001, while the first value would change if it were cut to 15 digits. A null
  // card means that just the round trip is checked.
  const Case cases[] = {
      {1946409.9709899623, "1946409.9709899623"}, // 17 digits, as a real AMBER file has it
      {-5467600.762956968, "-5467600.762956968"},  // 16
      {1942014.1, "1942014.1"},
      {0.1, "0.1"},
      {-2.5e-300, nullptr},
      {6.02214076e23, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    oi_fits oi;
    fx::build_dataset(&oi);
    oi_array *a = static_cast<oi_array *>(oi.arrayList->data);
    a->arrayx = a->arrayy = a->arrayz = c.value;
    std::string path = fx::temp_path("centre.fits");
    int status = 0;
    write_oi_fits(path.c_str(), oi, &status);
    free_oi_fits(&oi);
    ASSERT_EQ(status, 0);
    if (c.card) {
      // The block closes this view before the file is opened again below. Reading the number as a
      // string returns its text from the card, so the digits themselves are compared.
      Written w(path);
      EXPECT_EQ(w.key(3, "ARRAYZ"), c.card);
    }
    fx::OpenFile f(path);
    oi_array back{};
    ASSERT_EQ(read_next_oi_array(f.fptr, &back, &status), 0);
    // Plain equality is intended: EXPECT_DOUBLE_EQ would accept a neighbouring double and miss the
    // loss of a last digit.
    EXPECT_EQ(back.arrayx, c.value);
    EXPECT_EQ(back.arrayy, c.value);
    EXPECT_EQ(back.arrayz, c.value);
    free_oi_array(&back);
  }
}

// A name is written whole or refused: a card holds 68 characters between the
// quotes, a quote taking two. A refused table adds nothing to the file.
TEST(WriteFits, NamesLongerThanACardAreRefused) {
  struct Case {
    const char *key;
    std::string value;
    bool fits;
  };
  // The limit counts the text as stored, with quotes doubled. 66 letters and a quote take 68 and
  // fit; 67 letters and a quote take 69 and do not. The 35 quotes are a short name but take 70.
  const Case cases[] = {
      {"ARRNAME", std::string(68, 'A'), true},
      {"ARRNAME", std::string(66, 'A') + "'", true},
      {"ARRNAME", std::string(69, 'A'), false},
      {"ARRNAME", std::string(67, 'A') + "'", false},
      {"FRAME", std::string(70, 'F'), false},
      {"INSNAME", std::string(35, '\''), false},
      {"DATE-OBS", std::string(69, 'D'), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(c.value.size()));
    oi_fits oi;
    fx::build_dataset(&oi);
    oi_array *a = static_cast<oi_array *>(oi.arrayList->data);
    oi_wavelength *w = static_cast<oi_wavelength *>(oi.wavelengthList->data);
    oi_vis *v = static_cast<oi_vis *>(oi.visList->data);
    std::string key = c.key;
    char *field = key == "ARRNAME" ? a->arrname : key == "FRAME" ? a->frame
                  : key == "INSNAME" ? w->insname : v->date_obs;
    // At most 70 characters and the terminator are copied. The longest value here has 70, so none
    // is cut before the writer sees it.
    g_strlcpy(field, c.value.c_str(), 71);
    std::string path = fx::temp_path("long_name.fits");
    fitsfile *fptr = nullptr;
    int status = 0, before = 0, after = 0;
    fits_create_file(&fptr, path.c_str(), &status);
    // Writing the target table first gives the file some HDUs, so the count taken before and after
    // can show that a refused table left nothing behind.
    write_oi_target(fptr, oi.targets, &status);
    fits_get_num_hdus(fptr, &before, &status);
    const char *writer = key == "INSNAME" ? "write_oi_wavelength"
                         : key == "DATE-OBS" ? "write_oi_vis" : "write_oi_array";
    CaptureStderr();
    if (key == "INSNAME") write_oi_wavelength(fptr, *w, 1, &status);
    else if (key == "DATE-OBS") write_oi_vis(fptr, *v, 1, &status);
    else write_oi_array(fptr, *a, 1, &status);
    std::string err = GetCapturedStderr();
    // The writer's result is saved and status cleared, because the CFITSIO calls that follow would
    // do nothing while a failure is set.
    int written = status;
    status = 0;
    fits_get_num_hdus(fptr, &after, &status);
    if (c.fits) {
      EXPECT_EQ(written, 0) << err;
      char value[FLEN_VALUE];
      // The table just written is still the current HDU, so the keyword is read from it without a
      // move. Doubled quotes are undone on reading, so the value must equal the original name.
      fits_read_key(fptr, TSTRING, c.key, value, nullptr, &status);
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(written, NO_QUOTE);
      EXPECT_EQ(err.rfind(std::string("CFITSIO error in ") + writer + ":\n", 0), 0u) << err;
      EXPECT_NE(err.find(std::string(c.key) + " takes"), std::string::npos) << err;
      EXPECT_NE(err.find("more than a header card holds (68)"), std::string::npos) << err;
      EXPECT_EQ(after, before);
    }
    status = 0;
    fits_close_file(fptr, &status);
    free_oi_fits(&oi);
  }
}

// Records without channels would be written with TFORM 0D, which no reader
// takes: each data writer and the whole-file writer refuse them.
TEST(WriteFits, RecordsWithoutChannelsAreRefused) {
  const char *const tables[][2] = {
      {"OI_VIS", "write_oi_vis"}, {"OI_VIS2", "write_oi_vis2"}, {"OI_T3", "write_oi_t3"}};
  for (auto &names : tables) {
    const char *table = names[0];
    std::string writer = names[1];
    SCOPED_TRACE(table);
    oi_fits oi;
    fx::build_dataset(&oi);
    std::string t = table;
    GList *list = t == "OI_VIS" ? oi.visList : t == "OI_VIS2" ? oi.vis2List : oi.t3List;
    // Every data table shares the header layout of oi_vis.
    static_cast<oi_vis *>(list->data)->nwave = 0;
    std::string path = fx::temp_path("no_channels.fits");
    int status = 0;
    CaptureStderr();
    write_oi_fits(path.c_str(), oi, &status);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(status, BAD_TFORM);
    // The failure is reported twice, first by the data writer and then by write_oi_fits, which
    // passes the status on. The first check pins the order, and the later ones find the reason and
    // the outer heading. The record count of 4 is the default dataset's, as just nwave was
    // changed.
    EXPECT_EQ(err.rfind("CFITSIO error in " + writer + ":\n", 0), 0u) << err;
    EXPECT_NE(err.find(t + " table of 4 records has 0 channels"), std::string::npos) << err;
    EXPECT_NE(err.find("CFITSIO error in write_oi_fits:\n"), std::string::npos) << err;
    free_oi_fits(&oi);
  }
}

TEST(WriteFits, NullFileNameFails) {
  oi_fits oi;
  fx::build_dataset(&oi);
  int status = 0;
  CaptureStderr();
  // The writer has its own status for a missing name, FILE_NOT_CREATED, where the reader gives
  // FILE_NOT_OPENED. The dataset is still the caller's to release after the failure.
  EXPECT_EQ(write_oi_fits(nullptr, oi, &status), FILE_NOT_CREATED);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("CFITSIO error in write_oi_fits:\n", 0), 0u) << err;
  EXPECT_NE(err.find("no file name"), std::string::npos) << err;
  free_oi_fits(&oi);
}
