// The model filter: on OI_VIS, OI_VIS2 and OI_T3 it decides what
// apply_oi_filter decides (record for record, through qv_file_to_oi_fits),
// and everything else follows those decisions.
#include <gtest/gtest.h>

#include <fitsio.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qverror.h"
#include "fixtures.h"
#include "oiconvert.h"
#include "oifile.h"
#include "oifilter.h"
#include "quorvel.h"

namespace {

// Resolves a path against QUORVEL_SOURCE_DIR, or against ".." when the variable is unset, so
// "fuzz/corpus/wide.fits" is then sought one level above the working directory.
std::string source(const std::string &rel) {
  const char *dir = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(dir ? dir : "..") + "/" + rel;
}

// Sole owner of a model handle. Copying is deleted because two owners would free the same handle;
// the functions here that return a bare qv_file pointer pass ownership on, and their callers wrap
// it at once.
struct Model {
  qv_file *f = nullptr;
  explicit Model(qv_file *file = nullptr) : f(file) {}
  ~Model() { qv_file_free(f); }
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;
  void reset(qv_file *file) {
    qv_file_free(f);
    f = file;
  }
};

// Owns an oi_fits once held is set. The struct starts as zero bytes, and held stays false until a
// read or a filter has filled it, so a test that stops before that point does not call
// free_oi_fits on a dataset that was not built.
struct Dataset {
  oi_fits oi;
  bool held = false;
  Dataset() { std::memset(&oi, 0, sizeof oi); }
  ~Dataset() {
    if (held) free_oi_fits(&oi);
  }
};

std::string last_error() {
  const qv_error *e = qv_last_error();
  return e ? e->message : "";
}

/* ---- Record-by-record comparison -------------------------------------- */

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The arguments are evaluated again for the failure message, so they must have no side effects.
// Float values widen to double without loss, so one helper serves both precisions.
#define SAME_VALUE(a, b, what) \
  EXPECT_TRUE(same((a), (b))) << what << ": " << (a) << " vs " << (b)
// The fields are character arrays in two different structs; their text is compared, not their
// addresses.
#define SAME_STR(a, b, what) EXPECT_STREQ((a), (b)) << what

// Turns a GList into a vector in list order, so tables can be compared by index. The pointers are
// borrowed: they stay valid as long as the oi_fits that owns the list.
template <typename T>
std::vector<T *> items(GList *list) {
  std::vector<T *> v;
  for (GList *l = list; l; l = l->next) v.push_back(static_cast<T *>(l->data));
  return v;
}

// Rows are compared by position, so the order of the targets and their renumbered TARGET_ID must
// agree as well. A failed ASSERT leaves only this helper; the calling test looks at
// HasFatalFailure to stop.
void expect_same_targets(const oi_target &a, const oi_target &b) {
  EXPECT_EQ(a.revision, b.revision);
  ASSERT_EQ(a.ntarget, b.ntarget);
  for (int i = 0; i < a.ntarget; i++) {
    const target &x = a.targ[i], &y = b.targ[i];
    std::string w = "target " + std::to_string(i);
    EXPECT_EQ(x.target_id, y.target_id) << w;
    SAME_STR(x.target, y.target, w);
    SAME_VALUE(x.raep0, y.raep0, w);
    SAME_VALUE(x.decep0, y.decep0, w);
    SAME_VALUE(x.equinox, y.equinox, w);
    SAME_VALUE(x.ra_err, y.ra_err, w);
    SAME_VALUE(x.dec_err, y.dec_err, w);
    SAME_VALUE(x.sysvel, y.sysvel, w);
    SAME_STR(x.veltyp, y.veltyp, w);
    SAME_STR(x.veldef, y.veldef, w);
    SAME_VALUE(x.pmra, y.pmra, w);
    SAME_VALUE(x.pmdec, y.pmdec, w);
    SAME_VALUE(x.pmra_err, y.pmra_err, w);
    SAME_VALUE(x.pmdec_err, y.pmdec_err, w);
    SAME_VALUE(x.parallax, y.parallax, w);
    SAME_VALUE(x.para_err, y.para_err, w);
    SAME_STR(x.spectyp, y.spectyp, w);
  }
}

void expect_same_arrays(const oi_fits &a, const oi_fits &b) {
  auto x = items<oi_array>(a.arrayList), y = items<oi_array>(b.arrayList);
  // The count field and the list are separate pieces of data in oi_fits, so both are compared.
  ASSERT_EQ(a.numArray, b.numArray);
  ASSERT_EQ(x.size(), y.size());
  for (size_t t = 0; t < x.size(); t++) {
    std::string w = "OI_ARRAY " + std::to_string(t);
    EXPECT_EQ(x[t]->revision, y[t]->revision) << w;
    SAME_STR(x[t]->arrname, y[t]->arrname, w);
    SAME_STR(x[t]->frame, y[t]->frame, w);
    SAME_VALUE(x[t]->arrayx, y[t]->arrayx, w);
    SAME_VALUE(x[t]->arrayy, y[t]->arrayy, w);
    SAME_VALUE(x[t]->arrayz, y[t]->arrayz, w);
    ASSERT_EQ(x[t]->nelement, y[t]->nelement) << w;
    for (int e = 0; e < x[t]->nelement; e++) {
      const element &p = x[t]->elem[e], &q = y[t]->elem[e];
      SAME_STR(p.tel_name, q.tel_name, w);
      SAME_STR(p.sta_name, q.sta_name, w);
      EXPECT_EQ(p.sta_index, q.sta_index) << w;
      SAME_VALUE(p.diameter, q.diameter, w);
      for (int k = 0; k < 3; k++) SAME_VALUE(p.staxyz[k], q.staxyz[k], w);
    }
  }
}

// Wavelength tables are matched by position and not by INSNAME, because a dataset may hold two of
// the same name, as twin_dataset does.
void expect_same_wavelengths(const oi_fits &a, const oi_fits &b) {
  auto x = items<oi_wavelength>(a.wavelengthList), y = items<oi_wavelength>(b.wavelengthList);
  ASSERT_EQ(a.numWavelength, b.numWavelength);
  ASSERT_EQ(x.size(), y.size());
  for (size_t t = 0; t < x.size(); t++) {
    std::string w = "OI_WAVELENGTH " + std::to_string(t);
    EXPECT_EQ(x[t]->revision, y[t]->revision) << w;
    SAME_STR(x[t]->insname, y[t]->insname, w);
    ASSERT_EQ(x[t]->nwave, y[t]->nwave) << w;
    for (int i = 0; i < x[t]->nwave; i++) {
      SAME_VALUE(x[t]->eff_wave[i], y[t]->eff_wave[i], w);
      SAME_VALUE(x[t]->eff_band[i], y[t]->eff_band[i], w);
    }
  }
}

// Works for the three data table types, which share these field names. Row and channel counts are
// part of the comparison because a filter that cuts too little or too much shows up here first.
template <typename Tab>
void expect_same_head(const Tab &x, const Tab &y, const std::string &w) {
  EXPECT_EQ(x.revision, y.revision) << w;
  SAME_STR(x.date_obs, y.date_obs, w);
  SAME_STR(x.arrname, y.arrname, w);
  SAME_STR(x.insname, y.insname, w);
  ASSERT_EQ(x.numrec, y.numrec) << w;
  ASSERT_EQ(x.nwave, y.nwave) << w;
}

// Holds the fields that records of OI_VIS, OI_VIS2 and OI_T3 have in common; coordinates and
// stations differ between them and are compared by the caller.
template <typename Rec>
void expect_same_times(const Rec &p, const Rec &q, const std::string &w) {
  EXPECT_EQ(p.target_id, q.target_id) << w;
  SAME_VALUE(p.time, q.time, w);
  SAME_VALUE(p.mjd, q.mjd, w);
  SAME_VALUE(p.int_time, q.int_time, w);
}

// Flags compare as flags: the model holds logicals, the records any byte.
void expect_same_channels(const DATA *const *x, const DATA *const *y, int narrays,
                          const BOOL *fx_, const BOOL *fy, int nwave, const std::string &w) {
  for (int i = 0; i < nwave; i++) {
    // x and y are arrays of column pointers in the same order, so k picks the same quantity on
    // both sides, and i the channel within it.
    for (int k = 0; k < narrays; k++) SAME_VALUE(x[k][i], y[k][i], w + " channel " + std::to_string(i));
    // Comparing with zero first makes a flag byte of 1 equal to one of 7: both mean flagged.
    EXPECT_EQ(fx_[i] != 0, fy[i] != 0) << w << " flag of channel " << i;
  }
}

// Lower-case names hold the tables of the first dataset, upper-case names those of the second. The
// three blocks differ in the coordinates, in the number of stations (two for a baseline, three for
// a triangle) and in the value columns passed on: four for OI_VIS and OI_T3, two for OI_VIS2.
void expect_same_data(const oi_fits &a, const oi_fits &b) {
  auto v = items<oi_vis>(a.visList), V = items<oi_vis>(b.visList);
  ASSERT_EQ(a.numVis, b.numVis);
  ASSERT_EQ(v.size(), V.size());
  for (size_t t = 0; t < v.size(); t++) {
    std::string w = "OI_VIS " + std::to_string(t);
    expect_same_head(*v[t], *V[t], w);
    for (long r = 0; r < v[t]->numrec; r++) {
      const oi_vis_record &p = v[t]->record[r], &q = V[t]->record[r];
      std::string wr = w + " record " + std::to_string(r);
      expect_same_times(p, q, wr);
      SAME_VALUE(p.ucoord, q.ucoord, wr);
      SAME_VALUE(p.vcoord, q.vcoord, wr);
      for (int k = 0; k < 2; k++) EXPECT_EQ(p.sta_index[k], q.sta_index[k]) << wr;
      const DATA *x[] = {p.visamp, p.visamperr, p.visphi, p.visphierr};
      const DATA *y[] = {q.visamp, q.visamperr, q.visphi, q.visphierr};
      expect_same_channels(x, y, 4, p.flag, q.flag, v[t]->nwave, wr);
    }
  }
  auto v2 = items<oi_vis2>(a.vis2List), V2 = items<oi_vis2>(b.vis2List);
  ASSERT_EQ(a.numVis2, b.numVis2);
  ASSERT_EQ(v2.size(), V2.size());
  for (size_t t = 0; t < v2.size(); t++) {
    std::string w = "OI_VIS2 " + std::to_string(t);
    expect_same_head(*v2[t], *V2[t], w);
    for (long r = 0; r < v2[t]->numrec; r++) {
      const oi_vis2_record &p = v2[t]->record[r], &q = V2[t]->record[r];
      std::string wr = w + " record " + std::to_string(r);
      expect_same_times(p, q, wr);
      SAME_VALUE(p.ucoord, q.ucoord, wr);
      SAME_VALUE(p.vcoord, q.vcoord, wr);
      for (int k = 0; k < 2; k++) EXPECT_EQ(p.sta_index[k], q.sta_index[k]) << wr;
      const DATA *x[] = {p.vis2data, p.vis2err};
      const DATA *y[] = {q.vis2data, q.vis2err};
      expect_same_channels(x, y, 2, p.flag, q.flag, v2[t]->nwave, wr);
    }
  }
  auto t3 = items<oi_t3>(a.t3List), T3 = items<oi_t3>(b.t3List);
  ASSERT_EQ(a.numT3, b.numT3);
  ASSERT_EQ(t3.size(), T3.size());
  for (size_t t = 0; t < t3.size(); t++) {
    std::string w = "OI_T3 " + std::to_string(t);
    expect_same_head(*t3[t], *T3[t], w);
    for (long r = 0; r < t3[t]->numrec; r++) {
      const oi_t3_record &p = t3[t]->record[r], &q = T3[t]->record[r];
      std::string wr = w + " record " + std::to_string(r);
      expect_same_times(p, q, wr);
      SAME_VALUE(p.u1coord, q.u1coord, wr);
      SAME_VALUE(p.v1coord, q.v1coord, wr);
      SAME_VALUE(p.u2coord, q.u2coord, wr);
      SAME_VALUE(p.v2coord, q.v2coord, wr);
      for (int k = 0; k < 3; k++) EXPECT_EQ(p.sta_index[k], q.sta_index[k]) << wr;
      const DATA *x[] = {p.t3amp, p.t3amperr, p.t3phi, p.t3phierr};
      const DATA *y[] = {q.t3amp, q.t3amperr, q.t3phi, q.t3phierr};
      expect_same_channels(x, y, 4, p.flag, q.flag, t3[t]->nwave, wr);
    }
  }
}

// The first argument is what apply_oi_filter gave, the second what came through the model. Targets
// carry a trace line of their own because their messages name just the row.
void expect_same_dataset(const oi_fits &expected, const oi_fits &actual) {
  {
    SCOPED_TRACE("OI_TARGET");
    expect_same_targets(expected.targets, actual.targets);
  }
  expect_same_arrays(expected, actual);
  expect_same_wavelengths(expected, actual);
  expect_same_data(expected, actual);
}

/* ---- Equivalence with apply_oi_filter ---------------------------------- */

// Datasets written with write_oi_fits: the edge cases of the record filter.
std::string write_dataset(const std::string &name, oi_fits *oi) {
  std::string path = fx::temp_path(name);
  // CFITSIO refuses to create a file that already exists, so one left by an earlier run is removed
  // first.
  std::remove(path.c_str());
  int status = 0;
  write_oi_fits(path.c_str(), *oi, &status);
  EXPECT_EQ(status, 0) << path;
  // The dataset is consumed: its records are freed here, also when writing failed, and the caller
  // must not use them again.
  free_oi_fits(oi);
  return path;
}

// Puts boundary values into a small generated dataset, so that the windows in cases meet them.
// Five channels and eight records leave room for the indices used below, and each special value
// sits in its own record or channel so that one does not hide another.
std::string edge_dataset() {
  oi_fits oi;
  fx::Shape shape;
  shape.ntarget = 3;
  shape.nwave = 5;
  shape.numrec = 8;
  fx::build_dataset(&oi, shape);
  // Two rows with TARGET_ID 2: the last one is the one chosen.
  oi.targets.targ[2].target_id = 2;
  oi_wavelength *w = static_cast<oi_wavelength *>(oi.wavelengthList->data);
  w->eff_wave[4] = NAN; // passes every window
  oi_vis *v = static_cast<oi_vis *>(oi.visList->data);
  v->record[0].visamperr[1] = 0.0;           // infinite ratio: flagged
  v->record[0].visamp[2] = 0.0;              // 0/0: never flagged
  v->record[0].visamperr[2] = 0.0;
  v->record[1].mjd = NAN;                    // passes every MJD window
  v->record[2].target_id = 0;
  // One record with its five channels flagged tells accept_flagged = 0 apart from the default,
  // which keeps such a record.
  for (int c = 0; c < 5; c++) v->record[3].flag[c] = 1; // all flagged
  oi_vis2 *v2 = static_cast<oi_vis2 *>(oi.vis2List->data);
  v2->record[1].vis2data[3] = -0.2;          // negative ratio
  // Length is sqrt(3 * 3 + 4 * 4) = 5, which is both ends of the "bas 5-5" case: the two filters
  // must treat an exact boundary alike.
  v2->record[2].ucoord = 3.0;                // 5 m exactly
  v2->record[2].vcoord = 4.0;
  oi_t3 *t3 = static_cast<oi_t3 *>(oi.t3List->data);
  // The sides are (3, 4) and (-3, -4), both 5 m long; their sum (0, 0) is the third. A filter that
  // tested two sides only would decide differently for a window that excludes 0.
  t3->record[1].u1coord = 3.0;               // third side 0 m
  t3->record[1].v1coord = 4.0;
  t3->record[1].u2coord = -3.0;
  t3->record[1].v2coord = -4.0;
  t3->record[2].t3phierr[0] = 0.0;
  return write_dataset("edges.fits", &oi);
}

// A second OI_WAVELENGTH of the same INSNAME (the later mask wins), data
// tables wider and narrower than their instrument, an instrument whose
// channels every window below cuts, and a target the data do not use.
std::string twin_dataset() {
  oi_fits oi;
  fx::Shape shape;
  shape.nwave = 4;
  shape.numrec = 5;
  fx::build_dataset(&oi, shape);
  oi_fits wide;
  fx::Shape wideShape;
  wideShape.nwave = 6;
  wideShape.numrec = 3;
  fx::build_dataset(&wide, wideShape);
  // The twin keeps the INSNAME but has other wavelengths in channels 0 and 3, so a window can cut
  // different channels from the two tables. Which mask a data table gets then becomes visible.
  oi_wavelength *twin = dup_oi_wavelength(static_cast<oi_wavelength *>(oi.wavelengthList->data));
  twin->eff_wave[0] = 1.0e-6f;
  twin->eff_wave[3] = 3.0e-6f;
  oi.wavelengthList = g_list_append(oi.wavelengthList, twin);
  oi.numWavelength++;
  oi_wavelength *far = dup_oi_wavelength(twin);
  std::strcpy(far->insname, "INS_FAR");
  // 9.0e-5 m is put into the whole table, far from the wavelengths of the twin, so that data
  // naming INS_FAR can lose their last channel.
  for (int i = 0; i < far->nwave; i++) far->eff_wave[i] = 9.0e-5f;
  oi.wavelengthList = g_list_append(oi.wavelengthList, far);
  oi.numWavelength++;
  // The table is duplicated because wide is freed below while the copy lives on in oi. It has six
  // channels, but the instrument its INSNAME refers to has four in this dataset.
  oi_vis2 *wider = dup_oi_vis2(static_cast<oi_vis2 *>(wide.vis2List->data));
  oi.vis2List = g_list_append(oi.vis2List, wider);
  oi.numVis2++;
  oi_vis2 *onFar = dup_oi_vis2(wider);
  std::strcpy(onFar->insname, "INS_FAR");
  oi.vis2List = g_list_append(oi.vis2List, onFar);
  oi.numVis2++;
  oi_t3 *narrow = dup_oi_t3(static_cast<oi_t3 *>(oi.t3List->data));
  // Lowering nwave after the copy makes the table two channels wide, against four in its
  // OI_WAVELENGTH.
  narrow->nwave = 2;
  std::strcpy(narrow->arrname, "");
  oi.t3List = g_list_append(oi.t3List, narrow);
  oi.numT3++;
  free_oi_fits(&wide);
  return write_dataset("twins.fits", &oi);
}

// Real and generated files together. The two generated ones are written anew on each call, since
// they need values that the files in the source tree are not known to have.
std::vector<std::string> equivalence_files() {
  std::vector<std::string> files = {
      source("examples/sample.fits"),          source("tests/data/amber-rev1.fits"),
      source("tests/data/gravity-rev2.fits"),  source("tests/data/wide-strings-rev2.fits"),
      source("fuzz/corpus/mismatched.fits"),   source("fuzz/corpus/narrow.fits"),
      source("fuzz/corpus/reordered.fits"),    source("fuzz/corpus/sample.fits"),
      source("fuzz/corpus/targets_only.fits"), source("fuzz/corpus/wide.fits"),
  };
  files.push_back(edge_dataset());
  files.push_back(twin_dataset());
  return files;
}

// What the file holds, to aim windows at the middle of its data.
struct Span {
  std::vector<double> mjds, lengths;
  std::vector<float> waves;
  std::string arrname, lastInsname;
  template <typename Tab>
  void data(GList *list) {
    for (Tab *t : items<Tab>(list))
      for (long r = 0; r < t->numrec; r++) {
        // NaN has no place in an ordering, so it is left out before std::sort, which needs a
        // consistent one.
        if (!std::isnan(t->record[r].mjd)) mjds.push_back(t->record[r].mjd);
      }
  }
  explicit Span(const oi_fits &oi) {
    data<oi_vis>(oi.visList);
    data<oi_vis2>(oi.vis2List);
    data<oi_t3>(oi.t3List);
    for (oi_vis2 *t : items<oi_vis2>(oi.vis2List))
      for (long r = 0; r < t->numrec; r++)
        lengths.push_back(std::hypot(t->record[r].ucoord, t->record[r].vcoord));
    for (oi_wavelength *w : items<oi_wavelength>(oi.wavelengthList)) {
      for (int i = 0; i < w->nwave; i++)
        if (!std::isnan(w->eff_wave[i])) waves.push_back(w->eff_wave[i]);
      // Overwritten on each turn, so the name of the last table stays. In twin_dataset that is
      // INS_FAR, not the name that two tables share.
      lastInsname = w->insname;
    }
    if (oi.numArray) arrname = static_cast<oi_array *>(oi.arrayList->data)->arrname;
    std::sort(mjds.begin(), mjds.end());
    std::sort(lengths.begin(), lengths.end());
    std::sort(waves.begin(), waves.end());
  }
  // Picks the element at fraction q of a sorted list, rounding down: with 6 values and q = 0.5 the
  // index is 0.5 * 5 = 2.5, cut to 2. An empty list gives otherwise, so files without data still
  // get a defined window.
  template <typename T>
  static T at(const std::vector<T> &v, double q, T otherwise) {
    return v.empty() ? otherwise : v[static_cast<size_t>(q * (v.size() - 1))];
  }
};

// set changes a freshly initialised spec, so whatever a case leaves alone keeps its default. The
// Span lets it adapt to the file.
struct Case {
  const char *name;
  std::function<void(oi_filter_spec &, const Span &)> set;
};

const Case cases[] = {
    {"default", [](oi_filter_spec &, const Span &) {}},
    {"arrname", [](oi_filter_spec &f, const Span &s) { g_strlcpy(f.arrname, s.arrname.c_str(), 71); }},
    {"arrname missing", [](oi_filter_spec &f, const Span &) { g_strlcpy(f.arrname, "vlti", 71); }},
    {"insname", [](oi_filter_spec &f, const Span &s) { g_strlcpy(f.insname, s.lastInsname.c_str(), 71); }},
    {"insname missing", [](oi_filter_spec &f, const Span &) { g_strlcpy(f.insname, "NONE", 71); }},
    {"target 1", [](oi_filter_spec &f, const Span &) { f.target_id = 1; }},
    {"target 2", [](oi_filter_spec &f, const Span &) { f.target_id = 2; }},
    {"target 0", [](oi_filter_spec &f, const Span &) { f.target_id = 0; }},
    {"mjd", [](oi_filter_spec &f, const Span &s) {
       // The window runs between two dates that occur in the file, so both ends are also tests of
       // an exact boundary. A file without dates gets 0 to 1.
       f.mjd_range[0] = Span::at(s.mjds, 0.4, 0.0);
       f.mjd_range[1] = Span::at(s.mjds, 0.8, 1.0);
     }},
    {"mjd reversed", [](oi_filter_spec &f, const Span &) {
       // With the lower end above the upper one no number can lie inside, so what is left shows
       // how missing values are treated: the NaN date of the edge dataset is the interesting
       // record.
       f.mjd_range[0] = 1.0e6;
       f.mjd_range[1] = 0.0;
     }},
    {"wave", [](oi_filter_spec &f, const Span &s) {
       f.wave_range[0] = Span::at(s.waves, 0.25, 0.0f);
       f.wave_range[1] = Span::at(s.waves, 0.6, 1.0f);
     }},
    {"bas", [](oi_filter_spec &f, const Span &s) {
       f.bas_range[0] = Span::at(s.lengths, 0.3, 0.0);
       f.bas_range[1] = Span::at(s.lengths, 0.7, 1.0);
     }},
    {"bas 5-5", [](oi_filter_spec &f, const Span &) { f.bas_range[0] = f.bas_range[1] = 5.0; }},
    {"snr", [](oi_filter_spec &f, const Span &) {
       // SNR decides flags, not rows, so this case mostly shows in the flag comparison; the zero
       // errors and the negative value of the edge dataset meet it there.
       f.snr_range[0] = 5.0f;
       f.snr_range[1] = 50.0f;
     }},
    {"no vis", [](oi_filter_spec &f, const Span &) { f.accept_vis = 0; }},
    {"no vis2", [](oi_filter_spec &f, const Span &) { f.accept_vis2 = 0; }},
    {"no t3amp", [](oi_filter_spec &f, const Span &) { f.accept_t3amp = 0; }},
    {"no t3phi", [](oi_filter_spec &f, const Span &) { f.accept_t3phi = 0; }},
    {"no t3", [](oi_filter_spec &f, const Span &) { f.accept_t3amp = f.accept_t3phi = 0; }},
    {"no all-flagged", [](oi_filter_spec &f, const Span &) { f.accept_flagged = 0; }},
    {"target, wave, snr, no all-flagged", [](oi_filter_spec &f, const Span &s) {
       // Several criteria at once test their interplay: a record may be dropped because the
       // wavelength cut removed its good channels and the SNR window flagged the others.
       f.target_id = 1;
       f.wave_range[0] = Span::at(s.waves, 0.5, 0.0f);
       f.snr_range[0] = 3.0f;
       f.snr_range[1] = 30.0f;
       f.accept_flagged = 0;
     }},
    {"insname, mjd, no t3amp", [](oi_filter_spec &f, const Span &s) {
       // The upper MJD end alone is set, so the lower one keeps its default and the window is open
       // on that side.
       g_strlcpy(f.insname, s.lastInsname.c_str(), 71);
       f.mjd_range[1] = Span::at(s.mjds, 0.5, 1.0);
       f.accept_t3amp = 0;
     }},
    {"arrname, bas, no vis", [](oi_filter_spec &f, const Span &s) {
       g_strlcpy(f.arrname, s.arrname.c_str(), 71);
       f.bas_range[0] = Span::at(s.lengths, 0.5, 0.0);
       f.accept_vis = 0;
     }},
};

// Notes the filter adds about tables of the revision-1 kinds.
int revision1_notes(const qv_file *out, int from) {
  int n = 0;
  for (int i = from; i < qv_file_nnotes(out); i++) {
    std::string note = qv_file_note(out, i);
    for (const char *kind : {"(OI_VIS)", "(OI_VIS2)", "(OI_T3)", "(OI_WAVELENGTH)"})
      if (note.find(kind) != std::string::npos) n++;
  }
  return n;
}

// Runs each case on each file along two routes: read into records and filter those, or read into a
// model, filter it and convert the result to records. Both ends must hold the same values, and the
// number of notes must match the number of warnings logged.
TEST(FilterEquivalence, DecidesWhatApplyOiFilterDecides) {
  oi_hush_errors = 1;
  for (const std::string &path : equivalence_files()) {
    SCOPED_TRACE(path);
    Dataset in;
    int status = 0;
    ASSERT_EQ(read_oi_fits(path.c_str(), &in.oi, &status), 0);
    // Set after the ASSERT, so the destructor frees the dataset only if reading succeeded.
    in.held = true;
    Model model(qv_file_read(path.c_str(), &status));
    ASSERT_NE(model.f, nullptr) << last_error();
    Span span(in.oi);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      qv_filter_spec spec;
      qv_filter_init(&spec);
      c.set(spec.oi, span);
      Dataset expected;
      size_t warnings;
      {
        // The catcher lives in a block of its own, so it sees the messages of apply_oi_filter and
        // nothing from the model calls that follow. The count is copied out before it goes.
        fx::LogCatcher log;
        apply_oi_filter(&in.oi, &spec.oi, &expected.oi);
        warnings = log.messages.size();
      }
      expected.held = true;
      Model out(qv_file_filter(model.f, &spec, &status));
      ASSERT_NE(out.f, nullptr) << last_error();
      EXPECT_EQ(qv_file_revision(out.f), qv_file_revision(model.f));
      EXPECT_EQ(revision1_notes(out.f, qv_file_nnotes(model.f)), static_cast<int>(warnings));
      Dataset actual;
      ASSERT_EQ(qv_file_to_oi_fits(out.f, &actual.oi, &status), 0) << last_error();
      actual.held = true;
      expect_same_dataset(expected.oi, actual.oi);
      // An ASSERT inside the comparison helpers returns from the helper alone. Without this check
      // the loops would go on and bury the first difference under later ones.
      if (HasFatalFailure()) return;
      // In place, the same.
      Model here(qv_file_copy(model.f));
      ASSERT_EQ(qv_file_filter_in_place(here.f, &spec, &status), 0) << last_error();
      EXPECT_EQ(qv_file_nhdu(here.f), qv_file_nhdu(out.f));
      Dataset again;
      ASSERT_EQ(qv_file_to_oi_fits(here.f, &again.oi, &status), 0) << last_error();
      again.held = true;
      expect_same_dataset(expected.oi, again.oi);
      if (HasFatalFailure()) return;
    }
  }
}

