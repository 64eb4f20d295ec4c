// The dataset: container, lookups, summary, copies, whole-file I/O.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "free_fits.h"
#include "oifile.h"
#include "tables.hh"
#include "write_fits.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Compares two tables of one kind value by value, walking their layout.
void expect_same_table(const quorvel::TableDesc &d, const void *a, const void *b) {
  using namespace quorvel;
  // Every failure below carries the table's extension name, since the same code serves all kinds
  // of table.
  SCOPED_TRACE(d.extname);
  const char *ta = static_cast<const char *>(a), *tb = static_cast<const char *>(b);
  for (int k = 0; k < d.nkeys; k++) {
    const KeywordDesc &key = d.keys[k];
    // EXTVER numbers a table within a file and is not part of its values, so two equal tables may
    // differ in it.
    if (key.role == KeyRole::Extver) continue;
    // Keywords that are not text are read as doubles below, so a keyword of any other numeric type
    // would need its own branch here.
    if (key.datatype == TSTRING)
      EXPECT_STREQ(ta + key.offset, tb + key.offset) << key.name;
    else
      EXPECT_EQ(*reinterpret_cast<const double *>(ta + key.offset),
                *reinterpret_cast<const double *>(tb + key.offset))
          << key.name;
  }
  long n = table_count(d, ta);
  // The counts must agree before the rows are walked, because n bounds the reads in both tables.
  // ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(n, table_count(d, tb));
  // A negative firstDataCol marks a kind without per-channel columns. Its nwave stays 0 and is not
  // used for a size.
  int nwave = d.firstDataCol >= 0 ? table_nwave(d, ta) : 0;
  if (d.firstDataCol >= 0) {
    ASSERT_EQ(nwave, table_nwave(d, tb));
  }
  for (int c = 0; c < d.ncols; c++) {
    const ColumnDesc &col = d.cols[c];
    std::size_t vs = value_size(col.datatype);
    for (long r = 0; r < n; r++) {
      const char *pa, *pb;
      std::size_t bytes;
      // A rowSize of 0 means the table is stored by column: the field at col.offset points to an
      // array of n values. With 4-byte values, row 2 starts 8 bytes into that array.
      if (d.rowSize == 0) {
        pa = field_ptr(ta, col.offset) + r * vs;
        pb = field_ptr(tb, col.offset) + r * vs;
        bytes = vs;
      } else {
        // Otherwise rowsOffset locates a pointer to an array of row structures, and col.offset
        // counts from the start of one row.
        const char *ra = field_ptr(ta, d.rowsOffset) + r * d.rowSize;
        const char *rb = field_ptr(tb, d.rowsOffset) + r * d.rowSize;
        // Text is compared up to its terminator only; whatever bytes follow it in the field may
        // differ.
        if (col.datatype == TSTRING) {
          EXPECT_STREQ(ra + col.offset, rb + col.offset) << col.ttype << " row " << r;
          continue;
        }
        // A RowArray column keeps a pointer in the row to nwave values held elsewhere, so the
        // pointer is followed. Other columns lie inside the row and hold col.count values.
        bool arr = col.place == Place::RowArray;
        pa = arr ? field_ptr(ra, col.offset) : ra + col.offset;
        pb = arr ? field_ptr(rb, col.offset) : rb + col.offset;
        bytes = (arr ? nwave : col.count) * vs;
      }
      // Comparing bytes lets a NaN match a NaN of the same bits, which == would not. It also tells
      // -0.0 from 0.0.
      EXPECT_EQ(memcmp(pa, pb, bytes), 0) << col.ttype << " row " << r;
    }
  }
}

// Compares the counters, the targets and then each list pair by position, so the same tables in
// another order count as different. The lookup hashes are not compared; tests that need them query
// them directly.
void expect_same_dataset(const oi_fits &a, const oi_fits &b) {
  using namespace quorvel;
  EXPECT_EQ(a.numArray, b.numArray);
  EXPECT_EQ(a.numWavelength, b.numWavelength);
  EXPECT_EQ(a.numVis, b.numVis);
  EXPECT_EQ(a.numVis2, b.numVis2);
  EXPECT_EQ(a.numT3, b.numT3);
  expect_same_table(targetDesc, &a.targets, &b.targets);
  struct List {
    const TableDesc &d;
    GList *la, *lb;
  } lists[] = {{arrayDesc, a.arrayList, b.arrayList},
               {wavelengthDesc, a.wavelengthList, b.wavelengthList},
               {visDesc, a.visList, b.visList},
               {vis2Desc, a.vis2List, b.vis2List},
               {t3Desc, a.t3List, b.t3List}};
  for (auto &l : lists) {
    // The walk below tests only x for the end of the list, so equal lengths are what keeps y from
    // running out first.
    ASSERT_EQ(g_list_length(l.la), g_list_length(l.lb)) << l.d.extname;
    for (GList *x = l.la, *y = l.lb; x; x = x->next, y = y->next)
      expect_same_table(l.d, x->data, y->data);
  }
}

} // namespace

