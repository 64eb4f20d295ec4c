// The filter: its record and text, dataset filtering, record filtering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "fixtures.h"
#include "free_fits.h"
#include "oifile.h"
#include "quorvel.h"
#include "tables.hh"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Compares false with everything, itself included, so the tests detect it in results with
// std::isnan and not with EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A dataset released when the test ends.
struct Dataset {
  oi_fits oi;
  // The struct owns what build_dataset allocates and its destructor frees it, so a Dataset is used
  // in place: a copy would hold the same pointers and free them a second time.
  Dataset() { fx::build_dataset(&oi); }
  explicit Dataset(const fx::Shape &s) { fx::build_dataset(&oi, s); }
  ~Dataset() { free_oi_fits(&oi); }
};

// The output of one filtering pass, released when the test ends.
struct Filtered {
  oi_fits oi;
  // The member is passed on without being set here, so apply_oi_filter has to fill the whole
  // output, empty lists included, before the destructor frees it.
  Filtered(const oi_fits &in, const oi_filter_spec &f) { apply_oi_filter(&in, &f, &oi); }
  ~Filtered() { free_oi_fits(&oi); }
};

// Tests start from the init_oi_filter values and then change only the fields under test, so the
// other criteria accept the plain records.
oi_filter_spec default_filter() {
  oi_filter_spec f;
  init_oi_filter(&f);
  return f;
}

// g_list_nth_data gives NULL past the end of the list, so a test that cannot count on the table
// being there asserts that the result is not null before using it.
template <typename T>
T *nth(GList *list, int n) {
  return static_cast<T *>(g_list_nth_data(list, n));
}

// Allocated with malloc because these arrays belong to C tables, which In gives to release_table
// and free, not to delete.
DATA *values(int nwave, double v) {
  DATA *d = static_cast<DATA *>(malloc(nwave * sizeof(DATA)));
  for (int c = 0; c < nwave; c++) d[c] = v;
  return d;
}

// calloc clears the array, so every channel starts unflagged. It reserves one byte per channel and
// so relies on BOOL being one byte wide.
BOOL *no_flags(int nwave) { return static_cast<BOOL *>(calloc(nwave, 1)); }

// One overload per record type, chosen by make_table from the type of the record. Here the
// amplitude ratio is 1.0 / 0.1 = 10, the phase ratio depends on visphierr and not on visphi, and u
// = 3, v = 4 give a baseline of exactly 5.
void fill_channels(oi_vis_record &R, int nwave) {
  R.visamp = values(nwave, 1.0);
  R.visamperr = values(nwave, 0.1);
  R.visphi = values(nwave, 20.0);
  R.visphierr = values(nwave, 1.0);
  R.ucoord = 3.0;
  R.vcoord = 4.0;
}

void fill_channels(oi_vis2_record &R, int nwave) {
  R.vis2data = values(nwave, 1.0);
  R.vis2err = values(nwave, 0.1);
  R.ucoord = 3.0;
  R.vcoord = 4.0;
}

// The third side of the triangle is the sum of the first two: (3 + 3, 4 + 4) = (6, 8), a length of
// 10. The third station index is set here because make_table fills only the two that all three
// record types have.
void fill_channels(oi_t3_record &R, int nwave) {
  R.t3amp = values(nwave, 1.0);
  R.t3amperr = values(nwave, 0.1);
  R.t3phi = values(nwave, 20.0);
  R.t3phierr = values(nwave, 1.0);
  R.u1coord = R.u2coord = 3.0;
  R.v1coord = R.v2coord = 4.0;
  R.sta_index[2] = 3;
}

// A table of plain records: every ratio 10 (phase ratio 57.3), nothing
// flagged, baselines of 5 m (T3: 5, 5 and 10 m), MJD 50000, target 1.
template <typename Tab>
Tab *make_table(long numrec, int nwave) {
  using Rec = std::remove_pointer_t<decltype(Tab::record)>;
  // Zeroed so that members not assigned below are 0 or null instead of stray values when the table
  // is filtered or released.
  Tab *t = static_cast<Tab *>(calloc(1, sizeof(Tab)));
  t->revision = 1;
  strcpy(t->date_obs, "2026-03-04");
  strcpy(t->arrname, "ARR");
  strcpy(t->insname, "INS_A");
  t->numrec = numrec;
  t->nwave = nwave;
  t->record = static_cast<Rec *>(calloc(numrec, sizeof(Rec)));
  for (long r = 0; r < numrec; r++) {
    Rec &R = t->record[r];
    R.target_id = 1;
    R.time = 10.0;
    R.mjd = 50000.0;
    R.int_time = 1.0;
    R.sta_index[0] = 1;
    R.sta_index[1] = 2;
    R.flag = no_flags(nwave);
    // Overload resolution on the record type fills in the data columns, the one part in which the
    // three record types differ.
    fill_channels(R, nwave);
  }
  return t;
}

oi_vis *make_vis(long numrec, int nwave) { return make_table<oi_vis>(numrec, nwave); }
oi_vis2 *make_vis2(long numrec, int nwave) { return make_table<oi_vis2>(numrec, nwave); }
oi_t3 *make_t3(long numrec, int nwave) { return make_table<oi_t3>(numrec, nwave); }

// A record filter's output, released when the test ends.
template <typename Tab>
struct Out {
  Tab tab;
  // Only the arrays hanging off the table are released, since the table itself is a member. The
  // filter under test must have filled tab by then, because nothing else sets it.
  ~Out() {
    quorvel::release_table(desc(), &tab);
  }
  static const quorvel::TableDesc &desc();
};
// These specialisations have to stand before the first test that uses Out or In, because a member
// may not be specialised after it has been implicitly instantiated.
template <> const quorvel::TableDesc &Out<oi_vis>::desc() { return quorvel::visDesc; }
template <> const quorvel::TableDesc &Out<oi_vis2>::desc() { return quorvel::vis2Desc; }
template <> const quorvel::TableDesc &Out<oi_t3>::desc() { return quorvel::t3Desc; }

// Owns a heap table from make_table. Unlike Out it frees the struct as well, and only after
// release_table, which still reads the array pointers in it.
template <typename Tab>
struct In {
  Tab *tab;
  explicit In(Tab *t) : tab(t) {}
  ~In() {
    quorvel::release_table(Out<Tab>::desc(), tab);
    free(tab);
  }
  Tab *operator->() { return tab; }
};

// A vector of char and not of bool, because the filters take a plain char pointer and vector<bool>
// has no data(). When called inside an argument list, the temporary lives until the filter
// returns, which is long enough.
std::vector<char> all_channels(int nwave) { return std::vector<char>(nwave, 1); }