/* ---- What the records do not hold -------------------------------------- */

// Builds revision-2 models through the model's own editing functions.
class Builder {
 public:
  explicit Builder(int revision = 2) : f_(qv_file_new(revision)) {}
  ~Builder() { qv_file_free(f_); }
  // Hands the model to the caller and clears f_, so that the destructor no longer refers to it.
  qv_file *release() {
    qv_file *f = f_;
    f_ = nullptr;
    return f;
  }
  qv_file *file() { return f_; }

  // Tables take the revision of the file. Their order of creation matters: the messages expected
  // by later tests name HDU numbers, with OI_VIS as 4 and OI_FLUX as 7 in full_file.
  qv_hdu *table(int kind, long long nrows, long nwave) {
    int st = 0;
    qv_hdu *h = qv_file_add_table(f_, kind, qv_file_revision(f_), nrows, nwave, -1, &st);
    EXPECT_EQ(st, 0) << last_error();
    return h;
  }
  static void key(qv_hdu *h, const char *k, const char *v) {
    int st = 0;
    qv_header_set_string(qv_hdu_header(h), k, v, nullptr, &st);
    EXPECT_EQ(st, 0) << k;
  }
  static void key(qv_hdu *h, const char *k, long long v) {
    int st = 0;
    qv_header_set_long(qv_hdu_header(h), k, v, nullptr, &st);
    EXPECT_EQ(st, 0) << k;
  }
  // Reports a missing column by name, then returns the null pointer all the same; the failure is
  // not fatal here.
  static qv_column *col(qv_hdu *h, const char *name) {
    qv_column *c = qv_hdu_find_column(h, name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  // dims gives the shape of one cell and its product has to match repeat, as in VISREFMAP with 25
  // elements and dims 5 by 5. Without dims a null pointer and a count of 0 are passed.
  static qv_column *add(qv_hdu *h, const char *name, char type, long repeat,
                        const std::vector<long> &dims = {}) {
    int st = 0;
    qv_column *c = qv_hdu_add_column(h, name, type, repeat, dims.empty() ? nullptr : dims.data(),
                                     static_cast<int>(dims.size()), nullptr, -1, &st);
    EXPECT_EQ(st, 0) << name << ": " << last_error();
    return c;
  }
  // Gives direct access to the column's storage, with the rows one after another. T must be the
  // type the column is stored in, since nothing converts: int16_t for TARGET_ID, double for MJD.
  template <typename T>
  static T *data(qv_hdu *h, const char *name) {
    return static_cast<T *>(qv_column_data(col(h, name)));
  }

 private:
  qv_file *f_;
};

constexpr int kRows = 6, kWave = 5;

// A revision-2 file of every kind: one target of each of two names, one
// array of four stations, one instrument of five channels (1.6 to 2.0 um);
// OI_VIS, OI_VIS2, OI_T3 and OI_FLUX of six rows each with row and channel
// markers in non-standard columns (NS_ROW = row, NS_CHAN = 100 row +
// channel), a VISREFMAP, correlations for VIS2DATA and FLUXDATA in one
// OI_CORR, an OI_INSPOL, an unreferenced OI_CORR and an image.
qv_file *full_file() {
  Builder b;
  qv_hdu *target = b.table(QV_OI_TARGET, 2, 0);
  Builder::data<int16_t>(target, "TARGET_ID")[0] = 1;
  Builder::data<int16_t>(target, "TARGET_ID")[1] = 2;
  int st = 0;
  qv_column_set_string(Builder::col(target, "TARGET"), 0, "HD 12345", &st);
  qv_column_set_string(Builder::col(target, "TARGET"), 1, "Beta Cen", &st);

  qv_hdu *array = b.table(QV_OI_ARRAY, 4, 0);
  Builder::key(array, "ARRNAME", "VLTI");
  Builder::key(array, "FRAME", "GEOCENTRIC");
  const char *stations[] = {"A0", "B2", "D0", "C1"};
  for (int i = 0; i < 4; i++) {
    qv_column_set_string(Builder::col(array, "STA_NAME"), i, stations[i], &st);
    qv_column_set_string(Builder::col(array, "TEL_NAME"), i, ("AT" + std::to_string(i + 1)).c_str(), &st);
    // Stations get the indices 10, 20, 30 and 40 instead of 1 to 4, so that code mixing up a row
    // number with a STA_INDEX picks nothing or the wrong row.
    Builder::data<int16_t>(array, "STA_INDEX")[i] = static_cast<int16_t>(10 * (i + 1));
  }

  qv_hdu *wave = b.table(QV_OI_WAVELENGTH, kWave, 0);
  Builder::key(wave, "INSNAME", "SPEC");
  for (int i = 0; i < kWave; i++) {
    // The channels lie at 1.6, 1.7, 1.8, 1.9 and 2.0 um. The windows of the tests end halfway
    // between two of them, as 1.75 does, so float rounding does not decide, apart from one window
    // that ends exactly on channel 0.
    Builder::data<float>(wave, "EFF_WAVE")[i] = 1.6e-6f + 0.1e-6f * i;
    Builder::data<float>(wave, "EFF_BAND")[i] = 1e-8f;
  }

  // Station pairs and triangles of the rows (indices 10, 20, 30, 40).
  const int pairs[kRows][2] = {{10, 20}, {20, 30}, {30, 10}, {10, 40}, {20, 40}, {30, 40}};
  // Rows 0 and 4 hold the same three stations in opposite order, so a choice by station pairs has
  // to accept both or neither.
  const int triangles[kRows][3] = {{10, 20, 30}, {10, 20, 40}, {10, 30, 40},
                                   {20, 30, 40}, {30, 20, 10}, {40, 10, 20}};
  for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX}) {
    qv_hdu *h = b.table(kind, kRows, kWave);
    Builder::key(h, "INSNAME", "SPEC");
    Builder::key(h, "ARRNAME", "VLTI");
    Builder::key(h, "DATE-OBS", "2026-03-04");
    if (kind == QV_OI_FLUX) Builder::key(h, "CALSTAT", "C");
    int32_t *row = static_cast<int32_t *>(qv_column_data(Builder::add(h, "NS_ROW", 'J', 1)));
    int32_t *chan =
        static_cast<int32_t *>(qv_column_data(Builder::add(h, "NS_CHAN", 'J', kWave)));
    int16_t *tid = Builder::data<int16_t>(h, "TARGET_ID");
    double *mjd = Builder::data<double>(h, "MJD");
    for (int r = 0; r < kRows; r++) {
      row[r] = r;
      for (int c = 0; c < kWave; c++) chan[r * kWave + c] = 100 * r + c;
      // Targets alternate: rows 0, 2, 4 belong to target 1 and rows 1, 3, 5 to target 2. Dates go
      // up by one day per row from 60000, so an MJD window selects a run of rows.
      tid[r] = static_cast<int16_t>(1 + r % 2);
      mjd[r] = 60000.0 + r;
    }
    const char *value = kind == QV_OI_VIS ? "VISAMP" : kind == QV_OI_VIS2 ? "VIS2DATA"
                        : kind == QV_OI_T3 ? "T3AMP" : "FLUXDATA";
    const char *error = kind == QV_OI_VIS ? "VISAMPERR" : kind == QV_OI_VIS2 ? "VIS2ERR"
                        : kind == QV_OI_T3 ? "T3AMPERR" : "FLUXERR";
    double *val = Builder::data<double>(h, value), *err = Builder::data<double>(h, error);
    for (int i = 0; i < kRows * kWave; i++) {
      val[i] = 1.0;
      // Channel 0 gives 1.0 / 1.0 = 1 and the others 1.0 / 0.01 = 100, so an SNR limit of 2
      // separates them clearly.
      err[i] = (i % kWave == 0) ? 1.0 : 0.01; // SNR 1 in channel 0, else 100
    }
    if (kind == QV_OI_VIS || kind == QV_OI_T3) {
      double *phierr = Builder::data<double>(h, kind == QV_OI_VIS ? "VISPHIERR" : "T3PHIERR");
      for (int i = 0; i < kRows * kWave; i++) phierr[i] = 0.5;
    }
    if (kind == QV_OI_VIS) {
      unsigned char *map = static_cast<unsigned char *>(
          qv_column_data(Builder::add(h, "VISREFMAP", 'L', kWave * kWave, {kWave, kWave})));
      for (int r = 0; r < kRows; r++)
        for (int j = 0; j < kWave; j++)
          for (int i = 0; i < kWave; i++) map[(r * kWave + j) * kWave + i] = (i + j + r) % 2;
    }
    if (kind == QV_OI_VIS || kind == QV_OI_VIS2) {
      double *u = Builder::data<double>(h, "UCOORD");
      int16_t *sta = Builder::data<int16_t>(h, "STA_INDEX");
      for (int r = 0; r < kRows; r++) {
        // With VCOORD not set here, the length is carried by UCOORD and grows by 10 m per row.
        u[r] = 10.0 * (r + 1); // 10 to 60 m
        sta[2 * r] = static_cast<int16_t>(pairs[r][0]);
        sta[2 * r + 1] = static_cast<int16_t>(pairs[r][1]);
      }
    }
    if (kind == QV_OI_T3) {
      double *u1 = Builder::data<double>(h, "U1COORD"), *v2 = Builder::data<double>(h, "V2COORD");
      int16_t *sta = Builder::data<int16_t>(h, "STA_INDEX");
      for (int r = 0; r < kRows; r++) {
        u1[r] = 10.0 * (r + 1);
        v2[r] = 5.0;
        for (int k = 0; k < 3; k++) sta[3 * r + k] = static_cast<int16_t>(triangles[r][k]);
      }
    }
    if (kind == QV_OI_FLUX) {
      int16_t *sta = static_cast<int16_t *>(qv_column_data(Builder::add(h, "STA_INDEX", 'I', 1)));
      // Six rows use four stations in turn: 10, 20, 30, 40, 10, 20. OI_FLUX has one station per
      // row, not a pair.
      for (int r = 0; r < kRows; r++) sta[r] = static_cast<int16_t>(10 * (1 + r % 4));
    }
    if (kind == QV_OI_VIS2 || kind == QV_OI_FLUX) {
      Builder::key(h, "CORRNAME", "CORR");
      const char *name = kind == QV_OI_VIS2 ? "CORRINDX_VIS2DATA" : "CORRINDX_FLUXDATA";
      int32_t *ci = static_cast<int32_t *>(qv_column_data(Builder::add(h, name, 'J', 1)));
      // VIS2 elements 1..30, FLUX elements 31..60, each row's channels in a run.
      for (int r = 0; r < kRows; r++) ci[r] = (kind == QV_OI_FLUX ? 30 : 0) + r * kWave + 1;
    }
  }