TEST(Container, InitialisedDatasetIsEmptyAndReleasable) {
  oi_fits oi;
  // With every byte set beforehand, a field that init_oi_fits left alone would show up as garbage
  // instead of passing by luck as zero.
  memset(&oi, 0xab, sizeof oi); // whatever the caller's record held
  init_oi_fits(&oi);
  EXPECT_EQ(oi.numArray + oi.numWavelength + oi.numVis + oi.numVis2 + oi.numT3, 0);
  EXPECT_EQ(oi.arrayList, nullptr);
  EXPECT_EQ(oi.t3List, nullptr);
  EXPECT_EQ(oi.targets.ntarget, 0);
  EXPECT_EQ(oi.targets.targ, nullptr);
  EXPECT_EQ(g_hash_table_size(oi.arrayHash), 0u);
  EXPECT_EQ(oi_fits_lookup_array(&oi, "ARR"), nullptr);
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, ""), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(&oi, "ARR", 1), nullptr);
  EXPECT_EQ(oi_fits_lookup_target(&oi, 1), nullptr);
  free_oi_fits(&oi);
}

// Entries are put into the hashes by hand here, because the lookups by name go through the hashes
// and building a dataset does not fill them.
TEST(Container, LookupsTakeTheFirstMatch) {
  oi_fits oi;
  fx::build_dataset(&oi);
  oi_array *a = static_cast<oi_array *>(oi.arrayList->data);
  a->elem[2].sta_index = 2; // shares station 2 with elem[1]
  // Both targets now carry id 1, so the search must stop at targ[0], and id 2 no longer belongs to
  // any target.
  oi.targets.targ[1].target_id = 1;
  // The key points into the table itself and the table is also held by arrayList. The hash
  // therefore owns neither key nor value, and the table has to outlive the entry.
  g_hash_table_insert(oi.arrayHash, a->arrname, a);
  // A key with a null value stands for a name known to be missing; looking it up gives null, the
  // same as an unknown name.
  g_hash_table_insert(oi.wavelengthHash, const_cast<char *>("GONE"), nullptr);
  EXPECT_EQ(oi_fits_lookup_element(&oi, "ARR", 2), &a->elem[1]);
  EXPECT_EQ(oi_fits_lookup_element(&oi, "ARR", 9), nullptr);
  // Names are matched with regard to case, here for elements and below for arrays.
  EXPECT_EQ(oi_fits_lookup_element(&oi, "arr", 1), nullptr);
  EXPECT_EQ(oi_fits_lookup_target(&oi, 1), &oi.targets.targ[0]);
  EXPECT_EQ(oi_fits_lookup_target(&oi, 2), nullptr);
  EXPECT_EQ(oi_fits_lookup_array(&oi, "arr"), nullptr);
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, "GONE"), nullptr);
  // The list alone is not searched.
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, "INS_A"), nullptr);
  free_oi_fits(&oi);
}