// Overwrites every value the tables of a dataset hold (keeping its pointers).
void scribble(oi_fits *pOi) {
  using namespace quorvel;
  // The target rows are one plain block, so they can be overwritten whole.
  memset(pOi->targets.targ, 0x5a, pOi->targets.ntarget * sizeof(target));
  // Works from the table descriptions, so one routine covers all five table types: it finds names,
  // columns and rows by their offsets in the struct.
  auto each = [](const TableDesc &d, GList *list) {
    for (GList *l = list; l; l = l->next) {
      char *t = static_cast<char *>(l->data);
      // Only text keys are replaced. The numeric ones keep their values, so the sizes read next
      // still match the arrays that are allocated.
      for (int k = 0; k < d.nkeys; k++)
        if (d.keys[k].datatype == TSTRING) strcpy(t + d.keys[k].offset, "SCRIBBLED");
      long n = table_count(d, t);
      // Without rows, each column is an array of n values attached to the table itself, as with
      // the wavelengths and bandwidths.
      if (d.rowSize == 0) {
        for (int c = 0; c < d.ncols; c++)
          memset(field_ptr(t, d.cols[c].offset), 0x5a, n * value_size(d.cols[c].datatype));
      } else if (d.firstDataCol < 0) {
        // Rows without data columns lie in one block, which is overwritten in a single call.
        memset(field_ptr(t, d.rowsOffset), 0x5a, n * d.rowSize);
      } else {
        // These rows hold pointers to their channel arrays. Only the arrays pointed to are
        // overwritten: a memset over the row would destroy the pointers, and the dataset could no
        // longer be freed.
        for (long r = 0; r < n; r++) {
          char *row = field_ptr(t, d.rowsOffset) + r * d.rowSize;
          for (int c = 0; c < d.ncols; c++)
            if (d.cols[c].place == Place::RowArray)
              memset(field_ptr(row, d.cols[c].offset), 0x5a,
                     table_nwave(d, t) * value_size(d.cols[c].datatype));
        }
      }
    }
  };
  each(arrayDesc, pOi->arrayList);
  each(wavelengthDesc, pOi->wavelengthList);
  each(visDesc, pOi->visList);
  each(vis2Desc, pOi->vis2List);
  each(t3Desc, pOi->t3List);
}

// Two datasets are equal when they write the same file: every table, row,
// value and name, in order.
void expect_same_dataset(const oi_fits &a, const oi_fits &b) {
  // Two different names, so that both files still exist when their bytes are compared.
  std::string pa = fx::temp_path("same_a.fits"), pb = fx::temp_path("same_b.fits");
  STATUS status = 0;
  write_oi_fits(pa.c_str(), a, &status);
  write_oi_fits(pb.c_str(), b, &status);
  ASSERT_EQ(0, status);
  EXPECT_TRUE(fx::file_bytes(pa) == fx::file_bytes(pb));
  // The counts are fields separate from the lists, so they are compared as well as the file
  // contents.
  EXPECT_EQ(a.numArray, b.numArray);
  EXPECT_EQ(a.numWavelength, b.numWavelength);
  EXPECT_EQ(a.numVis, b.numVis);
  EXPECT_EQ(a.numVis2, b.numVis2);
  EXPECT_EQ(a.numT3, b.numT3);
}

/* Filter record and text */

const char *kDefaultText =
    "Filter accepts:\n"
    "  [Any ARRNAME]\n"
    "  [Any INSNAME]\n"
    "  [Any TARGET_ID]\n"
    "  MJD: 0.00 - 10000000.00\n"
    "  Wavelength: 0.0 - 100000.0nm\n"
    "  Baseline: 0.0 - 10000.0m\n"
    "  SNR: 0.0 - 10000000000.0\n"
    "  OI_VIS (complex visibilities)\n"
    "  OI_VIS2 (squared visibilities)\n"
    "  OI_T3 T3AMP (triple amplitudes)\n"
    "  OI_T3 T3PHI (closure phases)\n"
    "  All-flagged records\n";

TEST(FilterText, DefaultFilter) {
  oi_filter_spec f = default_filter();
  EXPECT_STREQ(kDefaultText, format_oi_filter(&f));
  // The text rounds to one decimal, so the bounds are also compared exactly. The range is in
  // metres and prints in nanometres: 1.0e-4 becomes 100000.0nm.
  EXPECT_EQ(f.wave_range[1], 1.0e-4f);
  EXPECT_EQ(f.snr_range[1], 1.0e10f);
}

TEST(FilterText, ChangedFilter) {
  oi_filter_spec f = default_filter();
  strcpy(f.arrname, "VLTI");
  strcpy(f.insname, "AMBER");
  // Zero prints as a number, not as [Any TARGET_ID]: it is a valid target to choose.
  f.target_id = 0;
  // 50000.125 is exact in binary, so printing two decimals is a true tie and goes to the even
  // digit: 50000.12, not 50000.13. The baseline 12.25 prints as 12.2 for the same reason.
  f.mjd_range[0] = 50000.125;
  f.mjd_range[1] = 50001.5;
  f.wave_range[0] = 1.6e-6f;
  f.wave_range[1] = 2.2e-6f;
  f.bas_range[0] = 12.25;
  f.bas_range[1] = 100.0;
  f.snr_range[0] = 3.0f;
  f.snr_range[1] = 50.5f;
  f.accept_vis = 0;
  f.accept_vis2 = 2; // any non-zero value accepts
  f.accept_t3amp = 0;
  f.accept_t3phi = -1;
  f.accept_flagged = 0;
  EXPECT_STREQ("Filter accepts:\n"
               "  ARRNAME='VLTI'\n"
               "  INSNAME='AMBER'\n"
               "  TARGET_ID=0\n"
               "  MJD: 50000.12 - 50001.50\n"
               "  Wavelength: 1600.0 - 2200.0nm\n"
               "  Baseline: 12.2 - 100.0m\n"
               "  SNR: 3.0 - 50.5\n"
               "  [OI_VIS not accepted]\n"
               "  OI_VIS2 (squared visibilities)\n"
               "  [OI_T3 T3AMP not accepted]\n"
               "  OI_T3 T3PHI (closure phases)\n"
               "  [All-flagged records not accepted]\n",
               format_oi_filter(&f));
}

// The whole captured output must equal the formatted text, so an extra newline or prefix from the
// print function would fail.
TEST(FilterText, PrintWritesExactlyTheText) {
  oi_filter_spec f = default_filter();
  CaptureStdout();
  print_oi_filter(&f);
  EXPECT_EQ(kDefaultText, GetCapturedStdout());
}

// Filled before init: what init leaves alone stays visible, and a bounded
// reader stops at the field's end although the bytes after it are not NUL.
oi_filter_spec dirty_filter() {
  oi_filter_spec f;
  memset(&f, 'B', sizeof f);
  init_oi_filter(&f);
  return f;
}