  // Every pair of elements correlated, CORR = 1000 i + j: which element is
  // which survives renumbering.
  const int ndata = 2 * kRows * kWave;
  qv_hdu *corr = b.table(QV_OI_CORR, ndata * (ndata - 1) / 2, 0);
  Builder::key(corr, "CORRNAME", "CORR");
  Builder::key(corr, "NDATA", ndata);
  {
    int32_t *ii = Builder::data<int32_t>(corr, "IINDX"), *jj = Builder::data<int32_t>(corr, "JINDX");
    double *cc = Builder::data<double>(corr, "CORR");
    long k = 0;
    for (int i = 1; i <= ndata; i++)
      for (int j = i + 1; j <= ndata; j++, k++) {
        ii[k] = i;
        jj[k] = j;
        // With j at most 60 the value can be split again: 7008 is the pair 7 and 8. A row whose
        // indices were renumbered wrongly no longer agrees with it.
        cc[k] = 1000.0 * i + j;
      }
  }
  // No data table names UNUSED, so the filter has to drop this table while it keeps CORR.
  qv_hdu *lonely = b.table(QV_OI_CORR, 1, 0);
  Builder::key(lonely, "CORRNAME", "UNUSED");
  Builder::key(lonely, "NDATA", 2);

  qv_hdu *inspol = b.table(QV_OI_INSPOL, 2, kWave);
  Builder::key(inspol, "ARRNAME", "VLTI");
  Builder::key(inspol, "NPOL", 2);
  Builder::key(inspol, "ORIENT", "NORTH");
  Builder::key(inspol, "MODEL", "TEST");
  for (int r = 0; r < 2; r++) {
    qv_column_set_string(Builder::col(inspol, "INSNAME"), r, "SPEC", &st);
    Builder::data<int16_t>(inspol, "TARGET_ID")[r] = static_cast<int16_t>(r + 1);
    float *jxx = Builder::data<float>(inspol, "JXX");
    // JXX is complex, two floats per channel, hence the factor 2. Just the real part is set, to
    // 100 * row + channel.
    for (int c = 0; c < kWave; c++) jxx[2 * (r * kWave + c)] = static_cast<float>(100 * r + c);
  }
  EXPECT_EQ(st, 0);