TEST(Summary, EmptyDatasetAndChannelLessTable) {
  oi_fits oi;
  init_oi_fits(&oi);
  EXPECT_STREQ(format_oi_fits_summary(&oi),
               "OIFITS data:\n  0 OI_ARRAY tables:\n  0 OI_WAVELENGTH tables:\n"
               "  0 OI_VIS tables:\n  0 OI_VIS2 tables:\n  0 OI_T3 tables:\n");
  // The table comes from calloc because free_oi_fits releases it later. The zeroed memory also
  // gives nwave 0 and no channel arrays.
  oi_wavelength *w = static_cast<oi_wavelength *>(calloc(1, sizeof(oi_wavelength)));
  strcpy(w->insname, "NONE");
  oi.wavelengthList = g_list_append(nullptr, w);
  oi.numWavelength = 1;
  char expected[200];
  // With no channels, the minimum and maximum keep their starting values of 1e11 and 0 metres, and
  // these are what gets printed in nanometres.
  snprintf(expected, sizeof expected, "    INSNAME='NONE'  0 channels  %7.1f-%7.1fnm\n",
           static_cast<double>(1.0e11f) * 1e9, 0.0);
  EXPECT_NE(std::string(format_oi_fits_summary(&oi)).find(expected), std::string::npos);
  // Pins the number itself, since the line above would follow any change in the starting value.
  // The float nearest 1e11 is 99999997952, and times 1e9 that gives the digits here.
  EXPECT_NE(std::string(expected).find("99999997952000000000.0-    0.0nm"), std::string::npos);
  free_oi_fits(&oi);
}

TEST(Summary, TextOfADataset) {
  oi_fits oi;
  fx::Shape s;
  s.numrec = 1200;
  fx::build_dataset(&oi, s);
  oi_wavelength *w = static_cast<oi_wavelength *>(oi.wavelengthList->data);
  // The channels are out of order on purpose: the range printed must be the smallest and largest
  // value, 1600.0 to 2200.0, not the first and last. A NaN fails every ordered comparison, so it
  // can become neither.
  w->eff_wave[0] = 2.2e-6f;
  w->eff_wave[1] = NAN; // never taken
  w->eff_wave[2] = 1.6e-6f;
  strcpy(static_cast<oi_t3 *>(oi.t3List->data)->arrname, "");
  // The list still holds one OI_VIS2 table, so the expected text says 7 in the header but has a
  // single entry beneath it: entries come from the list, not from the counter.
  oi.numVis2 = 7; // the header lines show the counters
  const char *expected =
      "OIFITS data:\n"
      "  1 OI_ARRAY tables:\n"
      "    ARRNAME='ARR'  3 elements\n"
      "  1 OI_WAVELENGTH tables:\n"
      "    INSNAME='INS_A'  3 channels   1600.0- 2200.0nm\n"
      "  1 OI_VIS tables:\n"
      "    INSNAME='INS_A'  ARRNAME='ARR'  DATE_OBS=2026-03-04\n"
      "      1200 records x   3 wavebands\n"
      "  7 OI_VIS2 tables:\n"
      "    INSNAME='INS_A'  ARRNAME='ARR'  DATE_OBS=2026-03-04\n"
      "      1200 records x   3 wavebands\n"
      "  1 OI_T3 tables:\n"
      "    INSNAME='INS_A'  ARRNAME=''  DATE_OBS=2026-03-04\n"
      "      1200 records x   3 wavebands\n";
  EXPECT_STREQ(format_oi_fits_summary(&oi), expected);
  CaptureStdout();
  print_oi_fits_summary(&oi);
  EXPECT_EQ(GetCapturedStdout(), expected);
  free_oi_fits(&oi);
}

TEST(Copies, ShareNothingWithTheirSource) {
  oi_fits oi;
  fx::build_dataset(&oi);
  oi_fits copy;
  // Needed although the lists are filled by hand below, because free_oi_fits at the end expects an
  // initialised dataset.
  init_oi_fits(&copy);
  oi_target *t = dup_oi_target(&oi.targets);
  // The structure is copied by value, so copy.targets takes over the targ array. Only the outer
  // shell may then be freed; calling a full release on t would leave copy.targets.targ dangling.
  copy.targets = *t;
  free(t);
  copy.arrayList = g_list_append(nullptr, dup_oi_array(static_cast<oi_array *>(oi.arrayList->data)));
  copy.wavelengthList = g_list_append(
      nullptr, dup_oi_wavelength(static_cast<oi_wavelength *>(oi.wavelengthList->data)));
  copy.visList = g_list_append(nullptr, dup_oi_vis(static_cast<oi_vis *>(oi.visList->data)));
  copy.vis2List = g_list_append(nullptr, dup_oi_vis2(static_cast<oi_vis2 *>(oi.vis2List->data)));
  copy.t3List = g_list_append(nullptr, dup_oi_t3(static_cast<oi_t3 *>(oi.t3List->data)));
  // The lists were filled directly, which leaves the counters at 0, and expect_same_dataset
  // compares them.
  copy.numArray = copy.numWavelength = copy.numVis = copy.numVis2 = copy.numT3 = 1;
  expect_same_dataset(oi, copy);
  oi_vis *vc = static_cast<oi_vis *>(copy.visList->data);
  oi_vis *vi = static_cast<oi_vis *>(oi.visList->data);
  EXPECT_NE(vc->record, vi->record);
  EXPECT_NE(vc->record[0].visamp, vi->record[0].visamp);
  // A write through the copy must not appear in the source, which would happen if the two shared
  // the per-channel arrays.
  vc->record[0].visamp[0] = -1.0;
  EXPECT_NE(vi->record[0].visamp[0], -1.0);

  // The copy outlives its source.
  oi_fits again;
  // A second dataset from the same builder serves as the reference once oi has been freed.
  fx::build_dataset(&again);
  free_oi_fits(&oi);
  // Undoes the -1.0 written above so that the copy matches the reference again.
  vc->record[0].visamp[0] = static_cast<oi_vis *>(again.visList->data)->record[0].visamp[0];
  expect_same_dataset(again, copy);
  free_oi_fits(&again);
  free_oi_fits(&copy);
}

