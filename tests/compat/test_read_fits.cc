// Table readers: layouts, navigation, warnings, reports and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "fixtures.h"
#include "free_fits.h"
#include "read_fits.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Rows count from 1, as FITS rows do, so expect_targets, which counts from 0, adds one to its
// index. Row 2 gets TARGET_ID 20, TARGET "STAR2", RAEP0 3.0 and DECEP0 -4.5. The factors 1.5 and
// 2.25 and the parallax 0.125 are exact in binary, which lets the check use plain equality. A
// value changed here must be changed there too.
void fill_target_rows(fx::FitsBuilder &b, int n) {
  for (int i = 1; i <= n; i++) {
    b.put_int("TARGET_ID", i, {10 * i});
    std::string name = "STAR" + std::to_string(i);
    b.put_string("TARGET", i, name.c_str());
    b.put("RAEP0", i, {1.5 * i}).put("DECEP0", i, {-2.25 * i}).put("EQUINOX", i, {2000.0});
    b.put("PARALLAX", i, {0.125}).put_string("VELTYP", i, "LSR").put_string("SPECTYP", i, "K0III");
  }
}

// The fatal count check leaves just this helper, not the calling test, but it does stop the loop
// from indexing targ past the rows that were read. Element 0 is FITS row 1, so it must hold id 10
// and "STAR1".
void expect_targets(const oi_target &t, int n) {
  ASSERT_EQ(t.ntarget, n);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(t.targ[i].target_id, 10 * (i + 1));
    EXPECT_STREQ(t.targ[i].target, ("STAR" + std::to_string(i + 1)).c_str());
    EXPECT_EQ(t.targ[i].raep0, 1.5 * (i + 1));
    EXPECT_EQ(t.targ[i].decep0, -2.25 * (i + 1));
    EXPECT_EQ(t.targ[i].equinox, 2000.0f);
    EXPECT_EQ(t.targ[i].parallax, 0.125f);
    EXPECT_STREQ(t.targ[i].veltyp, "LSR");
    EXPECT_STREQ(t.targ[i].spectyp, "K0III");
  }
}

} // namespace

// Columns may stand in any order, in any case, among others.
TEST(ReadOiTarget, ColumnLayouts) {
  struct Case {
    const char *name;
    std::vector<fx::Col> cols;
  };
  auto withExtra = fx::target_columns();
  // Inserting before the fourth column shifts the later ones by one place, so a reader that relied
  // on fixed column numbers would fetch wrong values from there on. COMMENTS goes at the end,
  // where it moves nothing.
  withExtra.insert(withExtra.begin() + 3, {"EXTRA", "3J", ""});
  withExtra.push_back({"COMMENTS", "40A", ""});
  std::vector<Case> cases = {{"standard", fx::target_columns()},
                             {"reversed", fx::reversed(fx::target_columns())},
                             {"lower", fx::lower_case(fx::target_columns())},
                             {"extra", withExtra}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path(std::string("target_") + c.name + ".fits");
    {
      // The inner block ends the builder's life before the file is opened for reading below. Keep
      // that order in tests that build and then read.
      fx::FitsBuilder b(path);
      b.table("OI_TARGET", c.cols, 3).key("OI_REVN", 1);
      fill_target_rows(b, 3);
    }
    fx::OpenFile f(path);
    oi_target t{};
    int status = 0;
    EXPECT_EQ(read_oi_target(f.fptr, &t, &status), 0);
    expect_targets(t, 3);
    free_oi_target(&t);
  }
}