  // An image after the tables, held whole.
  std::string image = fx::temp_path("with-image.fits");
  {
    std::remove(image.c_str());
    fx::FitsBuilder fb(image);
    fb.image();
  }
  // The image arrives by way of a file read into a second model. It is copied into the builder's
  // file, so withImage may be freed at the end, and it becomes the last HDU, where the tests look
  // for it.
  Model withImage(qv_file_read(image.c_str(), &st));
  EXPECT_NE(withImage.f, nullptr) << last_error();
  if (withImage.f) qv_file_insert_copy(b.file(), qv_file_hdu(withImage.f, 1), -1, &st);
  EXPECT_EQ(st, 0) << last_error();
  return b.release();
}

// For kinds of which the test expects exactly one table. A wrong count is reported but does not
// stop the test; the first table is returned all the same.
qv_hdu *only(const qv_file *f, int kind) {
  EXPECT_EQ(qv_file_count(f, kind), 1) << qv_kind_name(kind);
  return qv_file_table(f, kind, 0);
}

// Read-only counterpart of Builder::data for filtered output. It returns null for a missing column
// after reporting it, and T again has to be the stored type.
template <typename T>
const T *values(const qv_hdu *h, const char *name) {
  const qv_column *c = qv_hdu_find_column(h, name);
  EXPECT_NE(c, nullptr) << name;
  return c ? static_cast<const T *>(qv_column_data_const(c)) : nullptr;
}