TEST(FilterText, UnterminatedNamesPrintOverTheirFieldOnly) {
  oi_filter_spec f = dirty_filter();
  EXPECT_EQ('B', f.arrname[1]); // init sets the first byte only
  // Fills the field to its last byte and leaves no terminator, so the formatter must stop after 71
  // characters by the size of the field.
  memset(f.arrname, 'A', sizeof f.arrname);
  memset(f.insname, 'I', sizeof f.insname);
  std::string text = format_oi_filter(&f);
  EXPECT_NE(std::string::npos, text.find("  ARRNAME='" + std::string(71, 'A') + "'\n"));
  EXPECT_NE(std::string::npos, text.find("  INSNAME='" + std::string(71, 'I') + "'\n"));
  // The same number of lines as in the default text: the overlong names neither add a line nor
  // swallow one.
  EXPECT_EQ(13, std::count(text.begin(), text.end(), '\n'));
}

/* filter_oi_wavelength */

TEST(FilterWavelength, WindowEndsIncludedNaNPassesArraysShrunk) {
  // The input borrows arrays from the stack, so it must never go to free_oi_wavelength. Only the
  // output is released.
  oi_wavelength in = {};
  in.revision = 1;
  strcpy(in.insname, "INS");
  in.nwave = 5;
  float waves[5] = {1.0e-6f, 1.5e-6f, 2.0e-6f, std::nanf(""), 2.5e-6f};
  float bands[5] = {1e-8f, 2e-8f, 3e-8f, 4e-8f, 5e-8f};
  in.eff_wave = waves;
  in.eff_band = bands;
  float range[2] = {1.5e-6f, 2.0e-6f};
  // Left unset on purpose of the check below: the filter must write an entry for each of the five
  // channels, rejected ones too.
  char mask[5];
  oi_wavelength out;
  filter_oi_wavelength(&in, range, &out, mask);
  // 1.0e-6 lies below the window and 2.5e-6 above it. 1.5e-6 and 2.0e-6 sit on its ends and pass,
  // and NaN is neither below nor above, so it passes too. That leaves three channels.
  EXPECT_EQ(std::vector<char>({0, 1, 1, 1, 0}), std::vector<char>(mask, mask + 5));
  ASSERT_EQ(3, out.nwave);
  EXPECT_STREQ("INS", out.insname);
  EXPECT_EQ(1, out.revision);
  EXPECT_EQ(1.5e-6f, out.eff_wave[0]);
  EXPECT_EQ(2.0e-6f, out.eff_wave[1]);
  EXPECT_TRUE(std::isnan(out.eff_wave[2]));
  // Each bandwidth must move together with its wavelength, including the one that belongs to the
  // NaN.
  EXPECT_EQ(std::vector<float>({2e-8f, 3e-8f, 4e-8f}),
            std::vector<float>(out.eff_band, out.eff_band + 3));
  free_oi_wavelength(&out);
}

/* Record filters */

TEST(FilterRecords, MjdWindowIncludesBothEndsAndNaN) {
  In<oi_vis> in(make_vis(5, 1));
  const double lo = 50000.0, hi = 50001.0;
  // nextafter gives the closest double outside each end, so even the smallest tolerance in the
  // comparison would let a record through and fail the count.
  double mjds[5] = {lo, hi, std::nextafter(lo, 0.0), std::nextafter(hi, 1e9), kNaN};
  for (int r = 0; r < 5; r++) in->record[r].mjd = mjds[r];
  oi_filter_spec f = default_filter();
  f.mjd_range[0] = lo;
  f.mjd_range[1] = hi;
  Out<oi_vis> out;
  filter_oi_vis(in.tab, &f, all_channels(1).data(), &out.tab);
  ASSERT_EQ(3, out.tab.numrec);
  EXPECT_EQ(lo, out.tab.record[0].mjd);
  EXPECT_EQ(hi, out.tab.record[1].mjd);
  EXPECT_TRUE(std::isnan(out.tab.record[2].mjd));
}

// A VIS record passes when its one baseline is in the window. A T3 record needs all three sides in
// it, the third being the length of the summed coordinates.
TEST(FilterRecords, BaselineWindows) {
  struct Case {
    double lo, hi;
    long visKept, t3Kept;
  } cases[] = {
      {5.0, 5.0, 2, 0}, // VIS 3-4-5 passes exactly; no T3 has three 5 m sides
      {0.0, 5.0, 2, 1},
      {0.0, 10.0, 2, 2}, // T3 records 2 and 3 each fail one side only
      {std::nextafter(5.0, 9.0), 99.0, 0, 0},
      {0.0, std::nextafter(5.0, 0.0), 0, 0},
  };
  In<oi_vis> vis(make_vis(2, 1));
  vis->record[1].ucoord = -3.0; // the sign does not matter
  // T3 sides (first, second, third): 5 5 0, 5 5 10, 5 15 10, 15 5 10.
  In<oi_t3> t3(make_t3(4, 1));
  // Record 2, for example, has sides (3, 4) and (-9, -12), lengths 5 and 15. Their sum is (-6,
  // -8), length 10, so with the window 0 - 10 only the second side rejects it.
  double uv[4][4] = {{3, 4, -3, -4}, {3, 4, 3, 4}, {3, 4, -9, -12}, {9, 12, -3, -4}};
  for (int r = 0; r < 4; r++) {
    t3->record[r].u1coord = uv[r][0];
    t3->record[r].v1coord = uv[r][1];
    t3->record[r].u2coord = uv[r][2];
    t3->record[r].v2coord = uv[r][3];
  }
  // Every T3 record has a side of exactly 5, so the last two windows, which begin just above 5 or
  // end just below it, reject all four.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << " - " << c.hi);
    oi_filter_spec f = default_filter();
    f.bas_range[0] = c.lo;
    f.bas_range[1] = c.hi;
    Out<oi_vis> vo;
    filter_oi_vis(vis.tab, &f, all_channels(1).data(), &vo.tab);
    EXPECT_EQ(c.visKept, vo.tab.numrec);
    Out<oi_t3> to;
    filter_oi_t3(t3.tab, &f, all_channels(1).data(), &to.tab);
    EXPECT_EQ(c.t3Kept, to.tab.numrec);
  }
}

