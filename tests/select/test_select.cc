// The selection: its option texts, and what its plan keeps of a file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oifilter.h"
#include "oimodel.h"
#include "oiselect.h"
#include "qverror.h"

namespace {

// Owns one selection and turns each answer into text, so a test compares a refusal with a single
// EXPECT_EQ. Pass it by reference, as describe() does, because a copy would share s and both
// destructors would free it.
struct Sel {
  qv_selection *s = qv_selection_new();
  ~Sel() { qv_selection_free(s); }
  // "" when accepted, else the line it was refused with.
  std::string set(const char *name, const char *text) {
    // The error is cleared first, so a message found afterwards belongs to this call. A refusal
    // that records no error gives "?", which still differs from "".
    int status = 0;
    qv_error_clear();
    if (qv_selection_set(s, name, text, &status) == 0) return "";
    return qv_last_error() != nullptr ? qv_last_error()->message : "?";
  }
  // Judges the options together. A lower bound above its upper bound passes set() twice and is
  // refused only here.
  std::string check() {
    int status = 0;
    qv_error_clear();
    if (qv_selection_check(s, &status) == 0) return "";
    return qv_last_error() != nullptr ? qv_last_error()->message : "?";
  }
};

// Declared after the Model and the Sel in each test, so it is destroyed first, while the file and
// the selection still exist. p stays null when the plan is refused.
struct Plan {
  qv_plan *p = nullptr;
  ~Plan() { qv_plan_free(p); }
};

// Takes over the file it is given. The tests edit the file's tables in place through pointers that
// stay good only while this object lives.
struct Model {
  qv_file *f;
  explicit Model(qv_file *file) : f(file) {}
  ~Model() { qv_file_free(f); }
};

// Without the variable, the tests must run from the top of the source tree. A failed read is
// recorded but null is still returned, since gtest's ASSERT macros work only in functions
// returning void.
qv_file *sample() {
  const char *dir = std::getenv("QUORVEL_SOURCE_DIR");
  std::string path = std::string(dir ? dir : ".") + "/examples/sample.fits";
  int status = 0;
  qv_file *f = qv_file_read(path.c_str(), &status);
  EXPECT_NE(f, nullptr) << path;
  return f;
}

// The text comes from the C side and is released with free(). The returned string is built before
// d lets go of it.
std::string describe(const Sel &s) {
  std::unique_ptr<char, void (*)(void *)> d(qv_selection_describe(s.s), std::free);
  return d.get();
}

// Counts the nonzero bytes, whatever their value. The mask must hold n bytes and may not be null,
// so callers assert that first: a plan gives null where nothing is cut.
long count(const unsigned char *mask, long n) {
  long k = 0;
  for (long i = 0; i < n; i++) k += mask[i] != 0;
  return k;
}

// Spaces around a number are allowed, but nothing else may be left over, so "1500nm" and "1.5.3"
// fail. "1e999" is well formed and fails because it overflows to infinity.
TEST(SelectOptions, NumbersAreFiniteDecimalsWhatever) {
  struct {
    const char *text;
    bool accepted;
  } cases[] = {
      {"1500", true},  {" 1500", true},   {"1500 ", true},  {"1.5e3", true},  {"+2", true},
      {"-.5", true},   {"5.", true},      {"1E-3", true},   {"nan", false},   {"inf", false},
      {"-inf", false}, {"0x10", false},   {"1_500", false}, {"1500nm", false}, {"", false},
      {" ", false},    {"e5", false},     {"1e", false},    {"1e999", false}, {"1.5.3", false},
      {"1,5", false},  {"٣", false},
  };
  for (const auto &c : cases) {
    // A new selection for each text, so no case depends on what an earlier one set.
    Sel s;
    std::string why = s.set("wave-min", c.text);
    EXPECT_EQ(why.empty(), c.accepted) << "'" << c.text << "': " << why;
    if (!c.accepted) {
      // The refusal quotes the text untrimmed: a single space shows up as ' '.
      EXPECT_EQ(why, std::string("--wave-min: '") + c.text + "' is not a finite number");
    }
  }
}

// Repeating an option adds to its list: "A, B" and then "C" gives three names. Spaces around names
// and around the joining '-' are dropped, so "S3 - S4" is described as S3-S4.
TEST(SelectOptions, ListsUnionsAndRefusals) {
  Sel s;
  EXPECT_EQ(s.set("insname", "A, B"), "");
  EXPECT_EQ(s.set("insname", "C"), "");
  EXPECT_EQ(s.set("target-id", "1,2"), "");
  EXPECT_EQ(s.set("baseline", "S1-S2,S3 - S4"), "");
  EXPECT_EQ(s.set("exclude-target", "vega"), "");
  EXPECT_EQ(s.set("snr-min", "3"), "");
  EXPECT_EQ(s.set("accept-t3amp", "0"), "");
  // Only the lower SNR bound was given; the 1e+10 is the default upper one.
  EXPECT_EQ(describe(s), "INSNAME='A','B','C' TARGET_ID=1,2 not TARGET='vega' SNR 3-1e+10 "
                         "baselines S1-S2,S3-S4 no T3AMP");
  // Switching off T3AMP leaves the T3PHI of the same table accepted.
  EXPECT_FALSE(qv_selection_accepts(s.s, QV_OI_T3, "T3AMP"));
  EXPECT_TRUE(qv_selection_accepts(s.s, QV_OI_T3, "T3PHI"));

  struct {
    const char *name, *text, *why;
  } bad[] = {
      {"insname", "A,,B", "--insname: '' is not a name of 1 to 70 characters"},
      {"target-id", "-1", "--target-id: '-1' is not a TARGET_ID (a whole number from 0)"},
      {"target-id", "1.5", "--target-id: '1.5' is not a TARGET_ID (a whole number from 0)"},
      {"baseline", "S1", "--baseline: 'S1' is not two station names joined by '-'"},
      {"exclude-baseline", "S1-S2-S3", "--exclude-baseline: 'S1-S2-S3' is not two station "
                                       "names joined by '-'"},
      {"accept-vis", "yes", "--accept-vis: 'yes' is not an integer"},
      {"wavelength", "1", "no selection option --wavelength"},
  };
  // The temporary Sel lives to the end of the statement, so each bad text meets an empty
  // selection.
  for (const auto &b : bad) EXPECT_EQ(Sel().set(b.name, b.text), b.why) << b.name;

  // One bound alone is consistent, so the first check passes. The conflict appears once both are
  // set, and the message shows " 1500 " trimmed.
  Sel w;
  EXPECT_EQ(w.set("wave-min", "1800"), "");
  EXPECT_EQ(w.check(), "");
  EXPECT_EQ(w.set("wave-max", " 1500 "), "");
  EXPECT_EQ(w.check(), "--wave-min 1800 exceeds --wave-max 1500");
  // A given bound is also held against the default of the other: 2e10 is above 1e10. The given one
  // is quoted as typed, the default is written out in full.
  Sel d;
  EXPECT_EQ(d.set("snr-min", "2e10"), "");
  EXPECT_EQ(d.check(), "--snr-min 2e10 exceeds --snr-max 10000000000");
  EXPECT_EQ(describe(Sel()), "all data");
}

// No option: every HDU, row and channel stays and no flag is set, even for
// points the records' default SNR window flags (negative values, zero
// errors) and a record dated MJD -1.
TEST(SelectPlan, NoOptionKeepsEverything) {
  Model m(sample());
  qv_hdu *vis2 = qv_file_table(m.f, QV_OI_VIS2, 0);
  // This points into the model, so the assignments below change the file that is planned and
  // filtered.
  double *mjd = static_cast<double *>(qv_column_data(qv_hdu_find_column(vis2, "MJD")));
  mjd[0] = -1.0;
  qv_column *data = qv_hdu_find_column(vis2, "VIS2DATA");
  static_cast<double *>(qv_column_data(data))[0] = -0.1;
  Sel s;
  Plan p;
  int status = 0;
  p.p = qv_selection_plan(m.f, s.s, &status);
  ASSERT_NE(p.p, nullptr);
  for (int i = 0; i < qv_file_nhdu(m.f); i++) {
    long nwave = 0;
    EXPECT_FALSE(qv_plan_removes(p.p, i)) << i;
    // Null means that all rows stay, and likewise for channels and flags below. A mask full of
    // ones would fail here.
    EXPECT_EQ(qv_plan_rows(p.p, i), nullptr) << i;
    EXPECT_EQ(qv_plan_channels(p.p, i, &nwave), nullptr) << i;
    EXPECT_EQ(qv_plan_flags(p.p, i), nullptr) << i;
  }
  // The same file by the records' rules drops the record and flags the point.
  qv_filter_spec spec;
  qv_filter_init(&spec);
  Model cut(qv_file_filter(m.f, &spec, &status));
  ASSERT_NE(cut.f, nullptr);
  // Both edits are in row 0, so exactly one record is lost. This proves that the edits matter to
  // the default rules, which the selection must not apply.
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(cut.f, QV_OI_VIS2, 0)), qv_hdu_nrows(vis2) - 1);
  Model kept(qv_file_select(m.f, s.s, &status));
  ASSERT_NE(kept.f, nullptr);
  EXPECT_EQ(qv_hdu_nrows(qv_file_table(kept.f, QV_OI_VIS2, 0)), qv_hdu_nrows(vis2));
}