TEST(ReadOiTarget, RevisionTwoWarnsAndReadsEverything) {
  std::string path = fx::temp_path("target_rev2.fits");
  {
    fx::FitsBuilder b(path);
    b.table("OI_TARGET", fx::target_columns(), 2).key("OI_REVN", 2);
    fill_target_rows(b, 2);
  }
  fx::OpenFile f(path);
  oi_target t{};
  int status = 0;
  // The revision warning goes to standard output while failures go to standard error, so the
  // choice of capture matters. A warning is not a failure: status stays 0, the rows are read, and
  // the revision field keeps the 2 found in the file.
  CaptureStdout();
  read_oi_target(f.fptr, &t, &status);
  EXPECT_EQ(GetCapturedStdout(),
            "WARNING! Expecting value 1 for OI_REVN keyword in OI_TARGETS table. Got 2\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t.revision, 2);
  expect_targets(t, 2);
  free_oi_target(&t);
}

// Wide string columns are cut to the field; undefined strings read as "NULL".
TEST(ReadOiTarget, WideAndUndefinedStrings) {
  std::string path = fx::temp_path("target_strings.fits");
  auto cols = fx::with_tform(fx::with_tform(fx::target_columns(), "TARGET", "32A"), "VELTYP", "20A");
  {
    fx::FitsBuilder b(path);
    b.table("OI_TARGET", cols, 2).key("OI_REVN", 1);
    // The value fills its 32-character column. The reader keeps 16 characters of TARGET, giving
    // "A_VERY_LONG_TARG", and 8 of VELTYP, so "BARYCENTRIC_FRAME" becomes "BARYCENT". The
    // two-character SPECTYP shows that a short value passes unchanged.
    b.put_string("TARGET", 1, "A_VERY_LONG_TARGET_NAME_OF_32_CH");
    b.put_string("VELTYP", 1, "BARYCENTRIC_FRAME");
    b.put_string("SPECTYP", 1, "M5");
    b.put_undefined_string("TARGET", 2);
  }
  fx::OpenFile f(path);
  oi_target t{};
  int status = 0;
  read_oi_target(f.fptr, &t, &status);
  ASSERT_EQ(status, 0);
  EXPECT_STREQ(t.targ[0].target, "A_VERY_LONG_TARG");
  EXPECT_STREQ(t.targ[0].veltyp, "BARYCENT");
  EXPECT_STREQ(t.targ[0].spectyp, "M5");
  EXPECT_STREQ(t.targ[1].target, "NULL");
  free_oi_target(&t);
}

TEST(ReadOiTarget, NoRowsAndMissingTable) {
  std::string path = fx::temp_path("target_none.fits");
  {
    fx::FitsBuilder b(path);
    // SPECTYP is missing here, so a column lookup would fail; the status 0 expected below shows
    // that none took place.
    b.table("OI_TARGET", fx::without(fx::target_columns(), "SPECTYP"), 0).key("OI_REVN", 1);
    b.table("OI_ARRAY", fx::array_columns(), 0).array_keys("A");
  }
  fx::OpenFile f(path);
  oi_target t{};
  int status = 0;
  // A table without rows never looks its columns up.
  EXPECT_EQ(read_oi_target(f.fptr, &t, &status), 0);
  EXPECT_EQ(t.ntarget, 0);
  free_oi_target(&t);

  std::string empty = fx::temp_path("no_target.fits");
  { fx::FitsBuilder b(empty); b.table("OI_ARRAY", fx::array_columns(), 0).array_keys("A"); }
  fx::OpenFile g(empty);
  // The record starts with recognisable nonzero numbers instead of zeros. A reader that cleared or
  // filled it before finding the table would change the count of 5 that is checked after the
  // failure.
  oi_target untouched{7, 5, nullptr};
  status = 0;
  CaptureStderr();
  EXPECT_EQ(read_oi_target(g.fptr, &untouched, &status), BAD_HDU_NUM);
  std::string err = GetCapturedStderr();
  // Searching backwards from position 0 can match just at the start of the text, so this is a
  // "starts with" test. What follows the heading is left open here and is printed if the check
  // fails. The same idiom is used for the other error reports.
  EXPECT_EQ(err.rfind("CFITSIO error in read_oi_target:\n", 0), 0u) << err;
  EXPECT_EQ(untouched.ntarget, 5);

  // This flag is global and silences the report, not the status, which must still be BAD_HDU_NUM.
  // It has to go back to 0 before the test ends, or later tests that expect a report would capture
  // an empty string.
  oi_hush_errors = 1;
  status = 0;
  CaptureStderr();
  EXPECT_EQ(read_oi_target(g.fptr, &untouched, &status), BAD_HDU_NUM);
  EXPECT_EQ(GetCapturedStderr(), "");
  oi_hush_errors = 0;
}

// Every reader returns a failure it was given, touching and printing nothing.
TEST(ReadFits, StatusOnEntryIsReturnedUntouched) {
  std::string path = fx::temp_path("entry.fits");
  fx::write_sample(path);
  fx::OpenFile f(path);
  char name[] = "ARR";
  // The wrapper gives readers with different record types one signature, so a single loop can run
  // them. Each lambda makes its own zeroed record and drops it without releasing it, which suits a
  // reader that returns before it allocates.
  std::vector<std::pair<const char *, std::function<int(int *)>>> calls = {
      {"target", [&](int *s) { oi_target t{}; return read_oi_target(f.fptr, &t, s); }},
      {"array", [&](int *s) { oi_array a{}; return read_oi_array(f.fptr, name, &a, s); }},
      {"next array", [&](int *s) { oi_array a{}; return read_next_oi_array(f.fptr, &a, s); }},
      {"wave", [&](int *s) { oi_wavelength w{}; return read_oi_wavelength(f.fptr, name, &w, s); }},
      {"next wave", [&](int *s) { oi_wavelength w{}; return read_next_oi_wavelength(f.fptr, &w, s); }},
      {"vis", [&](int *s) { oi_vis v{}; return read_next_oi_vis(f.fptr, &v, s); }},
      {"vis2", [&](int *s) { oi_vis2 v{}; return read_next_oi_vis2(f.fptr, &v, s); }},
      {"t3", [&](int *s) { oi_t3 v{}; return read_next_oi_t3(f.fptr, &v, s); }},
  };
  for (auto &c : calls) {
    SCOPED_TRACE(c.first);
    // The current HDU is noted before the call and compared afterwards, because moving through the
    // file would be a side effect that neither the status nor the captured output reveals.
    int hdu = 0;
    fits_get_hdu_num(f.fptr, &hdu);
    int status = KEY_NO_EXIST;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(c.second(&status), KEY_NO_EXIST);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(status, KEY_NO_EXIST);
    int after = 0;
    fits_get_hdu_num(f.fptr, &after);
    EXPECT_EQ(after, hdu);
  }
}

TEST(ReadOiArray, ScanSkipsImagesAndSearchFindsByName) {
  std::string path = fx::temp_path("arrays.fits");
  {
    fx::FitsBuilder b(path);
    // The file holds FIRST, an image, a table whose extension name is in lower case, and SECOND.
    // The second scan call must land on SECOND, which shows that both the image and the "oi_array"
    // table are passed over: extension names are matched with case, while the column names of
    // SECOND are matched without it.
    b.table("OI_ARRAY", fx::array_columns(), 1).array_keys("FIRST");
    b.put_string("TEL_NAME", 1, "T1").put_int("STA_INDEX", 1, {4}).put("STAXYZ", 1, {1, 2, 3});
    b.image();
    b.table("oi_array", fx::array_columns(), 0).array_keys("LOWER");
    b.table("OI_ARRAY", fx::lower_case(fx::reversed(fx::array_columns())), 2).array_keys("SECOND", 2);
    b.put_string("tel_name", 2, "T9").put("diameter", 2, {8.2}).put("staxyz", 2, {-1, -2, -3});
    b.put_undefined_string("sta_name", 1);
  }
  fx::OpenFile f(path);
  int status = 0;
  oi_array a1{}, a2{}, a3{};
  // The three calls share the position of the open file, and each continues after the table the
  // last one read. The third finds nothing more and returns END_OF_FILE without a report, since
  // running out of tables is how a caller's loop ends.
  EXPECT_EQ(read_next_oi_array(f.fptr, &a1, &status), 0);
  CaptureStdout();
  EXPECT_EQ(read_next_oi_array(f.fptr, &a2, &status), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "WARNING! Expecting value 1 for OI_REVN keyword in OI_ARRAY table. Got 2\n");
  CaptureStderr();
  EXPECT_EQ(read_next_oi_array(f.fptr, &a3, &status), END_OF_FILE);
  EXPECT_EQ(GetCapturedStderr(), "");

  EXPECT_STREQ(a1.arrname, "FIRST");
  EXPECT_STREQ(a1.frame, "GEOCENTRIC");
  EXPECT_EQ(a1.arrayx, 1.0);
  EXPECT_EQ(a1.arrayz, 3.0);
  ASSERT_EQ(a1.nelement, 1);
  EXPECT_STREQ(a1.elem[0].tel_name, "T1");
  EXPECT_EQ(a1.elem[0].sta_index, 4);
  EXPECT_EQ(a1.elem[0].staxyz[2], 3.0);
  EXPECT_STREQ(a2.arrname, "SECOND");
  EXPECT_EQ(a2.revision, 2);
  ASSERT_EQ(a2.nelement, 2);
  EXPECT_STREQ(a2.elem[1].tel_name, "T9");
  EXPECT_STREQ(a2.elem[0].sta_name, "NULL");
  // 8.2 has no exact binary form, so the expected value must be the float literal; the double 8.2
  // would differ from the single-precision field.
  EXPECT_EQ(a2.elem[1].diameter, 8.2f);
  EXPECT_EQ(a2.elem[1].staxyz[1], -2.0);

  // By name, from the start of the file wherever the file stands.
  oi_array byName{};
  // The last scan left END_OF_FILE in status, and a reader given a failure returns it at once, so
  // it must be cleared before the search by name.
  status = 0;
  // LOWER does exist as an ARRNAME, but in the table whose extension name is in lower case, so the
  // search must not find it. The name "second" differs from SECOND just in case and must not match
  // either.
  char second[] = "SECOND", lower[] = "LOWER", none[] = "second";
  // The capture keeps the revision 2 warning of this table out of the test output; its text was
  // checked above, so it is discarded.
  CaptureStdout();
  EXPECT_EQ(read_oi_array(f.fptr, second, &byName, &status), 0);
  GetCapturedStdout();
  EXPECT_EQ(byName.nelement, 2);
  oi_array unread{};
  for (char *name : {lower, none}) {
    status = 0;
    CaptureStderr();
    EXPECT_EQ(read_oi_array(f.fptr, name, &unread, &status), BAD_HDU_NUM) << name;
    EXPECT_EQ(GetCapturedStderr().rfind("CFITSIO error in read_oi_array:\n", 0), 0u);
  }
  free_oi_array(&a1);
  free_oi_array(&a2);
  free_oi_array(&byName);
}

TEST(ReadOiWavelength, SearchPassesOverTableWithoutName) {
  std::string path = fx::temp_path("waves.fits");
  {
    fx::FitsBuilder b(path);
    // The first table has no INSNAME. A search by name treats that as no match and goes on to
    // SPEC, while the next-table scan, which must return the table it meets, fails on it with
    // KEY_NO_EXIST. The end of this test relies on that difference.
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).key("OI_REVN", 1).channels(2);
    b.table("OI_WAVELENGTH", fx::reversed(fx::lower_case(fx::wavelength_columns())), 3)
        .wavelength_keys("SPEC").channels(3);
    // NaN marks an undefined value in a floating-point FITS column. CFITSIO would replace it if
    // the reader supplied a substitute, so channel 3 must come back as NaN. The check uses isnan
    // because NaN never compares equal to itself.
    b.put("EFF_WAVE", 3, {NAN});
  }
  fx::OpenFile f(path);
  char spec[] = "SPEC", missing[] = "OTHER";
  oi_wavelength w{};
  int status = 0;
  EXPECT_EQ(read_oi_wavelength(f.fptr, spec, &w, &status), 0);
  ASSERT_EQ(w.nwave, 3);
  EXPECT_STREQ(w.insname, "SPEC");
  EXPECT_EQ(w.eff_wave[0], 1.6e-6f);
  EXPECT_EQ(w.eff_wave[1], static_cast<float>(1.7e-6));
  EXPECT_TRUE(std::isnan(w.eff_wave[2])); // no substitution
  EXPECT_EQ(w.eff_band[2], 1e-8f);
  free_oi_wavelength(&w);

  oi_hush_errors = 1;
  status = 0;
  CaptureStderr();
  EXPECT_EQ(read_oi_wavelength(f.fptr, missing, &w, &status), BAD_HDU_NUM);
  EXPECT_EQ(GetCapturedStderr(), "");
  oi_hush_errors = 0;

  // The next-table scan meets the nameless table first and fails on it.
  status = 0;
  // The scan runs forward from the current HDU, and the searches above have moved the file, so it
  // must return to the primary HDU to meet the nameless table first.
  fits_movabs_hdu(f.fptr, 1, nullptr, &status);
  CaptureStderr();
  // The arrays of w were released above. Zeroing it gives the reader a fresh record and leaves
  // nothing stale for the second release, which runs even though the read fails.
  w = oi_wavelength{};
  EXPECT_EQ(read_next_oi_wavelength(f.fptr, &w, &status), KEY_NO_EXIST);
  EXPECT_EQ(GetCapturedStderr().rfind("CFITSIO error in read_next_oi_wavelength:\n", 0), 0u);
  free_oi_wavelength(&w);
}