// The ratio is data / err, and a channel whose ratio is outside the window gets flagged; its value
// is not changed. Near 1e10 neighbouring floats are 1024 apart, so 1e10 + 100 rounds to 1e10 and
// counts as equal to the bound.
TEST(FilterRecords, SquaredVisibilitySnrFlagging) {
  struct Case {
    double data, err;
    BOOL inFlag;
    float lo, hi;
    BOOL outFlag;
  } cases[] = {
      {1.0, 0.1, 0, 0.0f, 1e10f, 0},     // ratio 10
      {1.0, 0.1, 1, 0.0f, 1e10f, 1},     // inside: the input flag stays
      {1.0, 0.1, 0, 10.0f, 10.0f, 0},    // both ends included
      {1.0, 0.0, 0, 0.0f, 1e10f, 1},     // infinite ratio
      {0.0, 0.0, 0, 0.0f, 1e10f, 0},     // NaN ratio flags nothing
      {0.0, 0.0, 1, 0.0f, 1e10f, 1},     // ...and keeps the input flag
      {-0.5, 0.1, 0, 0.0f, 1e10f, 1},    // negative squared visibility
      {1e10 + 100.0, 1.0, 0, 0.0f, 1e10f, 0}, // equal to the bound in single precision
      {1.0, 0.1, 0, 10.000001f, 1e10f, 1},
  };
  // One table serves all cases. Each case sets the value, the error and the flag again, so nothing
  // carries over from the case before.
  In<oi_vis2> in(make_vis2(1, 1));
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.data << " / " << c.err << " in " << c.lo << ".." << c.hi);
    in->record[0].vis2data[0] = c.data;
    in->record[0].vis2err[0] = c.err;
    in->record[0].flag[0] = c.inFlag;
    oi_filter_spec f = default_filter();
    f.snr_range[0] = c.lo;
    f.snr_range[1] = c.hi;
    Out<oi_vis2> out;
    filter_oi_vis2(in.tab, &f, all_channels(1).data(), &out.tab);
    // The default filter accepts all-flagged records, so the record stays in the output even when
    // its only channel has been flagged.
    ASSERT_EQ(1, out.tab.numrec);
    EXPECT_EQ(c.outFlag, out.tab.record[0].flag[0]);
    EXPECT_EQ(c.data, out.tab.record[0].vis2data[0]);
  }
}

TEST(FilterRecords, VisibilityPhaseRatioUsesItsConstant) {
  // 57.295827908797776 / 1 in single precision; 180/pi would differ.
  const float phaseSnr = static_cast<float>(57.295827908797776);
  // The two constants differ by about 5e-5, roughly a dozen float steps at this size, so they
  // remain distinct in single precision. With this one as upper bound, the phase ratio falls just
  // above the window.
  const float piSnr = static_cast<float>(180.0 / 3.14159265358979323846);
  ASSERT_NE(phaseSnr, piSnr);
  struct Case {
    double amp, amperr, phierr;
    float hi;
    BOOL outFlag;
  } cases[] = {
      {1.0, 0.1, 1.0, phaseSnr, 0},
      {1.0, 0.1, 1.0, piSnr, 1},
      {1.0, 0.1, 0.0, 1e10f, 1},      // infinite phase ratio
      {1.0, 0.0, 1.0, 1e10f, 1},      // infinite amplitude ratio
      {0.0, 0.0, 1.0, 1e10f, 0},      // NaN amplitude ratio, phase fine
      {1.0, -0.1, 1.0, 1e10f, 1},     // negative amplitude ratio
  };
  In<oi_vis> in(make_vis(1, 1));
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.amp << "/" << c.amperr << " phierr " << c.phierr);
    in->record[0].visamp[0] = c.amp;
    in->record[0].visamperr[0] = c.amperr;
    in->record[0].visphierr[0] = c.phierr;
    oi_filter_spec f = default_filter();
    // One ratio outside the window is enough to flag the channel. With a bound near 57.3 the
    // amplitude ratio of 10 is well inside, so the first two cases depend on the phase alone.
    f.snr_range[1] = c.hi;
    Out<oi_vis> out;
    filter_oi_vis(in.tab, &f, all_channels(1).data(), &out.tab);
    ASSERT_EQ(1, out.tab.numrec);
    EXPECT_EQ(c.outFlag, out.tab.record[0].flag[0]);
  }
}

// Record 0: every channel flagged in the input; record 1: flagged by its
// ratio; record 2: its only unflagged channel is masked out; record 3: clean.
TEST(FilterRecords, AllFlaggedRecords) {
  In<oi_vis2> in(make_vis2(4, 3));
  // Selects channels 0 and 2. Channel 1 plays no part in deciding whether a record is all flagged.
  const std::vector<char> mask = {1, 0, 1};
  for (int c = 0; c < 3; c++) in->record[0].flag[c] = 1;
  // A zero error makes the ratio infinite, so the filter itself flags both selected channels
  // although the input flags are clear.
  in->record[1].vis2err[0] = in->record[1].vis2err[2] = 0.0;
  in->record[2].flag[0] = in->record[2].flag[2] = 1;
  for (int c = 0; c < 3; c++) in->record[3].vis2data[c] = 0.5 + c;

  oi_filter_spec f = default_filter();
  // The decision falls after channel selection and ratio flagging, so records 0, 1 and 2 are
  // dropped for three different reasons and only record 3 is left.
  f.accept_flagged = 0;
  {
    Out<oi_vis2> out;
    filter_oi_vis2(in.tab, &f, mask.data(), &out.tab);
    ASSERT_EQ(1, out.tab.numrec);
    ASSERT_EQ(2, out.tab.nwave); // the first retained record came late
    // Record 3 holds 0.5, 1.5 and 2.5. Without channel 1, the output has 0.5 and 2.5.
    EXPECT_EQ(0.5, out.tab.record[0].vis2data[0]);
    EXPECT_EQ(2.5, out.tab.record[0].vis2data[1]);
  }
  f.accept_flagged = 1;
  {
    Out<oi_vis2> out;
    filter_oi_vis2(in.tab, &f, mask.data(), &out.tab);
    ASSERT_EQ(4, out.tab.numrec);
    ASSERT_EQ(2, out.tab.nwave);
    for (long r = 0; r < 3; r++) {
      // Accepted records still carry their flags, whether these came from the input or from the
      // ratio test.
      EXPECT_EQ(1, out.tab.record[r].flag[0]) << r;
      EXPECT_EQ(1, out.tab.record[r].flag[1]) << r;
    }
    EXPECT_EQ(0, out.tab.record[3].flag[0]);
  }
}

