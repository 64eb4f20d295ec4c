// Binning the complete model: values worked out by hand on small models
// built in memory, the real files binned by one channel, and the refusals.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qverror.h"
#include "oibin.h"
#include "oimodel.h"

namespace {

// Deleter that lets a unique_ptr own a qv_file, so a model is freed even when a failed ASSERT
// leaves the test early.
struct FileFree {
  void operator()(qv_file *f) const { qv_file_free(f); }
};
using File = std::unique_ptr<qv_file, FileFree>;

// Without QUORVEL_SOURCE_DIR the path is taken relative to the working directory, so the tests
// must then run from the source root.
std::string source(const std::string &rel) {
  const char *dir = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

// The message is copied out before the error is cleared. Reading it therefore consumes it: a later
// check cannot match the text of an earlier failure.
std::string last_error() {
  const qv_error *e = qv_last_error();
  std::string out = e ? e->message : "";
  qv_error_clear();
  return out;
}

// A revision-2 model built table by table.
struct Model {
  // Owns all tables of the model. The qv_hdu pointers given out below are never freed by the tests
  // and must not be used once the Model is gone.
  File f{qv_file_new(2)};
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. Tables without a
  // channel axis, such as OI_WAVELENGTH or OI_CORR, are added with nwave 0.
  qv_hdu *add(int kind, long long nrows, long nwave) {
    int st = 0;
    qv_hdu *h = qv_file_add_table(f.get(), kind, 2, nrows, nwave, -1, &st);
    EXPECT_EQ(st, 0);
    return h;
  }
  // One row per channel, so the length of w sets the table size and b must be at least as long.
  // The values are narrowed to float here, which is why the tests compare EFF_WAVE as floats and
  // allow a tolerance on EFF_BAND.
  qv_hdu *wavelength(const char *ins, const std::vector<double> &w, const std::vector<double> &b) {
    qv_hdu *h = add(QV_OI_WAVELENGTH, static_cast<long long>(w.size()), 0);
    key(h, "INSNAME", ins);
    for (std::size_t i = 0; i < w.size(); i++) {
      e(h, "EFF_WAVE")[i] = static_cast<float>(w[i]);
      e(h, "EFF_BAND")[i] = static_cast<float>(b[i]);
    }
    return h;
  }
  // Fills only what ties a table to its instrument, array, target and time. Values, errors and
  // flags stay as the new table has them, and each test sets those it depends on.
  qv_hdu *data(int kind, const char *ins, long long nrows, long nwave) {
    qv_hdu *h = add(kind, nrows, nwave);
    key(h, "INSNAME", ins);
    key(h, "ARRNAME", "ARR");
    key(h, "DATE-OBS", "2020-01-01");
    for (long long r = 0; r < nrows; r++) {
      // MJD counts days, so the records are 86.4 s apart, starting at 2020-01-01 to agree with
      // DATE-OBS.
      d(h, "MJD")[r] = 58849.0 + 0.001 * r;
      d(h, "INT_TIME")[r] = 10;
    }
    // Looked up directly and not through col, which would report a failure for a kind of table
    // that has no TARGET_ID.
    if (qv_hdu_find_column(h, "TARGET_ID")) {
      for (long long r = 0; r < nrows; r++) col<int16_t>(h, "TARGET_ID")[r] = 1;
    }
    return h;
  }
  static void key(qv_hdu *h, const char *k, const char *v) {
    int st = 0;
    qv_header_set_string(qv_hdu_header(h), k, v, nullptr, &st);
    EXPECT_EQ(st, 0);
  }
  template <class T> static T *col(qv_hdu *h, const char *name) {
    qv_column *c = qv_hdu_find_column(h, name);
    EXPECT_NE(c, nullptr) << name;
    return c ? static_cast<T *>(qv_column_data(c)) : nullptr;
  }
  // The shorthands d, e and l follow the FITS format letters: D is a double, E a float, and L a
  // logical held in one byte.
  static double *d(qv_hdu *h, const char *name) { return col<double>(h, name); }
  static float *e(qv_hdu *h, const char *name) { return col<float>(h, name); }
  static unsigned char *l(qv_hdu *h, const char *name) { return col<unsigned char>(h, name); }
  // Without dims the column is a plain vector of repeat elements. With dims their product has to
  // equal repeat, as in 16 for {4, 4} or 8 for {2, 4}.
  static qv_column *add_column(qv_hdu *h, const char *name, char type, long repeat,
                               std::vector<long> dims = {}) {
    int st = 0;
    qv_column *c = qv_hdu_add_column(h, name, type, repeat, dims.empty() ? nullptr : dims.data(),
                                     static_cast<int>(dims.size()), nullptr, -1, &st);
    EXPECT_EQ(st, 0);
    return c;
  }
};

// Clears any older error first, so that last_error afterwards speaks of this call alone. The
// status is passed on without being reset, so the caller sets it to 0. Arrays and models that the
// spec points to are only borrowed and must outlive the call.
File bin(const qv_file *f, qv_bin_spec spec, int *status) {
  qv_error_clear();
  return File(qv_file_bin(f, &spec, status));
}

// qv_bin_init has to come first: it gives every other field its default, and the two assignments
// then override it.
qv_bin_spec by_channels(long n) {
  qv_bin_spec s;
  qv_bin_init(&s);
  s.mode = QV_BIN_CHANNELS;
  s.channels = n;
  return s;
}

// Metres per nanometre; wavelengths are written in nm for reading and stored in metres.
const double kNm = 1e-9;

std::vector<std::string> notes(const qv_file *f) {
  std::vector<std::string> out;
  for (int i = 0; i < qv_file_nnotes(f); i++) out.push_back(qv_file_note(f, i));
  return out;
}

// Matches a part of a note, so a test fixes only the words it names and not the whole line.
bool any_note(const qv_file *f, const std::string &part) {
  for (const std::string &n : notes(f))
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// Two channels per bin of a 6-channel VIS2: a weighted bin, a bin with one
// channel flagged, a bin with both flagged, then the wavelengths.
TEST(BinChannels, WeightedMeansFlagsAndWavelengths) {
  Model m;
  // The fourth channel is given a 30 nm band so that weighting shows: the second bin's mean is
  // 1027.5 nm, where a plain mean would give 1025.
  m.wavelength("INS", {1000 * kNm, 1010 * kNm, 1020 * kNm, 1030 * kNm, 1040 * kNm, 1050 * kNm},
               {10 * kNm, 10 * kNm, 10 * kNm, 30 * kNm, 10 * kNm, 10 * kNm});
  qv_hdu *v2 = m.data(QV_OI_VIS2, "INS", 1, 6);
  const double val[6] = {0.5, 0.8, 0.3, 0.9, 0.1, 0.2}, err[6] = {0.1, 0.2, 0.1, 0.1, 0.1, 0.1};
  const unsigned char flag[6] = {0, 0, 1, 0, 1, 1};
  for (int c = 0; c < 6; c++) {
    Model::d(v2, "VIS2DATA")[c] = val[c];
    Model::d(v2, "VIS2ERR")[c] = err[c];
    Model::l(v2, "FLAG")[c] = flag[c];
  }
  int st = 0;
  File out = bin(m.f.get(), by_channels(2), &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *o = qv_file_table(out.get(), QV_OI_VIS2, 0);
  // An ASSERT, since the checks below index up to the third bin.
  ASSERT_EQ(qv_hdu_nwave(out.get(), o), 3);
  // weights 100 and 25: (50 + 20) / 125, error 1/sqrt(125)
  EXPECT_DOUBLE_EQ(Model::d(o, "VIS2DATA")[0], 0.56);
  EXPECT_DOUBLE_EQ(Model::d(o, "VIS2ERR")[0], 1 / std::sqrt(125.0));
  EXPECT_EQ(Model::l(o, "FLAG")[0], 0);
  // the flagged channel takes no part: the other one, as it is
  EXPECT_EQ(Model::d(o, "VIS2DATA")[1], 0.9);
  // Compared exactly: a channel left alone in its bin keeps its value and error bit for bit, with
  // no rounding from a trip through 1 / err^2 and back.
  EXPECT_EQ(Model::d(o, "VIS2ERR")[1], 0.1);
  EXPECT_EQ(Model::l(o, "FLAG")[1], 0);
  // With nothing left to average the bin stays in place as NaN and flagged, so the row keeps its
  // three channels.
  EXPECT_TRUE(std::isnan(Model::d(o, "VIS2DATA")[2]));
  EXPECT_TRUE(std::isnan(Model::d(o, "VIS2ERR")[2]));
  EXPECT_EQ(Model::l(o, "FLAG")[2], 1);

  qv_hdu *w = qv_file_table(out.get(), QV_OI_WAVELENGTH, 0);
  ASSERT_EQ(qv_hdu_nrows(w), 3);
  // band-weighted mean: (1020 * 10 + 1030 * 30) / 40; width 10 + (10 + 30) / 2
  EXPECT_FLOAT_EQ(Model::e(w, "EFF_WAVE")[0], static_cast<float>(1005 * kNm));
  EXPECT_FLOAT_EQ(Model::e(w, "EFF_WAVE")[1], static_cast<float>(1027.5 * kNm));
  // The first bin's width is the distance of its outer centres plus half of each outer band: 10 +
  // (10 + 10) / 2 = 20 nm.
  EXPECT_NEAR(Model::e(w, "EFF_BAND")[0], 20 * kNm, 1e-5 * 20 * kNm); // the step of two floats
  EXPECT_NEAR(Model::e(w, "EFF_BAND")[1], 30 * kNm, 1e-5 * 30 * kNm); // the step of two floats
}

// Zero, negative and NaN errors of unflagged channels cannot weigh: they
// take no part, and a note says how many.
TEST(BinChannels, UnusableErrorsTakeNoPart) {
  Model m;
  m.wavelength("INS", {1000 * kNm, 1010 * kNm, 1020 * kNm, 1030 * kNm},
               {10 * kNm, 10 * kNm, 10 * kNm, 10 * kNm});
  qv_hdu *v2 = m.data(QV_OI_VIS2, "INS", 1, 4);
  // Only channel 0 can weigh. The first bin is then that channel alone, and the second bin has
  // none.
  const double val[4] = {0.5, 0.7, 0.3, 0.4}, err[4] = {0.1, 0.0, NAN, -0.1};
  for (int c = 0; c < 4; c++) {
    Model::d(v2, "VIS2DATA")[c] = val[c];
    Model::d(v2, "VIS2ERR")[c] = err[c];
  }
  int st = 0;
  File out = bin(m.f.get(), by_channels(2), &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *o = qv_file_table(out.get(), QV_OI_VIS2, 0);
  EXPECT_EQ(Model::d(o, "VIS2DATA")[0], 0.5);
  EXPECT_TRUE(std::isnan(Model::d(o, "VIS2DATA")[1]));
  // The bin is flagged although neither of its channels was, because no usable value remains in
  // it.
  EXPECT_EQ(Model::l(o, "FLAG")[1], 1);
  // The three are channels 1, 2 and 3, counted over both bins, including the one whose bin still
  // has a value.
  EXPECT_TRUE(any_note(out.get(), "3 unflagged VIS2DATA values whose VIS2ERR is zero, negative or not a number"))
      << ::testing::PrintToString(notes(out.get()));
}

// Phases average on the circle: never a mean of raw degrees across 180.
TEST(BinChannels, PhasesOnTheCircle) {
  Model m;
  m.wavelength("INS", {1000 * kNm, 1010 * kNm, 1020 * kNm, 1030 * kNm},
               {10 * kNm, 10 * kNm, 10 * kNm, 10 * kNm});
  qv_hdu *t3 = m.data(QV_OI_T3, "INS", 1, 4);
  // equal errors: mean 180, error sigma / sqrt 2; errors 1 and 2 deg:
  // atan2(sin 170 + sin(-160) / 4, cos 170 + cos(-160) / 4) = 175.86674 deg
  const double phi[4] = {170, -170, 170, -160}, err[4] = {2, 2, 1, 2};
  for (int c = 0; c < 4; c++) {
    Model::d(t3, "T3PHI")[c] = phi[c];
    Model::d(t3, "T3PHIERR")[c] = err[c];
    // The amplitudes get equal values and valid errors, so that only the phases are under test.
    Model::d(t3, "T3AMP")[c] = 1;
    Model::d(t3, "T3AMPERR")[c] = 0.1;
  }
  int st = 0;
  File out = bin(m.f.get(), by_channels(2), &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *o = qv_file_table(out.get(), QV_OI_T3, 0);
  // The absolute value is taken because 180 and -180 degrees are the same phase and rounding may
  // give either. A raw mean of 170 and -170 would be 0, the opposite direction.
  EXPECT_NEAR(std::fabs(Model::d(o, "T3PHI")[0]), 180.0, 1e-12);
  EXPECT_NEAR(Model::d(o, "T3PHIERR")[0], 2 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(Model::d(o, "T3PHI")[1], 175.86674, 1e-5);
  // linear propagation: a_k = w_k cos(phi_k - mean) / |sum w e^(i phi)|
  const double d1 = (170 - 175.86674) * M_PI / 180, d2 = (-160 - 175.86674 + 360) * M_PI / 180;
  // Length of the weighted vector sum, with weights 1 / err^2 of 1 and 1/4. The phases are 30
  // degrees apart, so R is about 1.223 and not the full 1.25.
  const double R = std::hypot(std::sin(170 * M_PI / 180) + 0.25 * std::sin(-160 * M_PI / 180),
                              std::cos(170 * M_PI / 180) + 0.25 * std::cos(-160 * M_PI / 180));
  // Each coefficient is the change of the mean phase per unit change of one input phase. The
  // deviations are about -5.87 and 24.13 degrees; d2 needs the added 360 to be the short way
  // round.
  const double a1 = std::cos(d1) / R, a2 = 0.25 * std::cos(d2) / R;
  // The factors 1 and 4 are the input variances in square degrees, so the expected error is in
  // degrees, about 0.895.
  EXPECT_NEAR(Model::d(o, "T3PHIERR")[1], std::sqrt(a1 * a1 * 1 + a2 * a2 * 4), 1e-5);
}

// --errors max: the scatter of the bin where it exceeds the propagation.
TEST(BinChannels, ErrorsAtLeastTheScatter) {
  Model m;
  m.wavelength("INS", {1000 * kNm, 1010 * kNm, 1020 * kNm, 1030 * kNm},
               {10 * kNm, 10 * kNm, 10 * kNm, 10 * kNm});
  qv_hdu *v2 = m.data(QV_OI_VIS2, "INS", 1, 4);
  // The first bin's values lie far apart for their errors: propagation gives only 0.01 / sqrt(2),
  // about 0.007, against a scatter of 0.3. The second bin has no scatter, so there propagation
  // wins.
  const double val[4] = {0.2, 0.8, 0.5, 0.5}, err[4] = {0.01, 0.01, 0.1, 0.1};
  for (int c = 0; c < 4; c++) {
    Model::d(v2, "VIS2DATA")[c] = val[c];
    Model::d(v2, "VIS2ERR")[c] = err[c];
  }
  qv_bin_spec s = by_channels(2);
  s.errors_max = 1;
  int st = 0;
  File out = bin(m.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *o = qv_file_table(out.get(), QV_OI_VIS2, 0);
  // sqrt(sum w (x - mean)^2 / ((n - 1) sum w)) = sqrt(2 * 1e4 * 0.09 / 2e4) = 0.3
  EXPECT_NEAR(Model::d(o, "VIS2ERR")[0], 0.3, 1e-12);
  // equal values: the propagated error stays
  EXPECT_NEAR(Model::d(o, "VIS2ERR")[1], 0.1 / std::sqrt(2.0), 1e-15);
}

// Bins never cross a gap in the channels, nor mix two instruments.
TEST(BinChannels, GapsAndInstruments) {
  Model m;
  // The centres jump by 80 nm between 1020 and 1100 while the bands are 10 nm wide; this is the
  // gap that no bin may cross.
  m.wavelength("A", {1000 * kNm, 1010 * kNm, 1020 * kNm, 1100 * kNm, 1110 * kNm, 1120 * kNm},
               std::vector<double>(6, 10 * kNm));
  m.wavelength("B", {2000 * kNm, 2020 * kNm, 2040 * kNm}, std::vector<double>(3, 20 * kNm));
  m.data(QV_OI_VIS2, "A", 2, 6);
  m.data(QV_OI_VIS2, "B", 2, 3);
  m.wavelength("EMPTY", {}, {}); // an instrument without channels stays so
  int st = 0;
  // Each run of A has three channels, fewer than the four asked for, so each becomes one short bin
  // and is not filled up from across the gap.
  File out = bin(m.f.get(), by_channels(4), &st);
  ASSERT_EQ(st, 0) << last_error();
  // A: {1000, 1010, 1020} and {1100, 1110, 1120}; B: one bin, B is narrower than 4
  qv_hdu *a = qv_file_table(out.get(), QV_OI_WAVELENGTH, 0), *b = qv_file_table(out.get(), QV_OI_WAVELENGTH, 1);
  ASSERT_EQ(qv_hdu_nrows(a), 2);
  EXPECT_FLOAT_EQ(Model::e(a, "EFF_WAVE")[0], static_cast<float>(1010 * kNm));
  EXPECT_FLOAT_EQ(Model::e(a, "EFF_WAVE")[1], static_cast<float>(1110 * kNm));
  // The centres span 20 nm and the two half bands add 10.
  EXPECT_NEAR(Model::e(a, "EFF_BAND")[0], 30 * kNm, 1e-5 * 30 * kNm); // the step of two floats
  ASSERT_EQ(qv_hdu_nrows(b), 1);
  EXPECT_FLOAT_EQ(Model::e(b, "EFF_WAVE")[0], static_cast<float>(2020 * kNm));
  // The channel axis of a data table must shrink with its own instrument's wavelength table: two
  // bins for A, one for B.
  EXPECT_EQ(qv_hdu_nwave(out.get(), qv_file_table(out.get(), QV_OI_VIS2, 0)), 2);
  EXPECT_EQ(qv_hdu_nwave(out.get(), qv_file_table(out.get(), QV_OI_VIS2, 1)), 1);
  EXPECT_TRUE(any_note(out.get(), "INSNAME 'B' is narrower than one bin"));

  // --insname: only A binned
  const char *names[] = {"A"};
  // Three channels per bin would turn B into a single bin, so its three remaining rows below show
  // that it was left alone.
  qv_bin_spec s = by_channels(3);
  s.ninsnames = 1;
  s.insnames = names;
  // The input is passed as const and stays as it was, so the same model can be binned again with
  // another spec.
  File onlyA = bin(m.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(onlyA.get(), QV_OI_WAVELENGTH, 0)), 2);
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(onlyA.get(), QV_OI_WAVELENGTH, 1)), 3);
}

TEST(BinChannels, ResolutionAndGrid) {
  Model m;
  std::vector<double> w, b;
  // Ten adjoining channels with centres from 2000 to 2090 nm, shared by the three specs of this
  // test.
  for (int i = 0; i < 10; i++) w.push_back((2000 + 10 * i) * kNm), b.push_back(10 * kNm);
  m.wavelength("INS", w, b);
  m.data(QV_OI_VIS2, "INS", 1, 10);
  // lambda/R = 2050/50 = 41 nm: four channels (40 nm) per bin
  qv_bin_spec s;
  qv_bin_init(&s);
  s.mode = QV_BIN_RESOLUTION;
  s.resolution = 50;
  int st = 0;
  File out = bin(m.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *ow = qv_file_table(out.get(), QV_OI_WAVELENGTH, 0);
  ASSERT_EQ(qv_hdu_nrows(ow), 3);
  EXPECT_FLOAT_EQ(Model::e(ow, "EFF_WAVE")[0], static_cast<float>(2015 * kNm));
  // The last bin takes what remains of ten channels after two bins of four: 2080 and 2090, with
  // mean 2085.
  EXPECT_FLOAT_EQ(Model::e(ow, "EFF_WAVE")[2], static_cast<float>(2085 * kNm));

  // edges 2005, 2025, 2062 nm: {2010, 2020}, {2030..2060}; the rest removed
  const double edges[] = {2005 * kNm, 2025 * kNm, 2062 * kNm};
  // Starts again from the defaults, so that the resolution set above does not carry over into the
  // grid spec.
  qv_bin_init(&s);
  s.mode = QV_BIN_GRID;
  s.edges = edges;
  // Three edges bound two bins.
  s.nedges = 3;
  // Assigning to out frees the previous result and with it the table ow pointed to, so ow is
  // fetched anew before use.
  out = bin(m.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  ow = qv_file_table(out.get(), QV_OI_WAVELENGTH, 0);
  ASSERT_EQ(qv_hdu_nrows(ow), 2);
  EXPECT_FLOAT_EQ(Model::e(ow, "EFF_WAVE")[0], static_cast<float>(2015 * kNm));
  EXPECT_FLOAT_EQ(Model::e(ow, "EFF_WAVE")[1], static_cast<float>(2045 * kNm));
  // The four are 2000 below the first edge, and 2070, 2080 and 2090 above the last.
  EXPECT_TRUE(any_note(out.get(), "4 channels outside the grid removed"));

  // the channels of another model as the grid: its edges are midpoints
  Model g;
  // The outer edges come from the half bands, 2010 - 10 = 2000 and 2040 + 20 = 2060, and the inner
  // one lies midway at 2025.
  g.wavelength("OTHER", {2010 * kNm, 2040 * kNm}, {20 * kNm, 40 * kNm});
  qv_bin_init(&s);
  s.mode = QV_BIN_GRID;
  // Only a pointer is stored, so g must live until the binning is done.
  s.grid = g.f.get();
  out = bin(m.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  ow = qv_file_table(out.get(), QV_OI_WAVELENGTH, 0);
  // [2000, 2025): 2000..2020; [2025, 2060): 2030..2050
  ASSERT_EQ(qv_hdu_nrows(ow), 2);
  EXPECT_FLOAT_EQ(Model::e(ow, "EFF_WAVE")[0], static_cast<float>(2010 * kNm));
  // The channel at 2060 sits on the upper edge and is left out; with it the mean would be 2045.
  EXPECT_FLOAT_EQ(Model::e(ow, "EFF_WAVE")[1], static_cast<float>(2040 * kNm));
}

// A grid is in metres; an EFF_WAVE in another unit is compared in its own.
TEST(BinChannels, GridAgainstWavelengthsInMicrometres) {
  Model m;
  qv_hdu *w = m.add(QV_OI_WAVELENGTH, 4, 0);
  Model::key(w, "INSNAME", "INS");
  int st = 0;
  for (const char *name : {"EFF_WAVE", "EFF_BAND"}) {
    // The standard column is replaced by one of the same name and format whose unit is um. The
    // status runs through all four calls and is checked once after the loop.
    qv_hdu_remove_column(w, name, &st);
    qv_hdu_add_column(w, name, 'E', 1, nullptr, 0, "um", -1, &st);
  }
  ASSERT_EQ(st, 0);
  for (int c = 0; c < 4; c++) {
    // Centres at 2.00, 2.01, 2.02 and 2.03. Compared as plain numbers with edges near 2e-6 they
    // would all miss the grid; in the same unit, 2.01 and 2.02 fall inside.
    Model::e(w, "EFF_WAVE")[c] = 2.0f + 0.01f * c;
    Model::e(w, "EFF_BAND")[c] = 0.01f;
  }
  m.data(QV_OI_VIS2, "INS", 1, 4);
  const double edges[] = {2005 * kNm, 2025 * kNm};
  qv_bin_spec s;
  qv_bin_init(&s);
  s.mode = QV_BIN_GRID, s.edges = edges, s.nedges = 2;
  File out = bin(m.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *ow = qv_file_table(out.get(), QV_OI_WAVELENGTH, 0);
  ASSERT_EQ(qv_hdu_nrows(ow), 1);
  EXPECT_FLOAT_EQ(Model::e(ow, "EFF_WAVE")[0], 2.015f);
  EXPECT_NEAR(Model::e(ow, "EFF_BAND")[0], 0.02, 1e-6);
}

// Columns that run over channels: each by its kind, or dropped with a note.
TEST(BinChannels, OtherColumns) {
  Model m;
  m.wavelength("INS", {1000 * kNm, 1010 * kNm, 1020 * kNm, 1030 * kNm}, std::vector<double>(4, 10 * kNm));
  qv_hdu *vis = m.data(QV_OI_VIS, "INS", 1, 4);
  // Four columns, one for each case: a channel-by-channel map, a real and an integer value per
  // channel, and a 2 by 4 shape that no rule covers.
  Model::add_column(vis, "VISREFMAP", 'L', 16, {4, 4});
  Model::add_column(vis, "NS_GAIN", 'D', 4);
  Model::add_column(vis, "NS_CODE", 'J', 4);
  Model::add_column(vis, "NS_PAIRS", 'D', 8, {2, 4});
  unsigned char *map = Model::l(vis, "VISREFMAP");
  // The first axis runs fastest, so the element for channel i and reference j is i + j * 4. In the
  // result, with two bins, it is i + j * 2.
  map[1 + 2 * 4] = 1; // channel 1 takes channel 2 as reference
  // The last gain belongs to the channel flagged below, so the second bin must give 5; taking 100
  // in would give 52.5.
  const double gain[4] = {1, 3, 5, 100};
  for (int c = 0; c < 4; c++) {
    Model::d(vis, "NS_GAIN")[c] = gain[c];
    Model::col<int32_t>(vis, "NS_CODE")[c] = 7 + c;
    Model::d(vis, "VISAMP")[c] = 1, Model::d(vis, "VISAMPERR")[c] = 0.1;
    Model::d(vis, "VISPHIERR")[c] = 1;
  }
  Model::l(vis, "FLAG")[3] = 1;
  int st = 0;
  File out = bin(m.f.get(), by_channels(2), &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *o = qv_file_table(out.get(), QV_OI_VIS, 0);
  const unsigned char *om = Model::l(o, "VISREFMAP");
  EXPECT_EQ(om[0 + 1 * 2], 1); // bin 0 refers to bin 1
  // The other three cells of the 2 by 2 map stay 0, so the reference is neither mirrored nor
  // spread to other bins.
  EXPECT_EQ(om[1 + 0 * 2] + om[0] + om[3], 0);
  EXPECT_EQ(Model::d(o, "NS_GAIN")[0], 2);  // mean
  EXPECT_EQ(Model::d(o, "NS_GAIN")[1], 5);  // of the unflagged
  EXPECT_EQ(Model::col<int32_t>(o, "NS_CODE")[1], 9); // first value
  EXPECT_EQ(qv_hdu_find_column(o, "NS_PAIRS"), nullptr);
  EXPECT_TRUE(any_note(out.get(), "column NS_PAIRS runs over channels in a form no binning rule takes; dropped"));
}

// OI_CORR: the new matrix is A C A^T of the rules' weights, normalised by
// the new errors; correlations inside a bin enlarge its error.
TEST(BinCorr, MatrixOfTheBins) {
  Model m;
  m.wavelength("INS", {1000 * kNm, 1010 * kNm, 1020 * kNm, 1030 * kNm}, std::vector<double>(4, 10 * kNm));
  qv_hdu *v2 = m.data(QV_OI_VIS2, "INS", 1, 4);
  Model::key(v2, "CORRNAME", "C");
  Model::add_column(v2, "CORRINDX_VIS2DATA", 'J', 1);
  // The index of the row's first channel in the matrix, counted from 1: channels 0 to 3 are
  // elements 3 to 6.
  Model::col<int32_t>(v2, "CORRINDX_VIS2DATA")[0] = 3;
  for (int c = 0; c < 4; c++) Model::d(v2, "VIS2DATA")[c] = 0.5, Model::d(v2, "VIS2ERR")[c] = 0.1;
  qv_hdu *corr = m.add(QV_OI_CORR, 2, 0);
  Model::key(corr, "CORRNAME", "C");
  int st = 0;
  // NDATA exceeds what the table uses; elements 1, 2, 7 and 8 belong to no value and have to
  // vanish from the new matrix.
  qv_header_set_long(qv_hdu_header(corr), "NDATA", 8, nullptr, &st);
  // channels 0-1 (elements 3, 4) correlate 0.5; channels 1-2 (4, 5) 0.4
  const int ii[2] = {3, 4}, jj[2] = {4, 5};
  const double rho[2] = {0.5, 0.4};
  for (int r = 0; r < 2; r++) {
    Model::col<int32_t>(corr, "IINDX")[r] = ii[r];
    Model::col<int32_t>(corr, "JINDX")[r] = jj[r];
    Model::d(corr, "CORR")[r] = rho[r];
  }
  File out = bin(m.f.get(), by_channels(2), &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *o = qv_file_table(out.get(), QV_OI_VIS2, 0);
  // var of bin 0: (1/4)(s^2 + s^2 + 2 * 0.5 s^2) = 0.75 s^2; bin 1: 0.5 s^2
  EXPECT_NEAR(Model::d(o, "VIS2ERR")[0], 0.1 * std::sqrt(0.75), 1e-15);
  // Channels 2 and 3 have no entry between them, so they count as uncorrelated and the error is
  // the usual s / sqrt(2).
  EXPECT_NEAR(Model::d(o, "VIS2ERR")[1], 0.1 * std::sqrt(0.5), 1e-15);
  // The new matrix is numbered afresh from 1, so the two bins are elements 1 and 2 and NDATA
  // becomes 2.
  EXPECT_EQ(Model::col<int32_t>(o, "CORRINDX_VIS2DATA")[0], 1);
  qv_hdu *oc = qv_file_table(out.get(), QV_OI_CORR, 0);
  long long ndata = 0;
  qv_header_get_long(qv_hdu_header_const(oc), "NDATA", &ndata, &st);
  EXPECT_EQ(ndata, 2);
  // Only the pair of different bins is stored. The 0.5 inside bin 0 has gone into that bin's error
  // and leaves no row.
  ASSERT_EQ(qv_hdu_nrows(oc), 1);
  EXPECT_EQ(Model::col<int32_t>(oc, "IINDX")[0], 1);
  EXPECT_EQ(Model::col<int32_t>(oc, "JINDX")[0], 2);
  // cov = (1/2)(1/2) 0.4 s^2 = 0.1 s^2
  EXPECT_NEAR(Model::d(oc, "CORR")[0], 0.1 / std::sqrt(0.75 * 0.5), 1e-14);

  // ranges that overlap cannot be told apart: refused, as is one beyond NDATA
  qv_hdu *two = m.data(QV_OI_VIS2, "INS", 2, 4);
  Model::key(two, "CORRNAME", "C");
  Model::add_column(two, "CORRINDX_VIS2DATA", 'J', 1);
  for (int c = 0; c < 8; c++) Model::d(two, "VIS2ERR")[c] = 0.1;
  // Both rows claim elements 1 to 4, which also run into elements 3 to 6 of the first table.
  for (int r = 0; r < 2; r++) Model::col<int32_t>(two, "CORRINDX_VIS2DATA")[r] = 1;
  EXPECT_EQ(bin(m.f.get(), by_channels(2), &st), nullptr);
  EXPECT_NE(last_error().find("index ranges of CORRINDX columns overlap"), std::string::npos);
  // Row 2 now needs elements 6 to 9 of 8. Row 1 still overlaps the first table, so this also fixes
  // which of the two refusals is reported.
  Model::col<int32_t>(two, "CORRINDX_VIS2DATA")[1] = 6;
  // The refusal above left the status nonzero, so it is set back before the next call.
  st = 0;
  EXPECT_EQ(bin(m.f.get(), by_channels(2), &st), nullptr);
  EXPECT_NE(last_error().find("CORRINDX_VIS2DATA of row 2 runs beyond NDATA of OI_CORR 'C'"),
            std::string::npos);
}

// OI_INSPOL follows its instrument's bins: the mean of each Jones term.
TEST(BinChannels, InspolFollowsItsInstrument) {
  Model m;
  m.wavelength("INS", {1000 * kNm, 1010 * kNm, 1020 * kNm, 1030 * kNm}, std::vector<double>(4, 10 * kNm));
  m.data(QV_OI_VIS2, "INS", 1, 4);
  qv_hdu *pol = m.add(QV_OI_INSPOL, 1, 4);
  int st = 0;
  // In OI_INSPOL the instrument is named in a column, row by row, and not by a header keyword as
  // in the data tables.
  qv_column_set_string(qv_hdu_find_column(pol, "INSNAME"), 0, "INS", &st);
  float *jxx = Model::col<float>(pol, "JXX"); // complex: pairs of floats
  const float re[4] = {1, 3, 5, 9}, im[4] = {0, 2, -2, 0};
  for (int c = 0; c < 4; c++) jxx[2 * c] = re[c], jxx[2 * c + 1] = im[c];
  File out = bin(m.f.get(), by_channels(2), &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *o = qv_file_table(out.get(), QV_OI_INSPOL, 0);
  // The repeat counts complex elements, so two bins mean four floats in ox.
  ASSERT_EQ(qv_column_repeat(qv_hdu_find_column(o, "JXX")), 2);
  const float *ox = Model::col<float>(o, "JXX");
  // Real and imaginary parts are averaged apart: (1 + 3) / 2 and (0 + 2) / 2, then (5 + 9) / 2 and
  // (-2 + 0) / 2.
  EXPECT_EQ(ox[0], 2);
  EXPECT_EQ(ox[1], 1);
  EXPECT_EQ(ox[2], 7);
  EXPECT_EQ(ox[3], -1);
}

// Records of one baseline within a window: MJD weighted by INT_TIME,
// INT_TIME summed, uv the mean, values by the same rules across records.
TEST(BinTime, WindowsOfOneBaseline) {
  Model m;
  m.wavelength("INS", {1000 * kNm, 1010 * kNm}, std::vector<double>(2, 10 * kNm));
  qv_hdu *v2 = m.data(QV_OI_VIS2, "INS", 4, 2);
  // Offsets of 0, 60, 30 and 120 s, deliberately out of order. Row 3 comes 60 s after row 1 but
  // 120 s after row 0, so a window must not grow with each record that joins it.
  const double mjd[4] = {58849.0, 58849.0 + 60 / 86400.0, 58849.0 + 30 / 86400.0, 58849.0 + 120 / 86400.0};
  const double it[4] = {10, 30, 5, 10};
  // Row 2 falls in time between rows 0 and 1 but is of another baseline, so it must neither join
  // them nor part them.
  const int sta[4][2] = {{1, 2}, {1, 2}, {1, 3}, {1, 2}};
  for (int r = 0; r < 4; r++) {
    Model::d(v2, "MJD")[r] = mjd[r];
    Model::d(v2, "INT_TIME")[r] = it[r];
    Model::d(v2, "UCOORD")[r] = 10 + r;
    Model::col<int16_t>(v2, "STA_INDEX")[2 * r] = static_cast<int16_t>(sta[r][0]);
    Model::col<int16_t>(v2, "STA_INDEX")[2 * r + 1] = static_cast<int16_t>(sta[r][1]);
    for (int c = 0; c < 2; c++) {
      Model::d(v2, "VIS2DATA")[2 * r + c] = 0.1 * (r + 1);
      Model::d(v2, "VIS2ERR")[2 * r + c] = 0.1;
    }
  }
  qv_bin_spec s;
  qv_bin_init(&s);
  // The window is in seconds. The mode is left at its default, so both channels stay apart: index
  // 1 of VIS2ERR below is the second channel of the first record.
  s.time = 100;
  int st = 0;
  File out = bin(m.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  qv_hdu *o = qv_file_table(out.get(), QV_OI_VIS2, 0);
  ASSERT_EQ(qv_hdu_nrows(o), 3); // {0, 1} of 1-2, {2} of 1-3, {3} of 1-2
  // Row 1 has three times the integration of row 0, which puts the mean 45 s after the start and
  // not 30.
  EXPECT_DOUBLE_EQ(Model::d(o, "MJD")[0], (10 * mjd[0] + 30 * mjd[1]) / 40);
  EXPECT_EQ(Model::d(o, "INT_TIME")[0], 40);
  // The uv mean has the same weights: 430 / 40 = 10.75, where a plain mean would be 10.5.
  EXPECT_DOUBLE_EQ(Model::d(o, "UCOORD")[0], (10 * 10 + 30 * 11) / 40.0);
  EXPECT_NEAR(Model::d(o, "VIS2DATA")[0], 0.15, 1e-15);
  EXPECT_NEAR(Model::d(o, "VIS2ERR")[1], 0.1 / std::sqrt(2.0), 1e-15);
  EXPECT_EQ(Model::d(o, "MJD")[1], mjd[2]);
  // STA_INDEX holds two stations per row, so element 3 is the second station of the second record,
  // the one from baseline 1-3.
  EXPECT_EQ(Model::col<int16_t>(o, "STA_INDEX")[3], 3);
  EXPECT_EQ(Model::d(o, "MJD")[2], mjd[3]);

  // a night runs from noon to noon (UTC here, no array position)
  Model n;
  n.wavelength("INS", {1000 * kNm}, {10 * kNm});
  qv_hdu *t = n.data(QV_OI_VIS2, "INS", 3, 1);
  // Noon UTC is at .5 of an MJD. The first two records lie between 58849.5 and 58850.5 although
  // the date changes between them; the third comes after that noon.
  const double nights[3] = {58849.9, 58850.2, 58850.6};
  for (int r = 0; r < 3; r++) Model::d(t, "MJD")[r] = nights[r];
  qv_bin_init(&s);
  s.per_night = 1;
  out = bin(n.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(out.get(), QV_OI_VIS2, 0)), 2);

  // at 118 degrees West, 01:12 and 13:12 UTC are one night (17:20 to 05:20
  // local), which noon UTC would cut in two
  Model w;
  w.wavelength("INS", {1000 * kNm}, {10 * kNm});
  // The array has no stations; only its header position matters here, found through the ARRNAME
  // that data() writes.
  qv_hdu *arr = w.add(QV_OI_ARRAY, 0, 0);
  Model::key(arr, "ARRNAME", "ARR");
  const double lon = -118.06 * M_PI / 180;
  // The longitude is the angle of (ARRAYX, ARRAYY), so the common factor for radius and latitude
  // cancels.
  qv_header_set_double(qv_hdu_header(arr), "ARRAYX", 6.371e6 * 0.8 * std::cos(lon), nullptr, &st);
  qv_header_set_double(qv_hdu_header(arr), "ARRAYY", 6.371e6 * 0.8 * std::sin(lon), nullptr, &st);
  qv_hdu *west = w.data(QV_OI_VIS2, "INS", 2, 1);
  Model::d(west, "MJD")[0] = 58850.05;
  Model::d(west, "MJD")[1] = 58850.55;
  // The spec still asks for one bin per night; only the array position differs from the case
  // before.
  out = bin(w.f.get(), s, &st);
  ASSERT_EQ(st, 0) << last_error();
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(out.get(), QV_OI_VIS2, 0)), 1);
}

// What cannot be binned is one line and no model.
TEST(BinRefusals, OneLineEach) {
  Model m;
  m.wavelength("INS", {1000 * kNm, 1010 * kNm, 1020 * kNm}, std::vector<double>(3, 10 * kNm));
  m.data(QV_OI_VIS2, "INS", 1, 3);
  Model none;
  none.wavelength("INS", {}, {});
  const double far[] = {3000 * kNm, 3100 * kNm};
  const char *bad[] = {"NOPE"};
  // The specs point into far and bad, and the files belong to m and none, so all of these are
  // declared before the cases and outlive them. The message need only be a part of the error.
  struct Case {
    const char *what;
    const qv_file *f;
    qv_bin_spec spec;
    const char *message;
  } cases[] = {
      {"wider than the band", m.f.get(), by_channels(4), "bins of 4 channels are wider than every instrument's band"},
      {"no channel", none.f.get(), by_channels(2), "no instrument has a channel to bin"},
      {"grid of nothing", m.f.get(), [&] {
         qv_bin_spec s;
         qv_bin_init(&s);
         s.mode = QV_BIN_GRID, s.edges = far, s.nedges = 2;
         return s;
       }(), "the grid matches no channel of the file"},
      {"resolution too low", m.f.get(), [&] {
         qv_bin_spec s;
         qv_bin_init(&s);
         s.mode = QV_BIN_RESOLUTION, s.resolution = 1;
         return s;
       }(), "are wider than every instrument's band"},
      {"unknown instrument", m.f.get(), [&] {
         qv_bin_spec s = by_channels(2);
         s.ninsnames = 1, s.insnames = bad;
         return s;
       }(), "no OI_WAVELENGTH is named 'NOPE'; the file has 'INS'"},
      {"zero channels", m.f.get(), by_channels(0), "channels per bin must be at least 1"},
  };
  for (const Case &c : cases) {
    int st = 0;
    File out = bin(c.f, c.spec, &st);
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_NE(st, 0) << c.what;
    EXPECT_NE(last_error().find(c.message), std::string::npos) << c.what;
  }
}

// Binning by one channel gives the input: every table, column and value.
TEST(BinExact, ByOneChannelOnRealFiles) {
  for (const char *name : {"examples/sample.fits", "tests/data/gravity-rev2.fits",
                           "tests/data/amber-rev1.fits", "tests/data/wide-strings-rev2.fits"}) {
    int st = 0;
    File in(qv_file_read(source(name).c_str(), &st));
    ASSERT_NE(in, nullptr) << name << ": " << last_error();
    File out = bin(in.get(), by_channels(1), &st);
    ASSERT_EQ(st, 0) << name << ": " << last_error();
    ASSERT_EQ(qv_file_nhdu(out.get()), qv_file_nhdu(in.get())) << name;
    // Starts at 1 because HDU 0 is the primary one, which in FITS cannot be a table.
    for (int i = 1; i < qv_file_nhdu(in.get()); i++) {
      const qv_hdu *a = qv_file_hdu(in.get(), i), *b = qv_file_hdu(out.get(), i);
      // Counts are asserted before the loops, which index both files by the input's numbers.
      ASSERT_EQ(qv_hdu_ncols(a), qv_hdu_ncols(b)) << name << " HDU " << i;
      ASSERT_EQ(qv_hdu_nrows(a), qv_hdu_nrows(b)) << name << " HDU " << i;
      for (int c = 0; c < qv_hdu_ncols(a); c++) {
        const qv_column *x = qv_hdu_column(a, c), *y = qv_hdu_column(b, c);
        ASSERT_STREQ(qv_column_name(x), qv_column_name(y));
        ASSERT_EQ(qv_column_repeat(x), qv_column_repeat(y)) << qv_column_name(x);
        const std::size_t bytes = static_cast<std::size_t>(qv_hdu_nrows(a)) *
                                  qv_column_row_elems(x) * qv_column_elem_size(x);
        // Bytes are compared and not numbers, so NaN matches an identical NaN and a mere change in
        // the sign of a zero would be noticed.
        EXPECT_EQ(std::memcmp(qv_column_data_const(x), qv_column_data_const(y), bytes), 0)
            << name << " HDU " << i << " " << qv_column_name(x);
      }
    }
  }
}

} // namespace