TEST(Copies, EmptyTables) {
  oi_vis v{};
  v.nwave = 4;
  // malloc(0) may return null or a unique pointer. Either is valid for free, and the duplicate has
  // to cope with both.
  v.record = static_cast<oi_vis_record *>(malloc(0));
  oi_vis *c = dup_oi_vis(&v);
  EXPECT_EQ(c->numrec, 0);
  EXPECT_EQ(c->nwave, 4);
  // free_oi_vis releases what the table holds but not the structure, so the structure is freed
  // separately.
  free_oi_vis(c);
  free(c);
  free(v.record);
  oi_wavelength w{};
  oi_wavelength *cw = dup_oi_wavelength(&w);
  EXPECT_EQ(cw->nwave, 0);
  free_oi_wavelength(cw);
  free(cw);
}

TEST(WholeFile, RoundTripKeepsEveryValue) {
  oi_fits oi;
  fx::Shape s;
  s.numrec = 500;
  s.nwave = 11;
  fx::build_dataset(&oi, s);
  // 2000.5 is exact in a float, so it must come back equal, while a path through an integer would
  // lose the half.
  oi.targets.targ[0].equinox = 2000.5f;
  std::string path = fx::temp_path("roundtrip.fits");
  int status = 0;
  ASSERT_EQ(write_oi_fits(path.c_str(), oi, &status), 0);
  oi_fits back;
  ASSERT_EQ(read_oi_fits(path.c_str(), &back, &status), 0);
  expect_same_dataset(oi, back);
  EXPECT_EQ(oi_fits_lookup_array(&back, "ARR"), back.arrayList->data);
  EXPECT_EQ(oi_fits_lookup_wavelength(&back, "INS_A"), back.wavelengthList->data);
  // Finding an element needs the array hash first, so this also shows that reading has filled it.
  EXPECT_EQ(oi_fits_lookup_element(&back, "ARR", 3)->staxyz[0], 20.0);
  // A second generation is the same again.
  std::string second = fx::temp_path("roundtrip2.fits");
  ASSERT_EQ(write_oi_fits(second.c_str(), back, &status), 0);
  // Equal bytes mean that nothing was lost on reading and that the writer adds nothing that varies
  // between runs. EXPECT_TRUE keeps a failure from printing both files.
  EXPECT_TRUE(fx::file_bytes(path) == fx::file_bytes(second));
  free_oi_fits(&oi);
  free_oi_fits(&back);
}