TEST(FilterRecords, MaskPicksChannelsOfEveryRecord) {
  In<oi_t3> in(make_t3(3, 4));
  for (long r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) {
      // The value encodes its origin, 10 * record + channel, so 21 can only come from record 2,
      // channel 1. A mix-up of rows or channels shows at once.
      in->record[r].t3amp[c] = 10.0 * r + c;
      // The + 1 keeps the error above zero for record 0, channel 0, and the ratios between 0 and
      // 10. No channel is flagged by its ratio, so the output flags come from the input alone.
      in->record[r].t3amperr[c] = 0.1 * (10.0 * r + c + 1);
      in->record[r].t3phi[c] = -(10.0 * r + c);
      in->record[r].t3phierr[c] = 1.0 + c;
      // Only channel 2 of record 1 is flagged. The mask takes channels 1 and 2, so the flag has to
      // appear at output channel 1 of that record.
      in->record[r].flag[c] = static_cast<BOOL>(c == 2 && r == 1);
    }
  in->record[1].target_id = 4;
  oi_filter_spec f = default_filter();
  const std::vector<char> mask = {0, 1, 2, 0}; // any non-zero entry selects
  Out<oi_t3> out;
  filter_oi_t3(in.tab, &f, mask.data(), &out.tab);
  ASSERT_EQ(3, out.tab.numrec);
  ASSERT_EQ(2, out.tab.nwave);
  for (long r = 0; r < 3; r++) {
    SCOPED_TRACE(r);
    const oi_t3_record &o = out.tab.record[r];
    EXPECT_EQ(10.0 * r + 1, o.t3amp[0]);
    EXPECT_EQ(10.0 * r + 2, o.t3amp[1]);
    EXPECT_EQ(-(10.0 * r + 2), o.t3phi[1]);
    EXPECT_EQ(3.0, o.t3phierr[1]);
    EXPECT_EQ(in->record[r].t3amperr[2], o.t3amperr[1]);
    EXPECT_EQ(static_cast<BOOL>(r == 1), o.flag[1]);
    EXPECT_EQ(in->record[r].target_id, o.target_id); // any target: kept
    EXPECT_EQ(in->record[r].sta_index[2], o.sta_index[2]);
    EXPECT_EQ(in->record[r].u2coord, o.u2coord);
  }
  EXPECT_STREQ("INS_A", out.tab.insname);
  EXPECT_STREQ("ARR", out.tab.arrname);
  EXPECT_STREQ("2026-03-04", out.tab.date_obs);
}

TEST(FilterRecords, FullMaskEmptyTableAndNothingRetained) {
  In<oi_vis> in(make_vis(2, 3));
  oi_filter_spec f = default_filter();
  {
    Out<oi_vis> out;
    filter_oi_vis(in.tab, &f, all_channels(3).data(), &out.tab);
    EXPECT_EQ(2, out.tab.numrec);
    EXPECT_EQ(3, out.tab.nwave);
  }
  // Set for the rest of the test, so the empty table below is filtered with this window as well.
  f.mjd_range[0] = 60000.0; // rejects every record
  {
    const std::vector<char> mask = {1, 0, 0};
    Out<oi_vis> out;
    filter_oi_vis(in.tab, &f, mask.data(), &out.tab);
    EXPECT_EQ(0, out.tab.numrec);
    // The mask selects one channel, but the output keeps the input's count of 3 because no record
    // was retained. The narrower count appears only with a retained record.
    EXPECT_EQ(3, out.tab.nwave);
  }
  In<oi_vis> none(make_vis(0, 3));
  {
    Out<oi_vis> out;
    filter_oi_vis(none.tab, &f, all_channels(3).data(), &out.tab);
    EXPECT_EQ(0, out.tab.numrec);
    EXPECT_EQ(3, out.tab.nwave);
  }
}

TEST(FilterRecords, ChosenTargetRenumbered) {
  In<oi_vis2> in(make_vis2(4, 1));
  // Target 3 occurs twice with another target between, and the time set below tells which input
  // record an output record came from.
  int ids[4] = {3, 5, 3, 0};
  for (int r = 0; r < 4; r++) {
    in->record[r].target_id = ids[r];
    in->record[r].time = r;
  }
  oi_filter_spec f = default_filter();
  f.target_id = 3;
  {
    Out<oi_vis2> out;
    filter_oi_vis2(in.tab, &f, all_channels(1).data(), &out.tab);
    ASSERT_EQ(2, out.tab.numrec);
    // With one target chosen, the kept records are renumbered to 1. Input records 0 and 2 match,
    // so the second output record has time 2.0.
    EXPECT_EQ(1, out.tab.record[0].target_id);
    EXPECT_EQ(1, out.tab.record[1].target_id);
    EXPECT_EQ(2.0, out.tab.record[1].time);
  }
  f.target_id = 0; // zero is a target, not "any"
  {
    Out<oi_vis2> out;
    filter_oi_vis2(in.tab, &f, all_channels(1).data(), &out.tab);
    ASSERT_EQ(1, out.tab.numrec);
    EXPECT_EQ(3.0, out.tab.record[0].time);
    EXPECT_EQ(1, out.tab.record[0].target_id);
  }
}

TEST(FilterRecords, T3QuantitiesNotAcceptedBecomeNaN) {
  In<oi_t3> in(make_t3(1, 2));
  // Channel 0 fails the amplitude ratio, channel 1 the phase ratio.
  in->record[0].t3amperr[0] = 0.0;
  in->record[0].t3phierr[1] = 0.0;
  struct Case {
    int amp, phi;
    BOOL flag0, flag1;
  } cases[] = {{1, 1, 1, 1}, {0, 1, 0, 1}, {1, 0, 1, 0}, {0, 0, 0, 0}};
  // A quantity that is not accepted no longer counts towards flagging. With amp 0 and phi 1, the
  // infinite amplitude ratio of channel 0 is ignored and only channel 1, with its infinite phase
  // ratio, is flagged.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "amp " << c.amp << " phi " << c.phi);
    oi_filter_spec f = default_filter();
    f.accept_t3amp = c.amp;
    f.accept_t3phi = c.phi;
    Out<oi_t3> out;
    filter_oi_t3(in.tab, &f, all_channels(2).data(), &out.tab);
    ASSERT_EQ(1, out.tab.numrec);
    const oi_t3_record &o = out.tab.record[0];
    for (int ch = 0; ch < 2; ch++) {
      EXPECT_EQ(!c.amp, std::isnan(o.t3amp[ch])) << ch;
      EXPECT_EQ(!c.phi, std::isnan(o.t3phi[ch])) << ch;
      if (c.amp) {
        EXPECT_EQ(1.0, o.t3amp[ch]);
      }
      if (c.phi) {
        EXPECT_EQ(20.0, o.t3phi[ch]);
      }
      // Only the values turn into NaN; the errors are copied as they are, accepted or not.
      EXPECT_EQ(in->record[0].t3amperr[ch], o.t3amperr[ch]);
      EXPECT_EQ(in->record[0].t3phierr[ch], o.t3phierr[ch]);
    }
    EXPECT_EQ(c.flag0, o.flag[0]);
    EXPECT_EQ(c.flag1, o.flag[1]);
  }
}