TEST(ReadFits, TableWithoutExtnameEndsTheScanWithItsStatus) {
  std::string path = fx::temp_path("noextname.fits");
  {
    fx::FitsBuilder b(path);
    // The scan has to read EXTNAME to judge a table, so a table without one stops it with
    // KEY_NO_EXIST. The good OI_VIS2 table behind it is not reached, and the failure is reported,
    // unlike the end of the file.
    b.table("", fx::vis2_columns(2), 0);
    b.table("OI_VIS2", fx::vis2_columns(2), 0).data_keys("I", "A");
  }
  fx::OpenFile f(path);
  oi_vis2 v{};
  int status = 0;
  CaptureStderr();
  EXPECT_EQ(read_next_oi_vis2(f.fptr, &v, &status), KEY_NO_EXIST);
  EXPECT_EQ(GetCapturedStderr().rfind("CFITSIO error in read_next_oi_vis2:\n", 0), 0u);
}

namespace {

// Values depend on row and channel so that a swapped index shows up. Row 2, channel index 2 gets
// amplitude 2.5 + 0.02 and phase -168; row 2 also gets time 7200, UCOORD 25 and stations 1 and 3.
// The amplitude sum is formed in the same order in the check, which keeps exact comparison valid.
void fill_vis_row(fx::FitsBuilder &b, long row, int nwave) {
  std::vector<double> amp, err, phi, phierr;
  for (int c = 0; c < nwave; c++) {
    amp.push_back(0.5 + row + 0.01 * c);
    err.push_back(0.05);
    phi.push_back(-170.0 + c);
    phierr.push_back(2.5);
  }
  b.put_int("TARGET_ID", row, {static_cast<int>(row)}).put("TIME", row, {3600.0 * row});
  b.put("MJD", row, {59000.25 + row}).put("INT_TIME", row, {0.5});
  b.put("VISAMP", row, amp).put("VISAMPERR", row, err).put("VISPHI", row, phi);
  b.put("VISPHIERR", row, phierr).put("UCOORD", row, {12.5 * row}).put("VCOORD", row, {-3.0});
  b.put_int("STA_INDEX", row, {1, static_cast<int>(row) + 1});
}

} // namespace