// Starts from the default selection, applies set and returns a new model that the caller must own.
// The input stays as it was, so one full_file can serve several selections.
qv_file *filtered(const qv_file *in, const std::function<void(qv_filter_spec &)> &set) {
  qv_filter_spec spec;
  qv_filter_init(&spec);
  set(spec);
  int st = 0;
  qv_file *out = qv_file_filter(in, &spec, &st);
  EXPECT_NE(out, nullptr) << last_error();
  return out;
}

// The rows and channels that the markers say a table holds.
struct Held {
  std::vector<int> rows, channels;
};
// Reads back which original rows and channels survived, from the marker columns, without relying
// on what the filter reports. Marker 304 means row 3, channel 4.
Held held(const qv_hdu *h) {
  Held out;
  const qv_column *chan = qv_hdu_find_column(h, "NS_CHAN");
  long nwave = qv_column_row_elems(chan);
  const int32_t *row = values<int32_t>(h, "NS_ROW");
  const int32_t *c = static_cast<const int32_t *>(qv_column_data_const(chan));
  for (long long r = 0; r < qv_hdu_nrows(h); r++) {
    out.rows.push_back(row[r]);
    // Dividing by 100 gives the row, which must agree with NS_ROW: this shows that the two columns
    // were moved together.
    for (long i = 0; i < nwave; i++) EXPECT_EQ(c[r * nwave + i] / 100, row[r]) << "row marker";
  }
  // Channels are taken from the first row, since a cut is the same for the whole table. Without
  // rows there is no marker to read and the list stays empty.
  for (long i = 0; qv_hdu_nrows(h) > 0 && i < nwave; i++) out.channels.push_back(c[i] % 100);
  return out;
}