// Data tables come before the tables they refer to, so names can only be resolved when the whole
// file is taken into account, not in a single forward pass.
TEST(WholeFile, TablesInAnyOrderAndIndexes) {
  std::string path = fx::temp_path("order.fits");
  {
    fx::FitsBuilder b(path);
    b.table("OI_VIS", fx::vis_columns(2), 0).data_keys("INS", "ARR");
    b.table("OI_T3", fx::t3_columns(2), 0).data_keys("INS", "LOST");
    b.table("OI_VIS", fx::vis_columns(2), 0).data_keys("", "LOST");
    // This table is built without an array name, which is different from naming one that is
    // missing: it must cause no warning and leave no entry in the array hash.
    b.table("OI_VIS", fx::vis_columns(2), 0).data_keys("INS", nullptr);
    b.table("OI_ARRAY", fx::array_columns(), 0).array_keys("ARR");
    b.image();
    b.table("OI_TARGET", fx::target_columns(), 0).key("OI_REVN", 1);
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS").channels(2);
    b.table("OI_ARRAY", fx::array_columns(), 0).array_keys("ARR");
  }
  oi_fits oi;
  int status = 0;
  std::vector<std::string> warnings;
  {
    fx::LogCatcher log;
    ASSERT_EQ(read_oi_fits(path.c_str(), &oi, &status), 0);
    warnings = log.messages;
  }
  EXPECT_EQ(oi.numArray, 2);
  EXPECT_EQ(oi.numWavelength, 1);
  EXPECT_EQ(oi.numVis, 3);
  EXPECT_EQ(oi.numVis2, 0);
  EXPECT_EQ(oi.numT3, 1);
  // One warning per data table naming a missing table, in stage order.
  std::vector<std::string> expected = {"Missing OI_ARRAY with ARRNAME=LOST",
                                       "Missing OI_WAVELENGTH with INSNAME=",
                                       "Missing OI_ARRAY with ARRNAME=LOST"};
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(oi_fits_lookup_array(&oi, "ARR"), oi.arrayList->data); // the first of two
  EXPECT_EQ(oi_fits_lookup_array(&oi, "LOST"), nullptr);
  // The missing name stays in the hash with a null value, so contains is true while the lookup
  // above gives null.
  EXPECT_TRUE(g_hash_table_contains(oi.arrayHash, "LOST"));
  EXPECT_FALSE(g_hash_table_contains(oi.arrayHash, ""));
  // An empty INSNAME is still a name that was given, so it is searched for and recorded, unlike
  // the absent ARRNAME.
  EXPECT_TRUE(g_hash_table_contains(oi.wavelengthHash, ""));
  EXPECT_EQ(oi_fits_lookup_wavelength(&oi, "INS"), oi.wavelengthList->data);
  // Keys are name fields of the first data table that named them.
  gpointer key = nullptr, value = nullptr;
  ASSERT_TRUE(g_hash_table_lookup_extended(oi.arrayHash, "ARR", &key, &value));
  // The hash borrows its key from the data table, so freeing that table while the hash is in use
  // would leave the key dangling.
  EXPECT_EQ(key, static_cast<oi_vis *>(oi.visList->data)->arrname);
  free_oi_fits(&oi);
}

TEST(WholeFile, FailuresReportTwiceAndLeaveAReleasableDataset) {
  std::string noTarget = fx::temp_path("no_target_whole.fits");
  {
    fx::FitsBuilder b(noTarget);
    b.table("OI_ARRAY", fx::array_columns(), 0).array_keys("ARR");
  }
  oi_fits oi;
  int status = 0;
  CaptureStderr();
  EXPECT_EQ(read_oi_fits(noTarget.c_str(), &oi, &status), BAD_HDU_NUM);
  std::string err = GetCapturedStderr();
  // The inner reader reports first and the whole-file reader adds its own message. Position 0 for
  // the first fixes the order of the two.
  std::size_t first = err.find("CFITSIO error in read_oi_target:\n");
  std::size_t second = err.find("CFITSIO error in read_oi_fits:\n");
  EXPECT_EQ(first, 0u) << err;
  EXPECT_NE(second, std::string::npos) << err;
  free_oi_fits(&oi);

  // A damaged data table stops the read; what came before is kept.
  std::string damaged = fx::temp_path("damaged_whole.fits");
  {
    fx::FitsBuilder b(damaged);
    b.table("OI_TARGET", fx::target_columns(), 1).key("OI_REVN", 1);
    b.table("OI_WAVELENGTH", fx::wavelength_columns(), 2).wavelength_keys("INS").channels(2);
    b.table("OI_VIS2", fx::vis2_columns(2), 2).data_keys("INS", nullptr);
    // The OI_VIS2 table before this one is complete, so exactly one must be counted. The OI_T3
    // after it is sound, yet must not be read.
    b.table("OI_VIS2", fx::without(fx::vis2_columns(2), "FLAG"), 2).data_keys("INS", nullptr);
    b.table("OI_T3", fx::t3_columns(2), 2).data_keys("INS", nullptr);
  }
  status = 0;
  oi_hush_errors = 1;
  CaptureStderr();
  EXPECT_EQ(read_oi_fits(damaged.c_str(), &oi, &status), COL_NOT_FOUND);
  EXPECT_EQ(GetCapturedStderr(), "");
  // The switch is global, so it is put back at once; otherwise later tests that capture messages
  // would see nothing.
  oi_hush_errors = 0;
  EXPECT_EQ(oi.numVis2, 1);
  EXPECT_EQ(g_list_length(oi.vis2List), 1u);
  EXPECT_EQ(oi.t3List, nullptr);
  free_oi_fits(&oi);

  // CFITSIO routines do nothing when handed a non-zero status, so the error from the previous read
  // has to be cleared.
  status = 0;
  CaptureStderr();
  EXPECT_NE(read_oi_fits(fx::temp_path("absent.fits").c_str(), &oi, &status), 0);
  err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("CFITSIO error in read_oi_fits:\n", 0), 0u) << err;
}

