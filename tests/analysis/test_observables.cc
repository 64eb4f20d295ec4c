// Observables gathered from files and computed from models; chi2 with inverse
// variances and with OI_CORR's covariance.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "oianalysis.h"
#include "synth.hh"

namespace {

// Checks the path from file columns to observables and chi2. The helpers write a model's values
// into a synthetic file and gather it again, both without smearing, so that a noiseless file must
// fit its own model to rounding. Tests then compare columns with visibilities worked out by hand,
// alter data, flags or headers before gathering, and compare chi2 with an independent sum. The
// last one goes through refusals, selections and observable names. This struct frees a sky and a
// dataset even when an ASSERT leaves a test early.
struct Owned {
  qv_sky *sky = nullptr;
  qv_data *data = nullptr;
  ~Owned() {
    qv_sky_free(sky);
    qv_data_free(data);
  }
};

using synth::sky;

// Overwrites the data columns of f in place, so headers that change their meaning must be set
// before the call, and hand-made values or flags after it.
void simulate(qv_file *f, const char *spec, int noise = 0, int smear = QV_SMEAR_NONE) {
  qv_sky *s = sky(spec);
  EXPECT_EQ(qv_simulate(f, "synth.fits", s, noise, 7, smear), 0) << synth::last_error();
  qv_sky_free(s);
}

// The caller owns the result. Without an error pointer a null result is recorded as a failure;
// with one, the text is handed back and the caller judges. A mask of 0 takes V2 and the amplitudes
// and phases of OI_VIS and OI_T3, as the counts below show.
qv_data *gather(const qv_file *f, unsigned mask = 0, const qv_selection *sel = nullptr,
                std::string *error = nullptr) {
  qv_data_options o;
  qv_data_options_init(&o);
  o.observables = mask;
  o.smearing = QV_SMEAR_NONE;
  o.select = sel;
  const char *name = "synth.fits";
  qv_error_clear();
  qv_data *d = qv_data_gather(&f, &name, 1, &o);
  if (error) *error = synth::last_error();
  else EXPECT_NE(d, nullptr) << synth::last_error();
  return d;
}

qv_hdu *table(qv_file *f, int kind) { return qv_file_table(f, kind, 0); }

TEST(Observables, ModelValuesAtTheDataCoordinates) {
  qv_file *f = synth::file({synth::Instrument()});
  const char *spec = "ud(diam=1.2) + point(f=0.2, x=4, y=-3)";
  simulate(f, spec);
  // By hand from the file's own columns: V2, VISPHI and T3PHI of one cell.
  Owned o;
  o.sky = sky(spec);
  // Band 0 and no smearing match what simulate used, which the tight tolerances below depend on.
  auto vis = [&](double u, double v, double w) {
    double re, im, b = 0;
    qv_sky_visibility(o.sky, 1, &u, &v, &w, &b, QV_SMEAR_NONE, &re, &im);
    return std::complex<double>(re, im);
  };
  int st = 0;
  // EFF_WAVE is a single-precision column, so it cannot be read through dcol like the others.
  float *wave = static_cast<float *>(qv_column_data(qv_hdu_find_column(
      qv_file_table(f, QV_OI_WAVELENGTH, 0), "EFF_WAVE")));
  qv_hdu *v2 = table(f, QV_OI_VIS2), *vv = table(f, QV_OI_VIS), *t3 = table(f, QV_OI_T3);
  // An arbitrary cell away from the edges: row 13, channel 4 of 6 is element 13 * 6 + 4 = 82.
  const int r = 13, k = 4, nw = 6;
  std::complex<double> V = vis(synth::dcol(v2, "UCOORD")[r], synth::dcol(v2, "VCOORD")[r], wave[k]);
  EXPECT_NEAR(synth::dcol(v2, "VIS2DATA")[r * nw + k], std::norm(V), 1e-14);
  V = vis(synth::dcol(vv, "UCOORD")[r], synth::dcol(vv, "VCOORD")[r], wave[k]);
  EXPECT_NEAR(synth::dcol(vv, "VISAMP")[r * nw + k], std::abs(V), 1e-14);
  EXPECT_NEAR(synth::dcol(vv, "VISPHI")[r * nw + k], std::arg(V) * 180 / M_PI, 1e-11);
  double u1 = synth::dcol(t3, "U1COORD")[r], v1 = synth::dcol(t3, "V1COORD")[r],
         u2 = synth::dcol(t3, "U2COORD")[r], v2c = synth::dcol(t3, "V2COORD")[r];
  // The triangle closes with the baseline (u1 + u2, v1 + v2) walked backwards, and reversing a
  // baseline conjugates its visibility.
  std::complex<double> T = vis(u1, v1, wave[k]) * vis(u2, v2c, wave[k]) *
                           std::conj(vis(u1 + u2, v1 + v2c, wave[k]));
  EXPECT_NEAR(synth::dcol(t3, "T3PHI")[r * nw + k], std::arg(T) * 180 / M_PI, 1e-11);
  EXPECT_NEAR(synth::dcol(t3, "T3AMP")[r * nw + k], std::abs(T), 1e-14);
  // Gathered again, the same model fits exactly; another does not.
  o.data = gather(f);
  ASSERT_NE(o.data, nullptr);
  // Eight sets of 6 V2, 6 VISAMP, 6 VISPHI, 4 T3AMP and 4 T3PHI in 6 channels: 1248 points.
  EXPECT_EQ(qv_data_count(o.data), 8u * (6 + 6 + 6 + 4 + 4) * 6);
  EXPECT_LT(qv_data_chi2(o.data, o.sky), 1e-16);
  qv_sky *other = sky("ud(diam=1.2) + point(f=0.2, x=-4, y=3)");
  // Mirroring the companion only conjugates the visibilities, so V2 and amplitudes still agree and
  // the whole misfit comes from the phases.
  EXPECT_GT(qv_data_chi2(o.data, other), 1e4);
  qv_sky_free(other);
  EXPECT_EQ(st, 0);
  qv_file_free(f);
}

TEST(Observables, ClosurePhaseChangesSignWithTheCompanionsSide) {
  qv_file *a = synth::file({synth::Instrument()}), *b = synth::file({synth::Instrument()});
  simulate(a, "ud(diam=0.5) + point(f=0.3, x=5, y=2)");
  simulate(b, "ud(diam=0.5) + point(f=0.3, x=-5, y=-2)");
  const double *pa = synth::dcol(table(a, QV_OI_T3), "T3PHI"),
               *pb = synth::dcol(table(b, QV_OI_T3), "T3PHI");
  double largest = 0;
  for (int i = 0; i < 8 * 4 * 6; i++) {
    // The two skies are mirror images through the origin, so each triple product is the conjugate
    // of the other.
    EXPECT_NEAR(pa[i], -pb[i], 1e-9);
    largest = std::max(largest, std::fabs(pa[i]));
  }
  // Phases that were all zero would pass the loop above, so a clear signal is required.
  EXPECT_GT(largest, 10);
  qv_file_free(a);
  qv_file_free(b);
}

TEST(Observables, Chi2WithCovarianceFlagsAndWrappedPhases) {
  synth::Instrument in;
  in.rho = 0.4;
  in.vis = in.t3 = false;
  qv_file *f = synth::file({in});
  simulate(f, "ud(diam=1.5)");
  qv_hdu *v2 = table(f, QV_OI_VIS2);
  auto *flag = static_cast<unsigned char *>(qv_column_data(qv_hdu_find_column(v2, "FLAG")));
  double *data = synth::dcol(v2, "VIS2DATA");
  // A flagged channel with a wild value in the middle of a row's correlations.
  flag[5 * 6 + 2] = 1;
  // A leak of this value into chi2 would swamp everything else.
  data[5 * 6 + 2] = 1e6;
  Owned o;
  o.data = gather(f);
  o.sky = sky("ud(diam=1.4)");
  const size_t n = qv_data_count(o.data);
  // The matrix below is filled through a list of 287 cells, so a different count must stop the
  // test here.
  ASSERT_EQ(n, 48u * 6 - 1);
  std::vector<double> val(n), err(n), mod(n);
  qv_data_arrays(o.data, o.sky, nullptr, val.data(), err.data(), nullptr, nullptr, mod.data());
  // r^T C^-1 r with C built here from the correlations and inverted outright.
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(n, n);
  // Maps a gathered index back to its cell in the file, taking the points in file order: cell 32
  // is flagged, so index 32 is cell 33.
  std::vector<int> cell;
  for (int i = 0; i < 48 * 6; i++)
    if (i != 5 * 6 + 2) cell.push_back(i);
  for (size_t a = 0; a < n; a++)
    for (size_t b = 0; b < n; b++) {
      // Both conditions are needed: cells 5 and 6 are adjacent in memory but belong to different
      // rows. Channels 1 and 3 around the flagged one stay uncorrelated, as they differ by two.
      bool neighbours = cell[a] / 6 == cell[b] / 6 && std::abs(cell[a] - cell[b]) == 1;
      c(a, b) = a == b ? err[a] * err[a] : neighbours ? 0.4 * err[a] * err[b] : 0.0;
    }
  Eigen::VectorXd r(n);
  for (size_t i = 0; i < n; i++) r[i] = val[i] - mod[i];
  const double want = r.dot(c.inverse() * r);
  EXPECT_NEAR(qv_data_chi2(o.data, o.sky) / want, 1.0, 1e-8);
  // Without the correlations the sum of squares differs.
  double diag = 0;
  for (size_t i = 0; i < n; i++) diag += r[i] * r[i] / (err[i] * err[i]);
  // Makes sure the correlations matter for these residuals; otherwise the comparison above could
  // pass with them ignored.
  EXPECT_GT(std::fabs(diag / want - 1), 0.05);
  qv_file_free(f);

  // Closure phases wrap: 359 against a model's 0 is 1 degree off, 179 is 179.
  synth::Instrument p;
  p.vis = p.vis2 = false;
  p.t3phierr = 2;
  qv_file *g = synth::file({p});
  simulate(g, "point()");
  double *phi = synth::dcol(table(g, QV_OI_T3), "T3PHI");
  // Half of the 192 cells get each value. With errors of 2 degrees, 359 wraps to -1 and adds 0.25,
  // while -179 stays and adds 89.5 squared, or 8010.25.
  for (int i = 0; i < 32 * 6; i++) phi[i] = i % 2 ? 359.0 : -179.0;
  Owned q;
  q.data = gather(g);
  q.sky = sky("point()");
  // T3AMP is gathered too but adds nothing, because the simulated amplitudes already equal the
  // model's.
  EXPECT_NEAR(qv_data_chi2(q.data, q.sky), 16 * 6 * (0.25 + (179.0 / 2) * (179.0 / 2)), 1e-6);
  qv_file_free(g);
}

TEST(Observables, DifferentialPhasesAreRelativeToTheRecord) {
  synth::Instrument in;
  in.vis2 = in.t3 = false;
  qv_file *f = synth::file({in});
  int st = 0;
  // Set before simulate, so that the phases are written relative to each record.
  qv_header_set_string(qv_hdu_header(table(f, QV_OI_VIS)), "PHITYP", "differential", nullptr, &st);
  simulate(f, "ud(diam=1) + point(f=0.1, x=12, y=3)");
  const double *phi = synth::dcol(table(f, QV_OI_VIS), "VISPHI");
  const double *amp = synth::dcol(table(f, QV_OI_VIS), "VISAMP");
  double spread = 0;
  for (int r = 0; r < 48; r++) {
    std::complex<double> s = 0;
    // Adding unit vectors gives a mean phase that does not suffer from wraps; its angle must be
    // zero for each record's six channels.
    for (int k = 0; k < 6; k++) s += std::polar(1.0, phi[r * 6 + k] * M_PI / 180);
    EXPECT_NEAR(std::arg(s), 0.0, 1e-12);
    spread = std::max(spread, std::fabs(phi[r * 6] - phi[r * 6 + 5]));
  }
  // Phases that were all zero would also have a zero mean, so they must differ between the first
  // and last channel somewhere.
  EXPECT_GT(spread, 1.0);
  // The amplitudes stay absolute.
  EXPECT_LT(amp[0], 1.0);
  Owned o;
  o.data = gather(f);
  o.sky = sky("ud(diam=1) + point(f=0.1, x=12, y=3)");
  // The model's phases have to be referred to the record in the same way as the file's, or the
  // constant offset would show up here.
  EXPECT_LT(qv_data_chi2(o.data, o.sky), 1e-16);
  qv_file_free(f);
}

TEST(Observables, WhatCannotBeUsedIsOneLine) {
  std::string e;
  // Nothing the model can use.
  qv_file *bare = qv_file_new(2);
  synth::add_target(bare);
  // A target alone, with no data tables.
  EXPECT_EQ(gather(bare, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e, "synth.fits: no observable the model can use");
  qv_file_free(bare);
  // Every point flagged.
  synth::Instrument in;
  in.vis = in.t3 = false;
  qv_file *f = synth::file({in});
  auto *flag = static_cast<unsigned char *>(
      qv_column_data(qv_hdu_find_column(table(f, QV_OI_VIS2), "FLAG")));
  for (int i = 0; i < 48 * 6; i++) flag[i] = 1;
  EXPECT_EQ(gather(f, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e, "synth.fits: every observable is flagged or undefined");
  // Only what was asked for: no closure phases here.
  for (int i = 0; i < 48 * 6; i++) flag[i] = 0;
  // The flags were cleared first, so the refusal can only come from the mask: the file holds V2
  // but no T3.
  EXPECT_EQ(gather(f, 1u << QV_OBS_T3PHI, nullptr, &e), nullptr);
  EXPECT_EQ(e, "synth.fits: no observable the model can use");
  qv_file_free(f);
  // Two targets and none chosen; the selection chooses one.
  qv_file *two = qv_file_new(2);
  synth::add_target(two, 2);
  synth::Instrument a, b;
  b.insname = "INS_K";
  b.target = 2;
  synth::add_instrument(two, a);
  synth::add_instrument(two, b);
  EXPECT_EQ(gather(two, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e, "synth.fits: holds data of several targets ('STAR 1', 'STAR 2'): choose one");
  qv_selection *sel = qv_selection_new();
  int st = 0;
  // The name matches 'STAR 2' although case and the blank differ.
  qv_selection_set(sel, "target", "star_2", &st);
  qv_data *d = gather(two, 0, sel, &e);
  ASSERT_NE(d, nullptr) << e;
  // The same 1248 points as for a single instrument, so the other target's table is left out.
  EXPECT_EQ(qv_data_count(d), 8u * (6 + 6 + 6 + 4 + 4) * 6);
  qv_data_free(d);
  // The selection's windows and switches too: the K band has no closure
  // phases left, and channels beyond 1600 nm are gone.
  qv_selection_set(sel, "accept-t3phi", "0", &st);
  qv_selection_set(sel, "wave-max", "1600", &st);
  ASSERT_EQ(st, 0);
  d = gather(two, 0, sel, &e);
  ASSERT_NE(d, nullptr) << e;
  // T3AMP stays when only T3PHI is switched off, and two of the six channels lie within the limit:
  // 8 * 22 * 2 = 352.
  EXPECT_EQ(qv_data_count(d), 8u * (6 + 6 + 6 + 4) * 2);
  qv_data_free(d);
  qv_selection_free(sel);
  qv_file_free(two);
  // Observable names.
  unsigned mask = 0;
  // Names are matched without regard to case, and each one sets its own bit.
  EXPECT_EQ(qv_obs_parse("v2,T3PHI", &mask), 0);
  EXPECT_EQ(mask, (1u << QV_OBS_V2) | (1u << QV_OBS_T3PHI));
  qv_error_clear();
  // One unknown name fails the whole list even though v2 before it is valid.
  EXPECT_EQ(qv_obs_parse("v2,cp", &mask), -1);
  ASSERT_NE(qv_last_error(), nullptr);
  EXPECT_EQ(qv_last_error()->kind, QV_ERROR_INVALID);
  EXPECT_STREQ(qv_last_error()->message,
               "'cp' is no observable (v2, visamp, visphi, t3amp, t3phi, flux)");
}

} // namespace