// One target and one wavelength window cut rows and channels at the same time. The markers then
// tell for each table kind whether its columns followed, including non-standard ones that the
// filter knows nothing about.
TEST(FilterModel, EveryColumnFollowsRowsAndChannels) {
  Model in(full_file());
  Model out(filtered(in.f, [](qv_filter_spec &s) {
    s.oi.target_id = 2;                  // rows 1, 3, 5
    s.oi.wave_range[0] = 1.75e-6f;       // channels 2, 3, 4
    s.oi.wave_range[1] = 2.05e-6f;
  }));
  ASSERT_NE(out.f, nullptr);
  const std::vector<int> rows = {1, 3, 5}, channels = {2, 3, 4};
  for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX}) {
    SCOPED_TRACE(qv_kind_name(kind));
    const qv_hdu *h = only(out.f, kind);
    Held got = held(h);
    EXPECT_EQ(got.rows, rows);
    EXPECT_EQ(got.channels, channels);
    EXPECT_EQ(qv_hdu_nwave(out.f, h), 3);
    const int16_t *tid = values<int16_t>(h, "TARGET_ID");
    // The chosen rows had TARGET_ID 2. Selecting by ID leaves one target, which becomes number 1
    // in OI_TARGET and must do so in the data too.
    for (int r = 0; r < 3; r++) EXPECT_EQ(tid[r], 1) << "renumbered";
  }
  // Both axes of VISREFMAP follow the cut.
  const qv_hdu *vis = only(out.f, QV_OI_VIS);
  long dims[2] = {0, 0};
  const qv_column *map = qv_hdu_find_column(vis, "VISREFMAP");
  ASSERT_EQ(qv_column_dims(map, dims, 2), 2);
  EXPECT_EQ(dims[0], 3);
  EXPECT_EQ(dims[1], 3);
  const unsigned char *m = static_cast<const unsigned char *>(qv_column_data_const(map));
  for (int r = 0; r < 3; r++)
    for (int j = 0; j < 3; j++)
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(m[(r * 3 + j) * 3 + i], (channels[i] + channels[j] + rows[r]) % 2);
  // OI_TARGET: the one chosen, renumbered; OI_WAVELENGTH cut; the image whole.
  const qv_hdu *target = only(out.f, QV_OI_TARGET);
  ASSERT_EQ(qv_hdu_nrows(target), 1);
  EXPECT_EQ(values<int16_t>(target, "TARGET_ID")[0], 1);
  EXPECT_EQ(qv_hdu_nrows(only(out.f, QV_OI_WAVELENGTH)), 3);
  const qv_hdu *image = qv_file_hdu(out.f, qv_file_nhdu(out.f) - 1);
  EXPECT_EQ(qv_hdu_kind(image), QV_OTHER);
  size_t a = 0, b = 0;
  const void *da = qv_hdu_raw_data(image, &a);
  const void *db = qv_hdu_raw_data(qv_file_hdu(in.f, qv_file_nhdu(in.f) - 1), &b);
  ASSERT_EQ(a, b);
  EXPECT_EQ(std::memcmp(da, db, a), 0);
  // OI_INSPOL: the chosen target's row, renumbered, cut to the channels.
  const qv_hdu *inspol = only(out.f, QV_OI_INSPOL);
  ASSERT_EQ(qv_hdu_nrows(inspol), 1);
  EXPECT_EQ(values<int16_t>(inspol, "TARGET_ID")[0], 1);
  EXPECT_EQ(qv_column_row_elems(qv_hdu_find_column(inspol, "JXX")), 3);
  // The row kept is the second, that of target 2, and its first channel is now old channel 2, so
  // the real part is 100 * 1 + 2 = 102.
  EXPECT_EQ(values<float>(inspol, "JXX")[0], 100.0f + 2);
  // The output still writes and reads.
  void *bytes = nullptr;
  size_t size = 0;
  int st = 0;
  qv_file_write_memory(out.f, &bytes, &size, &st);
  ASSERT_EQ(st, 0) << last_error();
  // Reading the written bytes again shows that the headers and column sizes still agree after the
  // cuts.
  Model back(qv_file_read_memory(bytes, size, &st));
  std::free(bytes);
  ASSERT_NE(back.f, nullptr) << last_error();
  EXPECT_EQ(qv_file_nhdu(back.f), qv_file_nhdu(out.f));
}

// OI_FLUX has no apply_oi_filter to be compared with, so the expected rows are listed by hand. It
// has no coordinates either: a baseline window that excludes the other tables must leave it whole.
TEST(FilterModel, FluxFollowsTargetDateWavelengthAndSnrButNoBaselineLength) {
  Model in(full_file());
  struct {
    const char *what;
    std::function<void(qv_filter_spec &)> set;
    std::vector<int> rows; // of OI_FLUX; empty: the table is gone
  } table[] = {
      {"baseline window excluding all", [](qv_filter_spec &s) { s.oi.bas_range[0] = 1e4 - 1; },
       {0, 1, 2, 3, 4, 5}},
      {"MJD window", [](qv_filter_spec &s) { s.oi.mjd_range[0] = 60002.0; s.oi.mjd_range[1] = 60003.0; },
       {2, 3}},
      {"target", [](qv_filter_spec &s) { s.oi.target_id = 1; }, {0, 2, 4}},
      {"not accepted", [](qv_filter_spec &s) { s.accept_flux = 0; }, {}},
      {"all-flagged refused, channel 0 only", [](qv_filter_spec &s) {
         // The window leaves one channel, whose SNR of 1 is below 2. It is flagged in each row,
         // and with accept_flagged off the rows go and the table with them.
         s.oi.wave_range[1] = 1.6e-6f; // only channel 0, SNR 1
         s.oi.snr_range[0] = 2.0f;
         s.oi.accept_flagged = 0;
       }, {}},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.what);
    Model out(filtered(in.f, c.set));
    ASSERT_NE(out.f, nullptr);
    if (c.rows.empty()) {
      EXPECT_EQ(qv_file_count(out.f, QV_OI_FLUX), 0);
      continue;
    }
    EXPECT_EQ(held(only(out.f, QV_OI_FLUX)).rows, c.rows);
  }
  // The SNR window flags channel 0 (FLUXDATA / FLUXERR = 1), nothing else.
  Model out(filtered(in.f, [](qv_filter_spec &s) { s.oi.snr_range[0] = 2.0f; }));
  ASSERT_NE(out.f, nullptr);
  const unsigned char *flag = values<unsigned char>(only(out.f, QV_OI_FLUX), "FLAG");
  // Flags are set by the SNR window but no cell is removed, so the 30 cells are still there and
  // those of channel 0 are the multiples of 5.
  for (int i = 0; i < kRows * kWave; i++) EXPECT_EQ(flag[i], i % kWave == 0) << i;
}