/* Dataset filtering */

TEST(ApplyFilter, DefaultFilterKeepsEverythingAndSharesNothing) {
  Dataset in;
  // Built the same way as the input and never touched, because the input is overwritten before the
  // comparison.
  Dataset reference;
  fx::LogCatcher log;
  oi_filter_spec f = default_filter();
  Filtered out(in.oi, f);
  // Comes after filtering and before the comparison: an array or name that the output still shared
  // with the input would now differ from the reference.
  scribble(&in.oi);
  expect_same_dataset(reference.oi, out.oi);
  EXPECT_TRUE(log.messages.empty());
  // Lookups by name must lead to the output's own tables, the same pointers that its lists hold.
  EXPECT_EQ(nth<oi_array>(out.oi.arrayList, 0), oi_fits_lookup_array(&out.oi, "ARR"));
  EXPECT_EQ(nth<oi_wavelength>(out.oi.wavelengthList, 0),
            oi_fits_lookup_wavelength(&out.oi, "INS_A"));
}

TEST(ApplyFilter, TablesKeepTheirOrderAndPassesAppend) {
  Dataset in;
  for (int i = 1; i <= 3; i++) {
    // Each copy goes into the input's list, which owns it from then on; the Dataset destructor
    // releases it with the rest. The count is raised by hand because g_list_append does not know
    // of it.
    oi_vis *v = dup_oi_vis(nth<oi_vis>(in.oi.visList, 0));
    snprintf(v->date_obs, sizeof v->date_obs, "DAY%d", i);
    in.oi.visList = g_list_append(in.oi.visList, v);
    in.oi.numVis++;
  }
  oi_filter_spec f = default_filter();
  Filtered out(in.oi, f);
  ASSERT_EQ(4, out.oi.numVis);
  ASSERT_EQ(4u, g_list_length(out.oi.visList));
  EXPECT_STREQ("DAY3", nth<oi_vis>(out.oi.visList, 3)->date_obs);
  // A caller driving the passes itself: a second pass appends after the first.
  GHashTable *masks = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free);
  // Key and value come from g_strdup and calloc to match the g_free and free given to the hash
  // table, which releases both when it is destroyed.
  g_hash_table_insert(masks, g_strdup("INS_A"), calloc(3, 1));
  memset(g_hash_table_lookup(masks, "INS_A"), 1, 3);
  // The pass adds to the existing list and count without clearing them: four tables become eight,
  // with the second set starting at index 4.
  filter_all_oi_vis(&in.oi, &f, masks, &out.oi);
  g_hash_table_destroy(masks);
  ASSERT_EQ(8, out.oi.numVis);
  ASSERT_EQ(8u, g_list_length(out.oi.visList));
  EXPECT_STREQ("DAY3", nth<oi_vis>(out.oi.visList, 3)->date_obs);
  EXPECT_STREQ("2026-03-04", nth<oi_vis>(out.oi.visList, 4)->date_obs);
  EXPECT_STREQ("DAY3", nth<oi_vis>(out.oi.visList, 7)->date_obs);
}

TEST(ApplyFilter, OutputOfAFileWritesAndReadsBack) {
  std::string path = fx::temp_path("sample.fits"), filtered = fx::temp_path("filtered.fits");
  fx::write_sample(path);
  oi_fits in;
  STATUS status = 0;
  ASSERT_EQ(0, read_oi_fits(path.c_str(), &in, &status));
  oi_filter_spec f = default_filter();
  strcpy(f.insname, "INS_B");
  f.target_id = 2;
  {
    // The output lives in its own scope and is released before the input, and both are gone by the
    // time the file is read back.
    Filtered out(in, f);
    EXPECT_EQ(0, write_oi_fits(filtered.c_str(), out.oi, &status));
  }
  free_oi_fits(&in);
  oi_fits back;
  ASSERT_EQ(0, read_oi_fits(filtered.c_str(), &back, &status));
  EXPECT_EQ(1, back.targets.ntarget);
  EXPECT_EQ(1, back.targets.targ[0].target_id);
  EXPECT_STREQ("STAR_2", back.targets.targ[0].target);
  EXPECT_EQ(1, back.numArray);
  EXPECT_EQ(1, back.numWavelength);
  EXPECT_EQ(0, back.numVis);
  ASSERT_EQ(1, back.numVis2);
  oi_vis2 *v2 = nth<oi_vis2>(back.vis2List, 0);
  EXPECT_STREQ("INS_B", v2->insname);
  EXPECT_EQ(2, v2->numrec); // the records of target 2
  EXPECT_EQ(1, v2->record[0].target_id);
  EXPECT_EQ(0, back.numT3);
  free_oi_fits(&back);
}

TEST(ApplyFilter, TargetSelection) {
  Dataset in;
  // A second row with TARGET_ID 2: the last one wins.
  in.oi.targets.targ[0].target_id = 2;
  strcpy(in.oi.targets.targ[1].target, "LATER");
  oi_filter_spec f = default_filter();
  // Both target rows now have the number 2, yet the output gets a single row, taken from the later
  // one and renumbered to 1.
  f.target_id = 2;
  {
    Filtered out(in.oi, f);
    ASSERT_EQ(1, out.oi.targets.ntarget);
    EXPECT_EQ(1, out.oi.targets.targ[0].target_id);
    EXPECT_STREQ("LATER", out.oi.targets.targ[0].target);
  }
  // build_dataset gives records targets 1, 2, 1, 2.
  f.target_id = 1;
  {
    Filtered out(in.oi, f);
    // Row 0 was renumbered above, so no target row has the number 1 and the target table comes out
    // empty. Data records are matched by their own number and are still kept.
    EXPECT_EQ(0, out.oi.targets.ntarget);
    EXPECT_EQ(nullptr, out.oi.targets.targ);
    oi_vis *v = nth<oi_vis>(out.oi.visList, 0);
    ASSERT_EQ(2, v->numrec);
    EXPECT_EQ(1, v->record[1].target_id);
    // The second kept record is the third of the input, since the records alternate between
    // targets 1 and 2.
    EXPECT_EQ(200.0, v->record[1].time);
  }
  // A negative number accepts any target. Rows and records then keep their numbers, with no
  // renumbering to 1.
  f.target_id = -3;
  {
    Filtered out(in.oi, f);
    ASSERT_EQ(2, out.oi.targets.ntarget);
    EXPECT_EQ(2, out.oi.targets.targ[0].target_id);
    EXPECT_EQ(2, out.oi.targets.targ[1].target_id);
    EXPECT_EQ(2, nth<oi_t3>(out.oi.t3List, 0)->record[1].target_id);
  }
}