TEST(ReadOiVis, ValuesFlagsAndOptionalArrname) {
  std::string path = fx::temp_path("vis.fits");
  {
    fx::FitsBuilder b(path);
    // The null pointer leaves ARRNAME out of the header. That keyword is optional, so the read
    // succeeds and arrname comes back as an empty string, whereas a missing INSNAME is an error.
    b.table("OI_VIS", fx::lower_case(fx::reversed(fx::vis_columns(3))), 2).data_keys("INS", nullptr);
    fill_vis_row(b, 1, 3);
    fill_vis_row(b, 2, 3);
    b.put_flags("FLAG", 1, {1, 0, 1});
    b.put_flags("FLAG", 2, {0, 1, 0});
    // An undefined logical is neither T nor F.
    b.put_undefined_string("FLAG", 2);
  }
  fx::OpenFile f(path);
  oi_vis v{};
  int status = 0;
  ASSERT_EQ(read_next_oi_vis(f.fptr, &v, &status), 0);
  EXPECT_STREQ(v.arrname, "");
  EXPECT_STREQ(v.insname, "INS");
  EXPECT_STREQ(v.date_obs, "2026-03-04");
  ASSERT_EQ(v.numrec, 2);
  ASSERT_EQ(v.nwave, 3);
  const oi_vis_record &r = v.record[1];
  EXPECT_EQ(r.target_id, 2);
  EXPECT_EQ(r.time, 7200.0);
  EXPECT_EQ(r.mjd, 59002.25);
  EXPECT_EQ(r.visamp[2], 2.5 + 0.02);
  EXPECT_EQ(r.visphi[1], -169.0);
  EXPECT_EQ(r.visphierr[0], 2.5);
  EXPECT_EQ(r.ucoord, 25.0);
  EXPECT_EQ(r.sta_index[1], 3);
  EXPECT_EQ(v.record[0].flag[0], 1);
  EXPECT_EQ(v.record[0].flag[1], 0);
  EXPECT_EQ(v.record[0].flag[2], 1);
  EXPECT_EQ(r.flag[0], 0);
  EXPECT_EQ(r.flag[1], 0);
  status = 0;
  CaptureStderr();
  oi_vis none{};
  EXPECT_EQ(read_next_oi_vis(f.fptr, &none, &status), END_OF_FILE);
  EXPECT_EQ(GetCapturedStderr(), "");
  free_oi_vis(&v);
}

