// The companion search finds a simulated companion, and its detection
// limits behave as limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "oianalysis.h"
#include "synth.hh"

namespace {

// One whole run: simulate the truth, gather its data and search them. The data are kept beside the
// result because tests count them and fit them again.
struct Search {
  qv_data *data = nullptr;
  qv_companion_result *r = nullptr;
  std::string error;

  Search(const char *truth, qv_companion_options o, int noise = 1) {
    synth::Instrument in;
    in.vis = false;
    in.nrec = 4;
    qv_file *f = synth::file({in});
    qv_error_clear();
    qv_sky *t = synth::sky(truth);
    EXPECT_EQ(qv_simulate(f, "synth.fits", t, noise, 21, QV_SMEAR_SINC), 0);
    qv_sky_free(t);
    qv_data_options d;
    qv_data_options_init(&d);
    // A bit mask of squared visibilities and closure phases only.
    d.observables = (1u << QV_OBS_V2) | (1u << QV_OBS_T3PHI);
    const char *name = "synth.fits";
    data = qv_data_gather(const_cast<const qv_file **>(&f), &name, 1, &d);
    // The file goes before the search runs, so the gathered data must stand without it.
    qv_file_free(f);
    EXPECT_NE(data, nullptr) << synth::last_error();
    if (data) r = qv_companion(data, &o);
    error = synth::last_error();
  }
  ~Search() {
    qv_companion_result_free(r);
    qv_data_free(data);
  }
};

// Defaults first, then the search area. An rmax of 0 leaves the radius to be taken from the data.
qv_companion_options options(double rmax, double step) {
  qv_companion_options o;
  qv_companion_options_init(&o);
  o.rmax = rmax;
  o.step = step;
  o.threads = 2;
  return o;
}

TEST(Companion, FindsTheCompanionWithItsErrorsAndSignificance) {
  qv_companion_options o = options(10, 2);
  // Switches off the detection limits, which this test does not read.
  o.limits = 0;
  Search s("ud(diam=0.8) + point(f=0.04, x=-6.3, y=4.1)", o);
  ASSERT_NE(s.r, nullptr) << s.error;
  ASSERT_GE(s.r->nminima, 1);
  const qv_companion_minimum &b = s.r->minima[0];
  EXPECT_LT(std::fabs(b.x + 6.3), 4 * b.x_error) << b.x << " +- " << b.x_error;
  EXPECT_LT(std::fabs(b.y - 4.1), 4 * b.y_error) << b.y << " +- " << b.y_error;
  // Fluxes in the result are in percent, so the f=0.04 of the truth is 4.0 here.
  EXPECT_LT(std::fabs(b.f - 4.0), 4 * b.f_error) << b.f << " +- " << b.f_error;
  EXPECT_LT(std::fabs(b.diam - 0.8), 4 * b.diam_error) << b.diam << " +- " << b.diam_error;
  EXPECT_NEAR(b.chi2_reduced, 1.0, 0.2);
  EXPECT_GT(s.r->chi2_reduced_single, 3.0);
  EXPECT_GT(b.nsigma, 8);
  // The minima are listed best first, which is what makes index 0 the detection.
  for (int i = 1; i < s.r->nminima; i++) EXPECT_GE(s.r->minima[i].chi2_reduced, b.chi2_reduced);
  // The chi2 map at 4 % is lowest near the companion.
  int best = -1;
  for (int k = 0; k < s.r->nx * s.r->ny; k++)
    if (std::isfinite(s.r->chi2_map[k]) && (best < 0 || s.r->chi2_map[k] < s.r->chi2_map[best]))
      best = k;
  ASSERT_GE(best, 0);
  // The map is stored row by row: the remainder by nx is the column, along x, and the quotient is
  // the row, along y.
  double bx = s.r->x0 + (best % s.r->nx) * s.r->step, by = s.r->y0 + (best / s.r->nx) * s.r->step;
  EXPECT_LT(std::hypot(bx + 6.3, by - 4.1), 2 * s.r->step) << bx << "," << by;
  // Four parameters are fitted: the diameter, and the companion's flux, x and y.
  EXPECT_EQ(s.r->ndof, static_cast<long>(qv_data_count(s.data)) - 4);
}

TEST(Companion, EveryMinimumListedIsConverged) {
  qv_companion_options o = options(10, 2);
  o.limits = 0;
  Search s("ud(diam=0.8) + point(f=0.04, x=-6.3, y=4.1)", o);
  ASSERT_NE(s.r, nullptr) << s.error;
  ASSERT_GE(s.r->nminima, 1);
  // A fit started at a listed minimum does not go much lower: each is one.
  for (int i = 0; i < s.r->nminima; i++) {
    const qv_companion_minimum &m = s.r->minima[i];
    char spec[256];
    // 17 significant digits carry a double through text unchanged, so the fit starts exactly at
    // the listed minimum. The flux goes back from percent to a fraction.
    std::snprintf(spec, sizeof spec, "ud(diam=%.17g) + point(f=%.17g, x=%.17g, y=%.17g)",
                  m.diam, m.f / 100, m.x, m.y);
    qv_sky *sky = synth::sky(spec);
    ASSERT_NE(sky, nullptr) << spec;
    qv_fit_result *fr = qv_fit(s.data, sky, 0, 0);
    ASSERT_NE(fr, nullptr) << synth::last_error();
    // A fresh fit may improve the reduced chi2 by less than 0.1 percent; more would mean that the
    // search had stopped short of the minimum.
    EXPECT_GT(fr->chi2_reduced, m.chi2_reduced * (1 - 1e-3)) << "minimum " << i << " " << spec;
    qv_fit_result_free(fr);
    qv_sky_free(sky);
  }
}

TEST(Companion, NoCompanionGivesLowSignificanceAndLimits) {
  qv_companion_options o = options(10, 2);
  Search s("ud(diam=0.8)", o);
  ASSERT_NE(s.r, nullptr) << s.error;
  ASSERT_GE(s.r->nminima, 1);
  EXPECT_LT(s.r->minima[0].nsigma, 4);
  // 5 sigma needs a brighter companion than 3 sigma, everywhere.
  int finite = 0;
  for (int k = 0; k < s.r->nx * s.r->ny; k++) {
    // Nodes without a limit are skipped, and the count checked after the loop makes sure that
    // enough were compared.
    if (!std::isfinite(s.r->limit3_injection[k])) continue;
    finite++;
    EXPECT_GT(s.r->limit5_injection[k], s.r->limit3_injection[k]);
    EXPECT_GT(s.r->limit5_chi2[k], s.r->limit3_chi2[k]);
    EXPECT_GT(s.r->limit3_injection[k], 0.01);
    EXPECT_LT(s.r->limit5_injection[k], 20);
  }
  EXPECT_GT(finite, 10);
  ASSERT_GT(s.r->nradius, 0);
  for (int i = 0; i < s.r->nradius; i++) EXPECT_TRUE(std::isfinite(s.r->curve3_injection[i]));
  // A companion as bright as the 5-sigma limit at a node is found there.
  EXPECT_GT(s.r->curve5_chi2[0], 0);
}

// Every front end hears the same refusal, before any data are read.
TEST(Companion, OptionsOutOfRangeAreRefusedInOneWording) {
  // Each edit puts one fault into valid options; a null error marks options that must be accepted.
  // The lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    void (*edit)(qv_companion_options *);
    const char *error;
  } cases[] = {
      {[](qv_companion_options *o) { o->threads = -1; },
       "--threads: must be 0 (every CPU this process may use) or more"},
      {[](qv_companion_options *o) { o->flux = 0; }, "--flux: must be above 0 and at most 100 (percent)"},
      {[](qv_companion_options *o) { o->flux = NAN; }, "--flux: must be above 0 and at most 100 (percent)"},
      {[](qv_companion_options *o) { o->step = -1; }, "--step: must be a finite number of at least 0"},
      {[](qv_companion_options *o) { o->diam = INFINITY; }, "--diam: must be a finite number of at least 0"},
      {[](qv_companion_options *o) { o->rmin = 5, o->rmax = 3; }, "--rmin: must be below --rmax"},
      {[](qv_companion_options *o) { o->rmin = 5, o->rmax = 0; }, nullptr}, // rmax from the data
  };
  for (const Case &c : cases) {
    // Fresh defaults for each case, so that edits do not add up.
    qv_companion_options o;
    qv_companion_options_init(&o);
    c.edit(&o);
    qv_error_clear();
    EXPECT_EQ(qv_companion_options_check(&o), c.error ? -1 : 0) << (c.error ? c.error : "in range");
    if (c.error) {
      EXPECT_EQ(synth::last_error(), c.error);
    }
  }
  // The search itself checks them.
  qv_companion_options o = options(3, 1);
  o.rmin = 5;
  o.fit_map = o.limits = 0;
  Search s("ud(diam=0.8)", o, 0);
  EXPECT_EQ(s.r, nullptr);
  EXPECT_EQ(s.error, "--rmin: must be below --rmax");
  // An annulus that the data's own rmax leaves empty.
  o = options(0, 1);
  // With rmax 0 the options alone cannot be judged and pass the check. Only the search, once it
  // has a radius from the data, finds that 25 lies beyond it, hence the different wording.
  o.rmin = 25;
  o.fit_map = o.limits = 0;
  Search empty("ud(diam=0.8)", o, 0);
  EXPECT_EQ(empty.r, nullptr);
  EXPECT_EQ(empty.error, "the search needs rmin < rmax and a positive step");
}

} // namespace