// Four rows and two channels of two tables remain, 4 * 2 * 2 = 16 elements out of 60. The test
// rebuilds the link from new to old indices and then checks that each correlation still belongs to
// its pair.
TEST(FilterModel, CorrelationsOfKeptChannelsAreKeptAndRenumbered) {
  Model in(full_file());
  Model out(filtered(in.f, [](qv_filter_spec &s) {
    s.oi.mjd_range[0] = 60001.0; // rows 1 to 4
    s.oi.mjd_range[1] = 60004.0;
    s.oi.wave_range[0] = 1.65e-6f; // channels 1 and 2
    s.oi.wave_range[1] = 1.85e-6f;
  }));
  ASSERT_NE(out.f, nullptr);
  EXPECT_EQ(qv_file_count(out.f, QV_OI_CORR), 1) << "the unreferenced one goes";
  const qv_hdu *corr = only(out.f, QV_OI_CORR);
  // New index -> old index, from the kept rows' CORRINDX and the markers.
  std::map<int, int> oldOf;
  for (int kind : {QV_OI_VIS2, QV_OI_FLUX}) {
    const qv_hdu *h = only(out.f, kind);
    const int32_t *ci = values<int32_t>(h, kind == QV_OI_VIS2 ? "CORRINDX_VIS2DATA" : "CORRINDX_FLUXDATA");
    Held got = held(h);
    ASSERT_EQ(got.rows, (std::vector<int>{1, 2, 3, 4}));
    for (size_t r = 0; r < got.rows.size(); r++)
      for (size_t j = 0; j < got.channels.size(); j++) {
        // The same formula as in full_file gives the old index: row 1, channel 1 of OI_VIS2 was 1
        // * 5 + 1 + 1 = 7.
        int old = (kind == QV_OI_FLUX ? 30 : 0) + got.rows[r] * kWave + 1 + got.channels[j];
        // emplace refuses a key that is already there, so two elements sharing a new index are
        // caught.
        EXPECT_TRUE(oldOf.emplace(ci[r] + static_cast<int>(j), old).second) << "one index, one element";
      }
  }
  ASSERT_EQ(oldOf.size(), 16u);
  long long ndata = 0;
  int st = 0;
  qv_header_get_long(qv_hdu_header_const(corr), "NDATA", &ndata, &st);
  EXPECT_EQ(ndata, 16);
  // Sixteen different keys with 1 as the smallest and 16 as the largest leave no gap in the new
  // numbering.
  EXPECT_EQ(oldOf.begin()->first, 1);
  EXPECT_EQ(oldOf.rbegin()->first, 16);
  // Every pair of kept elements, with its old correlation.
  ASSERT_EQ(qv_hdu_nrows(corr), 16 * 15 / 2);
  const int32_t *ii = values<int32_t>(corr, "IINDX"), *jj = values<int32_t>(corr, "JINDX");
  const double *cc = values<double>(corr, "CORR");
  for (long long r = 0; r < qv_hdu_nrows(corr); r++) {
    ASSERT_TRUE(oldOf.count(ii[r]) && oldOf.count(jj[r])) << r;
    // CORR was 1000 i + j in old indices, so translating the new ones back must give the same
    // number: the pair that was 7 and 8 still carries 7008.
    EXPECT_EQ(cc[r], 1000.0 * oldOf[ii[r]] + oldOf[jj[r]]) << r;
  }
  // With neither referencing table kept, no OI_CORR is left.
  Model none(filtered(in.f, [](qv_filter_spec &s) {
    s.oi.accept_vis2 = 0;
    s.accept_flux = 0;
  }));
  ASSERT_NE(none.f, nullptr);
  EXPECT_EQ(qv_file_count(none.f, QV_OI_CORR), 0);
}