// Any non-zero switch accepts. The T3 table is dropped only when amplitude and phase are both
// refused, and a type that is switched off disappears without a warning.
TEST(ApplyFilter, DataTypeSwitches) {
  Dataset in;
  struct Case {
    int vis, vis2, amp, phi;
    int numVis, numVis2, numT3;
  } cases[] = {
      {0, 1, 1, 1, 0, 1, 1},
      {1, 0, 1, 1, 1, 0, 1},
      {1, 1, 0, 1, 1, 1, 1},
      {1, 1, 1, 0, 1, 1, 1},
      {2, -1, 0, 0, 1, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.vis << c.vis2 << c.amp << c.phi);
    oi_filter_spec f = default_filter();
    f.accept_vis = c.vis;
    f.accept_vis2 = c.vis2;
    f.accept_t3amp = c.amp;
    f.accept_t3phi = c.phi;
    fx::LogCatcher log;
    Filtered out(in.oi, f);
    EXPECT_EQ(c.numVis, out.oi.numVis);
    EXPECT_EQ(c.numVis2, out.oi.numVis2);
    EXPECT_EQ(c.numT3, out.oi.numT3);
    EXPECT_EQ(static_cast<guint>(c.numVis), g_list_length(out.oi.visList));
    EXPECT_EQ(static_cast<guint>(c.numT3), g_list_length(out.oi.t3List));
    EXPECT_TRUE(log.messages.empty());
  }
}

TEST(ApplyFilter, EmptiedTablesAreDroppedWithWarnings) {
  Dataset in;
  {
    oi_filter_spec f = default_filter();
    f.mjd_range[1] = 1000.0; // every record is later
    fx::LogCatcher log;
    Filtered out(in.oi, f);
    // One warning per emptied table, in the order VIS, VIS2, T3. The wavelength table has no MJD
    // to test and stays.
    EXPECT_EQ(std::vector<std::string>({"Empty OI_VIS table removed from filter output",
                                        "Empty OI_VIS2 table removed from filter output",
                                        "Empty OI_T3 table removed from filter output"}),
              log.messages);
    EXPECT_EQ(0, out.oi.numVis + out.oi.numVis2 + out.oi.numT3);
    EXPECT_EQ(nullptr, out.oi.visList);
    EXPECT_EQ(1, out.oi.numWavelength);
  }
  {
    oi_filter_spec f = default_filter();
    f.wave_range[1] = 1.0e-6f; // below every channel
    fx::LogCatcher log;
    Filtered out(in.oi, f);
    // Only the emptied wavelength table is reported. The data tables of that instrument go with it
    // and add no warnings of their own.
    EXPECT_EQ(std::vector<std::string>({"Empty tables with INSNAME=INS_A removed from filter output"}),
              log.messages);
    EXPECT_EQ(0, out.oi.numWavelength);
    EXPECT_EQ(0, out.oi.numVis + out.oi.numVis2 + out.oi.numT3);
    EXPECT_EQ(nullptr, oi_fits_lookup_wavelength(&out.oi, "INS_A"));
    EXPECT_EQ(1, out.oi.numArray);
  }
  {
    // No channel of the data table in the window although its wavelength
    // table keeps one: the data table would have no channels.
    oi_filter_spec f = default_filter();
    oi_wavelength *w = nth<oi_wavelength>(in.oi.wavelengthList, 0);
    // A window of one single value, that of channel 2. The wavelength table keeps this channel,
    // while the shortened VIS table does not reach it.
    f.wave_range[0] = f.wave_range[1] = w->eff_wave[2];
    nth<oi_vis>(in.oi.visList, 0)->nwave = 2; // channels 0 and 1 only
    f.accept_flagged = 1;
    fx::LogCatcher log;
    Filtered out(in.oi, f);
    // Put back so that the table again describes its three allocated channels before the dataset
    // is released.
    nth<oi_vis>(in.oi.visList, 0)->nwave = 3;
    EXPECT_EQ(std::vector<std::string>({"Empty OI_VIS table removed from filter output"}),
              log.messages);
    EXPECT_EQ(0, out.oi.numVis);
    EXPECT_EQ(1, out.oi.numVis2);
  }
}

TEST(ApplyFilter, NameTests) {
  Dataset in;
  // One catcher spans all the blocks: tables left out because of their names, or for lack of a
  // wavelength table, must not cause a warning.
  fx::LogCatcher log;
  {
    oi_filter_spec f = default_filter();
    strcpy(f.insname, "NOPE");
    Filtered out(in.oi, f);
    EXPECT_EQ(0, out.oi.numWavelength);
    EXPECT_EQ(0, out.oi.numVis + out.oi.numVis2 + out.oi.numT3);
    // INSNAME has no bearing on the array table or the targets, so both remain.
    EXPECT_EQ(1, out.oi.numArray);
    EXPECT_EQ(2, out.oi.targets.ntarget);
  }
  {
    oi_filter_spec f = default_filter();
    strcpy(f.insname, "ins_a"); // names are case-sensitive
    Filtered out(in.oi, f);
    EXPECT_EQ(0, out.oi.numWavelength);
  }
  {
    oi_filter_spec f = default_filter();
    strcpy(f.arrname, "OTHER");
    Filtered out(in.oi, f);
    EXPECT_EQ(0, out.oi.numArray);
    EXPECT_EQ(1, out.oi.numWavelength); // not tested against ARRNAME
    EXPECT_EQ(0, out.oi.numVis + out.oi.numVis2 + out.oi.numT3);
  }
  {
    oi_filter_spec f = default_filter();
    strcpy(f.arrname, "ARR");
    // This change to the shared input lasts into the next block, which therefore uses a filter
    // that accepts any ARRNAME.
    nth<oi_vis2>(in.oi.vis2List, 0)->arrname[0] = '\0';
    Filtered out(in.oi, f);
    EXPECT_EQ(1, out.oi.numArray);
    EXPECT_EQ(1, out.oi.numVis);
    EXPECT_EQ(0, out.oi.numVis2); // a table without ARRNAME
    EXPECT_EQ(1, out.oi.numT3);
  }
  {
    // A data table whose instrument has no wavelength table.
    strcpy(nth<oi_t3>(in.oi.t3List, 0)->insname, "MISSING");
    Filtered out(in.oi, default_filter());
    EXPECT_EQ(0, out.oi.numT3);
    EXPECT_EQ(1, out.oi.numVis);
  }
  EXPECT_TRUE(log.messages.empty());
}