// The questions the copies of the selection used to answer differently.
TEST(SelectPlan, OneAnswerToEachQuestion) {
  int status = 0;
  {
    // A baseline of exactly 5 m is inside a window ending at 5 m.
    Model m(sample());
    qv_hdu *vis2 = qv_file_table(m.f, QV_OI_VIS2, 0);
    // With U = 3 and V = 4 the length is sqrt(9 + 16) = 5, exactly the limit set below. A strict
    // comparison would keep no row.
    static_cast<double *>(qv_column_data(qv_hdu_find_column(vis2, "UCOORD")))[0] = 3.0;
    static_cast<double *>(qv_column_data(qv_hdu_find_column(vis2, "VCOORD")))[0] = 4.0;
    Sel s;
    s.set("bas-max", "5");
    Plan p;
    p.p = qv_selection_plan(m.f, s.s, &status);
    ASSERT_NE(p.p, nullptr);
    const int i = qv_file_hdu_index(m.f, vis2);
    ASSERT_NE(qv_plan_rows(p.p, i), nullptr);
    EXPECT_EQ(count(qv_plan_rows(p.p, i), qv_hdu_nrows(vis2)), 1);
    EXPECT_TRUE(qv_plan_rows(p.p, i)[0]);
  }
  {
    // EFF_WAVE in micrometres: the window in nm finds the H band.
    Model m(sample());
    qv_hdu *w = qv_file_table(m.f, QV_OI_WAVELENGTH, 0);
    qv_column *eff = qv_hdu_find_column(w, "EFF_WAVE");
    float *v = static_cast<float *>(qv_column_data(eff));
    // Values and unit change together: 1.525e-6 m becomes 1.525 um, which the window must still
    // see as 1525 nm.
    for (long long r = 0; r < qv_hdu_nrows(w); r++) v[r] *= 1.0e6f;
    qv_column_set_unit(eff, "um", &status);
    ASSERT_EQ(status, 0);
    Sel s;
    s.set("wave-min", "1500");
    s.set("wave-max", "1600");
    Plan p;
    p.p = qv_selection_plan(m.f, s.s, &status);
    ASSERT_NE(p.p, nullptr);
    const int wi = qv_file_hdu_index(m.f, w);
    EXPECT_FALSE(qv_plan_removes(p.p, wi));
    ASSERT_NE(qv_plan_rows(p.p, wi), nullptr);
    EXPECT_EQ(count(qv_plan_rows(p.p, wi), qv_hdu_nrows(w)), 2); // 1525 and 1575 nm
    const int vi = qv_file_hdu_index(m.f, qv_file_table(m.f, QV_OI_VIS2, 0));
    double toMetres = 0;
    EXPECT_EQ(qv_plan_wavelength(p.p, vi, &toMetres), wi);
    // The factor takes the stored values to metres: 1.525 times 1e-6.
    EXPECT_EQ(toMetres, 1.0e-6);
  }
  {
    // Two OI_WAVELENGTH of one INSNAME: the first one's channels, whatever
    // the later one says.
    Model m(sample());
    qv_hdu *first = qv_file_table(m.f, QV_OI_WAVELENGTH, 0);
    // The copy keeps its INSNAME, so two tables now answer to one name. The pointer to the first
    // is used again below and must survive the insertion.
    qv_hdu *later = qv_file_insert_copy(m.f, first, -1, &status);
    ASSERT_EQ(status, 0);
    float *v = static_cast<float *>(qv_column_data(qv_hdu_find_column(later, "EFF_WAVE")));
    // Doubling takes 1525 nm to 3050 nm, which puts the copy outside the window.
    for (long long r = 0; r < qv_hdu_nrows(later); r++) v[r] *= 2.0f;
    Sel s;
    s.set("wave-max", "1600");
    Plan p;
    p.p = qv_selection_plan(m.f, s.s, &status);
    ASSERT_NE(p.p, nullptr);
    EXPECT_TRUE(qv_plan_removes(p.p, qv_file_hdu_index(m.f, later))); // none below 1600 nm
    // A string value on one FITS card has at most 68 characters, plus the closing null.
    char ins[69];
    qv_header_get_string(qv_hdu_header_const(first), "INSNAME", ins, &status);
    for (int k = 0; k < qv_file_count(m.f, QV_OI_VIS2); k++) {
      qv_hdu *t = qv_file_table(m.f, QV_OI_VIS2, k);
      char tins[69];
      qv_header_get_string(qv_hdu_header_const(t), "INSNAME", tins, &status);
      // Tables of another instrument are not tied to either of the two wavelength tables.
      if (std::strcmp(ins, tins) != 0) continue;
      const int vi = qv_file_hdu_index(m.f, t);
      EXPECT_FALSE(qv_plan_removes(p.p, vi));
      // The factor pointer may be null when only the index is wanted.
      EXPECT_EQ(qv_plan_wavelength(p.p, vi, nullptr), qv_file_hdu_index(m.f, first));
    }
  }
}