TEST(FilterModel, TargetByNameAndStationPairs) {
  Model in(full_file());
  // These spellings differ in case, spaces and an underscore and must all find "HD 12345".
  for (const char *name : {"hd12345", "HD 12345", " h d 1 2 3 4 5 ", "hd_12345"}) {
    SCOPED_TRACE(name);
    Model out(filtered(in.f, [&](qv_filter_spec &s) { g_strlcpy(s.target, name, 71); }));
    ASSERT_NE(out.f, nullptr);
    const qv_hdu *target = only(out.f, QV_OI_TARGET);
    ASSERT_EQ(qv_hdu_nrows(target), 1);
    EXPECT_EQ(values<int16_t>(target, "TARGET_ID")[0], 1) << "its own TARGET_ID";
    EXPECT_EQ(held(only(out.f, QV_OI_VIS2)).rows, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(qv_hdu_nrows(only(out.f, QV_OI_INSPOL)), 1);
  }
  // A name and an ID that disagree keep no data table.
  Model clash(filtered(in.f, [](qv_filter_spec &s) {
    // Beta Cen has TARGET_ID 2. A record would have to satisfy both criteria, so none does.
    g_strlcpy(s.target, "Beta Cen", 71);
    s.oi.target_id = 1;
  }));
  ASSERT_NE(clash.f, nullptr);
  EXPECT_EQ(qv_file_count(clash.f, QV_OI_VIS2), 0);

  // A0-B2 and D0-B2 (either order, station or telescope names): the pairs
  // (10,20) and (20,30); no triangle has all three sides among them until
  // AT3-AT1 joins.
  const char *two[] = {"a0", "B2", "D0", "AT2"};
  Model out(filtered(in.f, [&](qv_filter_spec &s) {
    // nbaselines counts pairs, while the array lists single names: two pairs take four strings,
    // three pairs take six.
    s.nbaselines = 2;
    s.baselines = two;
  }));
  ASSERT_NE(out.f, nullptr);
  EXPECT_EQ(held(only(out.f, QV_OI_VIS)).rows, (std::vector<int>{0, 1}));
  EXPECT_EQ(held(only(out.f, QV_OI_VIS2)).rows, (std::vector<int>{0, 1}));
  EXPECT_EQ(qv_file_count(out.f, QV_OI_T3), 0);
  // Row 3 was measured at station 40, which is in neither pair, and is the one that goes.
  EXPECT_EQ(held(only(out.f, QV_OI_FLUX)).rows, (std::vector<int>{0, 1, 2, 4, 5})) << "stations 10, 20, 30";
  const char *three[] = {"A0", "B2", "D0", "B2", "AT3", "AT1"};
  Model tri(filtered(in.f, [&](qv_filter_spec &s) {
    s.nbaselines = 3;
    s.baselines = three;
  }));
  ASSERT_NE(tri.f, nullptr);
  // Pairs 10-20, 20-30 and 30-10 close a triangle. Rows 0 and 4 hold those three stations; the
  // other triangles include station 40.
  EXPECT_EQ(held(only(tri.f, QV_OI_T3)).rows, (std::vector<int>{0, 4}));
  EXPECT_EQ(held(only(tri.f, QV_OI_VIS2)).rows, (std::vector<int>{0, 1, 2}));
}

TEST(FilterModel, PrimaryHeaderSaysWhatTheOutputHolds) {
  // The PIONIER file has every keyword that describes the data, WAVELMIN
  // and WAVELMAX in metres.
  int st = 0;
  Model in(qv_file_read(source("tests/data/wide-strings-rev2.fits").c_str(), &st));
  ASSERT_NE(in.f, nullptr) << last_error();
  Model out(filtered(in.f, [](qv_filter_spec &s) {
    s.oi.wave_range[0] = 1.6e-6f;
    s.oi.wave_range[1] = 1.75e-6f;
    s.oi.bas_range[1] = 60.0;
    s.oi.mjd_range[0] = 55703.402;
  }));
  ASSERT_NE(out.f, nullptr);
  EXPECT_EQ(qv_file_revision(out.f), 2);
  const qv_header *hdr = qv_hdu_header_const(qv_file_hdu(out.f, 0));
  // Uses a status of its own, so one missing keyword is reported by name and does not keep the
  // next ones from being read.
  auto number = [&](const char *key) {
    double v = NAN;
    int s = 0;
    qv_header_get_double(hdr, key, &v, &s);
    EXPECT_EQ(s, 0) << key;
    return v;
  };
  // What the data left say, computed independently.
  double mjdMin = INFINITY, mjdMax = -INFINITY, bMin = INFINITY, bMax = -INFINITY;
  auto length = [&](double x, double y) {
    bMin = std::min(bMin, std::hypot(x, y));
    bMax = std::max(bMax, std::hypot(x, y));
  };
  for (int kind : {QV_OI_VIS2, QV_OI_T3})
    for (int t = 0; t < qv_file_count(out.f, kind); t++) {
      const qv_hdu *h = qv_file_table(out.f, kind, t);
      const double *mjd = values<double>(h, "MJD");
      bool t3 = kind == QV_OI_T3;
      const double *u1 = values<double>(h, t3 ? "U1COORD" : "UCOORD");
      const double *v1 = values<double>(h, t3 ? "V1COORD" : "VCOORD");
      const double *u2 = t3 ? values<double>(h, "U2COORD") : nullptr;
      const double *v2 = t3 ? values<double>(h, "V2COORD") : nullptr;
      for (long long r = 0; r < qv_hdu_nrows(h); r++) {
        mjdMin = std::min(mjdMin, mjd[r]);
        mjdMax = std::max(mjdMax, mjd[r]);
        length(u1[r], v1[r]);
        if (!t3) continue;
        length(u2[r], v2[r]);
        // The third side of a triangle is the sum of the other two vectors, and it counts for
        // BASE_MIN and BASE_MAX as well.
        length(u1[r] + u2[r], v1[r] + v2[r]);
      }
    }
  ASSERT_EQ(qv_file_count(out.f, QV_OI_VIS2), 1);
  const qv_hdu *wave = only(out.f, QV_OI_WAVELENGTH);
  const float *w = values<float>(wave, "EFF_WAVE");
  long nw = static_cast<long>(qv_hdu_nrows(wave));
  ASSERT_GT(nw, 0);
  // The window has to have cut the wavelength table, or the header values below would prove
  // little.
  EXPECT_LT(nw, 7);
  EXPECT_EQ(number("MJD-OBS"), mjdMin);
  EXPECT_EQ(number("MJD-END"), mjdMax);
  EXPECT_GE(mjdMin, 55703.402);
  EXPECT_NEAR(number("BASE_MIN"), bMin, 1e-9);
  EXPECT_NEAR(number("BASE_MAX"), bMax, 1e-9);
  EXPECT_LE(bMax, 60.0);
  // Both sides are float values widened to double, so exact equality is right here, unlike the
  // lengths above, where a tolerance allows for another way of computing them.
  EXPECT_EQ(number("WAVELMIN"), static_cast<double>(*std::min_element(w, w + nw)));
  EXPECT_EQ(number("WAVELMAX"), static_cast<double>(*std::max_element(w, w + nw)));
  EXPECT_EQ(number("NUM_CHAN"), nw);
  char date[69] = "";
  qv_header_get_string(hdr, "DATE", date, &st);
  EXPECT_STRNE(date, "2021-08-13T10:09:55");
  EXPECT_TRUE(g_regex_match_simple("^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9]{2}:[0-9]{2}:[0-9]{2}$",
                                   date, GRegexCompileFlags(0), GRegexMatchFlags(0)))
      << date;
  std::string history;
  for (int i = 0; i < qv_header_ncards(hdr); i++)
    if (std::strncmp(qv_header_card(hdr, i), "HISTORY ", 8) == 0)
      history += std::string(qv_header_card(hdr, i) + 8, 72);
  EXPECT_NE(history.find("quorvel filter: MJD 55703.402-10000000 wavelength 1600"), std::string::npos)
      << history;
  EXPECT_NE(history.find("baseline 0-60m"), std::string::npos) << history;
  // The cards of the other HDUs that nothing changed are as they were.
  const qv_header *t0 = qv_hdu_header_const(only(in.f, QV_OI_TARGET));
  const qv_header *t1 = qv_hdu_header_const(only(out.f, QV_OI_TARGET));
  ASSERT_EQ(qv_header_ncards(t0), qv_header_ncards(t1));
  for (int i = 0; i < qv_header_ncards(t0); i++)
    EXPECT_STREQ(qv_header_card(t0, i), qv_header_card(t1, i));
}

TEST(FilterModel, DescribesTheSelection) {
  qv_filter_spec spec;
  qv_filter_init(&spec);
  char *text = qv_filter_describe(&spec);
  EXPECT_STREQ(text, "all data");
  std::free(text);
  // The spec keeps a pointer to these names and does not copy them on assignment, so the array has
  // to live until the text has been made.
  const char *pair[] = {"A0", "G1"};
  g_strlcpy(spec.oi.insname, "SPEC", 71);
  spec.oi.target_id = 3;
  g_strlcpy(spec.target, "Vega", 71);
  spec.oi.wave_range[0] = 1.5e-6f;
  spec.oi.wave_range[1] = 1.8e-6f;
  spec.oi.snr_range[0] = 10.0f;
  spec.nbaselines = 1;
  spec.baselines = pair;
  spec.oi.accept_t3amp = 0;
  spec.accept_flux = 0;
  text = qv_filter_describe(&spec);
  // An end that was not set appears with its default, as 1e+10 for SNR, and wavelengths given in
  // metres are shown in nanometres: 1.5e-6 becomes 1500.
  EXPECT_STREQ(text,
               "INSNAME='SPEC' TARGET_ID=3 TARGET='Vega' wavelength 1500-1800nm "
               "SNR 10-1e+10 stations A0-G1 no T3AMP no OI_FLUX");
  std::free(text);
}

TEST(FilterModel, EmptiedTablesAreNoted) {
  Model in(full_file());
  int before = qv_file_nnotes(in.f);
  // The dates run from 60000 to 60005, so a lower end of 1e6 excludes each of them.
  Model out(filtered(in.f, [](qv_filter_spec &s) { s.oi.mjd_range[0] = 1e6; }));
  ASSERT_NE(out.f, nullptr);
  std::vector<std::string> notes;
  for (int i = before; i < qv_file_nnotes(out.f); i++) notes.push_back(qv_file_note(out.f, i));
  // One note for each of the four data tables. Both OI_CORR tables go as well but add no note, so
  // the count would reveal one.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0], "HDU 4 (OI_VIS): no record selected; removed");
  EXPECT_EQ(notes[3], "HDU 7 (OI_FLUX): no record selected; removed");
  for (int kind : {QV_OI_VIS, QV_OI_VIS2, QV_OI_T3, QV_OI_FLUX, QV_OI_CORR})
    EXPECT_EQ(qv_file_count(out.f, kind), 0) << qv_kind_name(kind);
  EXPECT_EQ(qv_file_count(out.f, QV_OI_WAVELENGTH), 1);
}

// Broken references that the selection follows end the filter with one
// line; what it does not follow is left alone.
TEST(FilterModel, BrokenReferencesFailCleanly) {
  struct {
    const char *what;
    std::function<void(qv_file *)> damage;
    std::function<void(qv_filter_spec &)> set;
    const char *message; // empty: the filter succeeds
  } table[] = {
      {"data INSNAME without OI_WAVELENGTH",
       [](qv_file *f) { Builder::key(qv_file_table(f, QV_OI_VIS2, 0), "INSNAME", "GONE"); },
       [](qv_filter_spec &) {}, "HDU 5 (OI_VIS2): INSNAME 'GONE' names no OI_WAVELENGTH"},
      {"the same table not selected",
       [](qv_file *f) { Builder::key(qv_file_table(f, QV_OI_VIS2, 0), "INSNAME", "GONE"); },
       [](qv_filter_spec &s) { s.oi.accept_vis2 = 0; }, ""},
      {"OI_INSPOL INSNAME without OI_WAVELENGTH",
       [](qv_file *f) {
         int st = 0;
         // Row index 1 in the call is row 2 in the message, which counts from 1.
         qv_column_set_string(qv_hdu_find_column(qv_file_table(f, QV_OI_INSPOL, 0), "INSNAME"), 1,
                              "GONE", &st);
       },
       [](qv_filter_spec &) {}, "HDU 10 (OI_INSPOL): INSNAME 'GONE' of row 2 names no OI_WAVELENGTH"},
      {"CORRINDX beyond NDATA",
       [](qv_file *f) {
         int32_t *ci = Builder::data<int32_t>(qv_file_table(f, QV_OI_FLUX, 0), "CORRINDX_FLUXDATA");
         // A row has five channels, so 57 would use 57 to 61. The original value 56 ends exactly
         // at 60, which makes this the smallest step beyond the limit.
         ci[5] = 57; // 57 + 4 > 60
       },
       [](qv_filter_spec &) {},
       "HDU 7 (OI_FLUX): CORRINDX_FLUXDATA of row 6 runs beyond NDATA of OI_CORR 'CORR'"},
      {"CORRINDX without its OI_CORR",
       [](qv_file *f) { Builder::key(qv_file_table(f, QV_OI_VIS2, 0), "CORRNAME", "ELSEWHERE"); },
       [](qv_filter_spec &) {},
       "HDU 5 (OI_VIS2): CORRINDX_VIS2DATA but CORRNAME 'ELSEWHERE' names no OI_CORR"},
      {"stations of an array that is missing",
       [](qv_file *f) { Builder::key(qv_file_table(f, QV_OI_T3, 0), "ARRNAME", "NOWHERE"); },
       [](qv_filter_spec &s) {
         // The array is static because the spec stores its address and is used after this lambda
         // has returned.
         static const char *pair[] = {"A0", "B2"};
         s.nbaselines = 1;
         s.baselines = pair;
       },
       "HDU 6 (OI_T3): stations chosen but ARRNAME 'NOWHERE' names no OI_ARRAY"},
      {"a FLAG narrower than the data",
       [](qv_file *f) {
         qv_hdu *h = qv_file_table(f, QV_OI_VIS2, 0);
         int st = 0;
         // The standard column has five cells, one per channel, so it is replaced by one of the
         // same name with two.
         qv_hdu_remove_column(h, "FLAG", &st);
         Builder::add(h, "FLAG", 'L', 2);
       },
       [](qv_filter_spec &) {}, "HDU 5 (OI_VIS2): FLAG has 2 cells, not 5"},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.what);
    // Each case gets a new file, so that one kind of damage does not reach the next case.
    Model in(full_file());
    c.damage(in.f);
    qv_filter_spec spec;
    qv_filter_init(&spec);
    c.set(spec);
    int st = 0;
    // Clearing first makes sure that the message compared below comes from this call.
    qv_error_clear();
    Model out(qv_file_filter(in.f, &spec, &st));
    if (c.message[0] == '\0') {
      EXPECT_NE(out.f, nullptr) << last_error();
      continue;
    }
    EXPECT_EQ(out.f, nullptr);
    EXPECT_NE(st, 0);
    EXPECT_EQ(last_error(), c.message);
    // A status set on entry does nothing.
    Model again(qv_file_filter(in.f, &spec, &st));
    EXPECT_EQ(again.f, nullptr);
  }
}

} // namespace