TEST(ApplyFilter, UnterminatedFilterNamesCompareOverTheirField) {
  Dataset in;
  memset(nth<oi_array>(in.oi.arrayList, 0)->arrname, 'A', 70);
  memset(nth<oi_wavelength>(in.oi.wavelengthList, 0)->insname, 'I', 70);
  // The bytes around the names are not NUL here, so a comparison that ran past the end of the
  // field would not stop by luck.
  oi_filter_spec f = dirty_filter();
  memset(f.arrname, 'A', 70);
  memset(f.insname, 'I', 70);
  {
    // Byte 70 is the last of the field. With the terminator there, the name has 70 characters and
    // equals the stored one.
    f.arrname[70] = f.insname[70] = '\0';
    Filtered out(in.oi, f);
    EXPECT_EQ(1, out.oi.numArray);
    EXPECT_EQ(1, out.oi.numWavelength);
  }
  {
    f.arrname[70] = 'A'; // 71 characters: never equal to a stored name
    f.insname[70] = 'I';
    Filtered out(in.oi, f);
    EXPECT_EQ(0, out.oi.numArray);
    EXPECT_EQ(0, out.oi.numWavelength);
  }
}

TEST(ApplyFilter, LaterWavelengthTableOfOneNameWins) {
  fx::Shape shape;
  shape.nwave = 2;
  Dataset in(shape);
  // A first INS_A table of three channels, all below the later table's.
  oi_wavelength *early = static_cast<oi_wavelength *>(calloc(1, sizeof(oi_wavelength)));
  early->revision = 1;
  strcpy(early->insname, "INS_A");
  early->nwave = 3;
  early->eff_wave = static_cast<float *>(malloc(3 * sizeof(float)));
  early->eff_band = static_cast<float *>(malloc(3 * sizeof(float)));
  for (int i = 0; i < 3; i++) {
    early->eff_wave[i] = 1.0e-6f;
    early->eff_band[i] = 1e-8f;
  }
  // Placed in front, so the original table becomes the later of the two. The dataset now owns the
  // new one and frees it, hence the malloc and calloc above.
  in.oi.wavelengthList = g_list_prepend(in.oi.wavelengthList, early);
  in.oi.numWavelength++;
  oi_wavelength *late = nth<oi_wavelength>(in.oi.wavelengthList, 1);
  {
    // The later table keeps its second channel only: the data tables use
    // its mask, and the index finds it.
    oi_filter_spec f = default_filter();
    // The early table has 1.0e-6 in all its channels and is emptied, which explains the warning,
    // while the late table keeps channel 1. The VIS2 value must therefore come from input channel
    // 1.
    f.wave_range[0] = late->eff_wave[1];
    fx::LogCatcher log;
    Filtered out(in.oi, f);
    EXPECT_EQ(std::vector<std::string>({"Empty tables with INSNAME=INS_A removed from filter output"}),
              log.messages);
    EXPECT_EQ(1, out.oi.numWavelength);
    oi_vis2 *v2 = nth<oi_vis2>(out.oi.vis2List, 0);
    ASSERT_NE(nullptr, v2);
    EXPECT_EQ(1, v2->nwave);
    EXPECT_EQ(nth<oi_vis2>(in.oi.vis2List, 0)->record[0].vis2data[1], v2->record[0].vis2data[0]);
  }
  {
    // The earlier one passes whole and the later one is emptied: no mask.
    oi_filter_spec f = default_filter();
    f.wave_range[1] = 1.0e-6f;
    fx::LogCatcher log;
    Filtered out(in.oi, f);
    EXPECT_EQ(std::vector<std::string>({"Empty tables with INSNAME=INS_A removed from filter output"}),
              log.messages);
    ASSERT_EQ(1, out.oi.numWavelength);
    // The surviving early table can be looked up with its three channels, but the data tables are
    // gone, because the later table of that name decides for them.
    EXPECT_EQ(3, oi_fits_lookup_wavelength(&out.oi, "INS_A")->nwave);
    EXPECT_EQ(0, out.oi.numVis + out.oi.numVis2 + out.oi.numT3);
  }
  {
    // Both pass: the index holds the later of the two appended.
    Filtered out(in.oi, default_filter());
    ASSERT_EQ(2, out.oi.numWavelength);
    EXPECT_EQ(nth<oi_wavelength>(out.oi.wavelengthList, 1),
              oi_fits_lookup_wavelength(&out.oi, "INS_A"));
    // Two channels, as in the later table: the three-channel mask of the early one is not used.
    EXPECT_EQ(2, nth<oi_vis>(out.oi.visList, 0)->nwave);
  }
}

TEST(ApplyFilter, DataTableWiderOrNarrowerThanItsWavelengthTable) {
  // The wavelength table has 2 channels, the VIS table 4, the VIS2 table 1.
  fx::Shape wide;
  wide.nwave = 4;
  Dataset in(wide);
  oi_wavelength *w = nth<oi_wavelength>(in.oi.wavelengthList, 0);
  // Lowers only the count; the arrays still hold four values. The mask built from this table has
  // two entries, fewer than the VIS table has channels.
  w->nwave = 2;
  fx::Shape narrow;
  narrow.nwave = 1;
  Dataset other(narrow);
  oi_vis2 *v2 = nth<oi_vis2>(other.oi.vis2List, 0);
  // Taken out of the other dataset's list before it goes into this one, so that only one of the
  // two destructors frees it.
  other.oi.vis2List = g_list_remove(other.oi.vis2List, v2);
  oi_vis2 *old = nth<oi_vis2>(in.oi.vis2List, 0);
  in.oi.vis2List->data = v2;
  // Releases the arrays of the replaced table; the struct itself is a separate allocation and is
  // freed next.
  free_oi_vis2(old);
  free(old);

  oi_filter_spec f = default_filter();
  // The mask becomes {0, 1}. VIS keeps channel 1 alone, and VIS2 loses its only channel, channel
  // 0, and is removed with the warning below.
  f.wave_range[0] = w->eff_wave[1]; // selects channel 1 only
  fx::LogCatcher log;
  Filtered out(in.oi, f);
  EXPECT_EQ(std::vector<std::string>({"Empty OI_VIS2 table removed from filter output"}),
            log.messages);
  oi_vis *v = nth<oi_vis>(out.oi.visList, 0);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(1, v->nwave); // channels 2 and 3 have no mask entry
  EXPECT_EQ(nth<oi_vis>(in.oi.visList, 0)->record[0].visamp[1], v->record[0].visamp[0]);
  EXPECT_EQ(0, out.oi.numVis2); // its one channel is not selected
  {
    Filtered all(in.oi, default_filter());
    // With every channel accepted, a data table keeps as many channels as it shares with the mask:
    // 2 of 4 for VIS, and the single one for VIS2.
    EXPECT_EQ(2, nth<oi_vis>(all.oi.visList, 0)->nwave);
    EXPECT_EQ(1, nth<oi_vis2>(all.oi.vis2List, 0)->nwave);
  }
}

} // namespace