TEST(ReadDataTables, NoRowsAndRevisionTwo) {
  std::string path = fx::temp_path("empty_data.fits");
  {
    fx::FitsBuilder b(path);
    // The table has one column and no rows. The channel count still comes back as 7, taken from
    // the repeat count of "7D", and the absent columns cause no failure because there are no rows
    // to read from them.
    b.table("OI_VIS2", {{"VIS2DATA", "7D", ""}}, 0).data_keys("I", "A", 2);
    b.table("OI_T3", fx::t3_columns(4), 0).data_keys("I", "A");
  }
  fx::OpenFile f(path);
  oi_vis2 v2{};
  oi_t3 t3{};
  int status = 0;
  CaptureStdout();
  EXPECT_EQ(read_next_oi_vis2(f.fptr, &v2, &status), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "WARNING! Expecting value 1 for OI_REVN keyword in OI_VIS2 table. Got 2\n");
  EXPECT_EQ(v2.numrec, 0);
  EXPECT_EQ(v2.nwave, 7);
  EXPECT_EQ(v2.revision, 2);
  EXPECT_EQ(read_next_oi_t3(f.fptr, &t3, &status), 0);
  EXPECT_EQ(t3.nwave, 4);
  EXPECT_EQ(t3.numrec, 0);
  free_oi_vis2(&v2);
  free_oi_t3(&t3);
}