TEST(WholeFile, WritingOrderExtverAndExistingFiles) {
  oi_fits oi;
  init_oi_fits(&oi);
  std::string path = fx::temp_path("empty_lists.fits");
  int status = 0;
  ASSERT_EQ(write_oi_fits(path.c_str(), oi, &status), 0);
  fitsfile *fptr;
  int nhdu = 0;
  char extname[FLEN_VALUE];
  fits_open_file(&fptr, path.c_str(), READONLY, &status);
  fits_get_num_hdus(fptr, &nhdu, &status);
  // The empty primary HDU and OI_TARGET: the target table is written even with no targets, while
  // empty lists add nothing.
  EXPECT_EQ(nhdu, 2);
  fits_movabs_hdu(fptr, 2, nullptr, &status);
  fits_read_key(fptr, TSTRING, "EXTNAME", extname, nullptr, &status);
  EXPECT_STREQ(extname, "OI_TARGET");
  fits_close_file(fptr, &status);

  // Writing onto an existing name fails at creation, with one report.
  CaptureStderr();
  // CFITSIO does not overwrite an existing file unless the name starts with an exclamation mark.
  // The failure leaves status non-zero, hence the reset before the next write.
  EXPECT_NE(write_oi_fits(path.c_str(), oi, &status), 0);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("CFITSIO error in write_oi_fits:\n", 0), 0u);
  // Starting at 5 skips the message found at 0, so any match would be a second report.
  EXPECT_EQ(err.find("CFITSIO error in", 5), std::string::npos) << err;
  free_oi_fits(&oi);

  fx::build_dataset(&oi);
  // numVis is not raised, yet two OI_VIS tables are expected in the file: the writer follows the
  // list.
  oi.visList = g_list_append(oi.visList, dup_oi_vis(static_cast<oi_vis *>(oi.visList->data)));
  std::string two = fx::temp_path("two_vis.fits");
  status = 0;
  ASSERT_EQ(write_oi_fits(two.c_str(), oi, &status), 0);
  fits_open_file(&fptr, two.c_str(), READONLY, &status);
  fits_get_num_hdus(fptr, &nhdu, &status);
  // Primary, target, array, wavelength, two OI_VIS, OI_VIS2 and OI_T3 make 8.
  ASSERT_EQ(nhdu, 8);
  const char *names[] = {"OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH", "OI_VIS", "OI_VIS", "OI_VIS2", "OI_T3"};
  // EXTVER counts within one kind of table, so the second OI_VIS has 2 and OI_VIS2 starts at 1
  // again. The 0 marks OI_TARGET, whose EXTVER is not checked.
  const int extvers[] = {0, 1, 1, 1, 2, 1, 1};
  // HDU numbers start at 1 and the primary is skipped, so HDU h matches entry h - 2.
  for (int h = 2; h <= 8; h++) {
    int extver = 0;
    fits_movabs_hdu(fptr, h, nullptr, &status);
    fits_read_key(fptr, TSTRING, "EXTNAME", extname, nullptr, &status);
    EXPECT_STREQ(extname, names[h - 2]);
    if (extvers[h - 2]) {
      fits_read_key(fptr, TINT, "EXTVER", &extver, nullptr, &status);
      EXPECT_EQ(extver, extvers[h - 2]) << h;
    }
  }
  // CFITSIO keeps the first error in status, so this one check covers all the calls since the
  // reset.
  EXPECT_EQ(status, 0);
  fits_close_file(fptr, &status);
  free_oi_fits(&oi);
}