// set() accepts these texts because it knows no file; only the plan can compare them with one.
// Case counts for ARRNAME, and in a list just the unknown name is reported: H7, not SYNTH_H6.
TEST(SelectPlan, NamesTheFileLacksAreRefusedWithItsOwn) {
  Model m(sample());
  struct {
    const char *name, *text, *why;
  } cases[] = {
      {"insname", "SYNTH_H6,H7", "--insname: no OI_WAVELENGTH is named 'H7'; the file has "
                                 "'SYNTH_H6', 'SYNTH_K25'"},
      {"arrname", "synth_4t", "--arrname: no OI_ARRAY is named 'synth_4t'; the file has "
                              "'SYNTH_4T'"},
      {"target-id", "3", "--target-id: no target has TARGET_ID 3; the file has "
                         "1 'SYNTH BINARY', 2 'SYNTH UD STAR'"},
      {"exclude-target", "vega", "--exclude-target: no target is named 'vega'; the file has "
                                 "1 'SYNTH BINARY', 2 'SYNTH UD STAR'"},
      {"station", "S01,S99", "--station: no station is named 'S99'; the file has "
                             "'S01', 'S07', 'S12', 'S20'"},
  };
  for (const auto &c : cases) {
    Sel s;
    ASSERT_EQ(s.set(c.name, c.text), "");
    int status = 0;
    qv_error_clear();
    Plan p;
    p.p = qv_selection_plan(m.f, s.s, &status);
    EXPECT_EQ(p.p, nullptr);
    ASSERT_NE(qv_last_error(), nullptr);
    EXPECT_EQ(std::string(qv_last_error()->message), c.why);
  }
  // Names count loosely where the user types them: stations, targets.
  Sel s;
  // Case and inner spaces do not count, so "s 01" finds S01, and a telescope name serves as well
  // as a station name. In the target below, '_' stands for a space.
  ASSERT_EQ(s.set("station", "s 01,t2,S12"), ""); // T2 is S07's telescope
  ASSERT_EQ(s.set("target", "synth_binary"), "");
  int status = 0;
  Plan p;
  p.p = qv_selection_plan(m.f, s.s, &status);
  EXPECT_NE(p.p, nullptr);
}

} // namespace