// Failures of the data readers: status, report, and a record that the
// release function can still take.
TEST(ReadDataTables, RefusedAndFailedTables) {
  struct Case {
    const char *name;
    std::vector<fx::Col> cols;
    bool withInsname;
    int status;
  };
  std::vector<Case> cases = {
      {"missing VIS2ERR", fx::without(fx::vis2_columns(3), "VIS2ERR"), true, COL_NOT_FOUND},
      {"missing first data column", fx::without(fx::vis2_columns(3), "VIS2DATA"), true,
       COL_NOT_FOUND},
      {"missing INSNAME", fx::vis2_columns(3), false, KEY_NO_EXIST},
      {"short error column", fx::with_tform(fx::vis2_columns(3), "VIS2ERR", "2D"), true, BAD_TFORM},
      {"long flag column", fx::with_tform(fx::vis2_columns(3), "FLAG", "4L"), true, BAD_TFORM},
      {"short STA_INDEX", fx::with_tform(fx::vis2_columns(3), "STA_INDEX", "1I"), true, BAD_TFORM},
      {"variable-length data", fx::with_tform(fx::vis2_columns(3), "VIS2DATA", "PD(3)"), true,
       BAD_TFORM},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fx::temp_path("bad_vis2.fits");
    {
      fx::FitsBuilder b(path);
      b.table("OI_VIS2", c.cols, 3).key("OI_REVN", 1).key("DATE-OBS", "2026-01-01");
      if (c.withInsname) b.key("INSNAME", "I");
    }
    fx::OpenFile f(path);
    // Zeroing matters here: when the reader fails early, the loop over numrec and the release
    // below still run on this record, and they need a zero count and null pointers rather than
    // stack contents.
    oi_vis2 v{};
    int status = 0;
    CaptureStderr();
    EXPECT_EQ(read_next_oi_vis2(f.fptr, &v, &status), c.status);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("CFITSIO error in read_next_oi_vis2:\n", 0), 0u) << err;
    // Either no rows, or every row owns its arrays.
    for (long i = 0; i < v.numrec; i++) {
      EXPECT_NE(v.record[i].vis2data, nullptr);
      EXPECT_NE(v.record[i].flag, nullptr);
    }
    free_oi_vis2(&v);
  }
}

TEST(ReadOiArray, ShortStaxyzIsRefused) {
  std::string path = fx::temp_path("short_staxyz.fits");
  {
    fx::FitsBuilder b(path);
    // A station position needs three coordinates and this column holds two. The read must fail as
    // a whole, and its report must name the column.
    b.table("OI_ARRAY", fx::with_tform(fx::array_columns(), "STAXYZ", "2D"), 2).array_keys("A");
  }
  fx::OpenFile f(path);
  oi_array a{};
  int status = 0;
  CaptureStderr();
  EXPECT_EQ(read_next_oi_array(f.fptr, &a, &status), BAD_TFORM);
  EXPECT_NE(GetCapturedStderr().find("STAXYZ"), std::string::npos);
  free_oi_array(&a);
}

// A null name is a failure with its report (never a crash inside CFITSIO),
// and the lookups find nothing under it.
TEST(ReadOiFits, NullNames) {
  oi_fits oi, pattern;
  // Both records get the same byte pattern, so comparing them byte for byte afterwards detects a
  // write to a field or even to padding. Until a read succeeds, oi holds meaningless pointers and
  // must not be released.
  std::memset(&oi, 0x5a, sizeof oi);
  std::memset(&pattern, 0x5a, sizeof pattern);
  int status = 0;
  CaptureStderr();
  EXPECT_EQ(read_oi_fits(nullptr, &oi, &status), FILE_NOT_OPENED);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("CFITSIO error in read_oi_fits:\n", 0), 0u) << err;
  EXPECT_NE(err.find("no file name"), std::string::npos) << err;
  EXPECT_EQ(std::memcmp(&oi, &pattern, sizeof oi), 0) << "the dataset was touched";

  std::string path = fx::temp_path("null_names.fits");
  fx::write_sample(path);
  status = 0;
  // The record still holds the byte pattern, so this also requires read_oi_fits to set up the
  // whole dataset itself. Status was cleared first because the earlier failure would otherwise be
  // returned unchanged.
  ASSERT_EQ(read_oi_fits(path.c_str(), &oi, &status), 0);
  // Finding "ARR" first proves that the tables are there, so the null results below come from the
  // null name and not from an empty dataset.
  ASSERT_NE(oi_fits_lookup_array(&oi, "ARR"), nullptr);
  EXPECT_EQ(oi_fits_lookup_array(&oi, nullptr), nullptr);
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, nullptr), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(&oi, nullptr, 1), nullptr);
  free_oi_fits(&oi);
}
