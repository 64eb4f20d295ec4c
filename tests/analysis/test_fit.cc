// Fits of simulated files recover what was put in, within their errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "oianalysis.h"
#include "synth.hh"

namespace {

using synth::sky;

// Runs simulate-and-fit round trips: a known sky is written into a synthetic file with noise, the
// file is gathered, and a fit started from other values must return to the truth. The constructor
// does all of this in order and keeps the start model, dataset, result and last error text for the
// test to inspect. The tests vary instruments, fixed parameters, correlated noise and the number
// of observables. The destructor releases the library objects but not the file, which the test
// frees itself.
struct Fit {
  qv_sky *model = nullptr;
  qv_data *data = nullptr;
  qv_fit_result *r = nullptr;
  std::string error;

  Fit(qv_file *f, const char *truth, const char *start, unsigned long long seed,
      const std::vector<const char *> &fixed = {}, int bootstrap = 0) {
    qv_sky *t = sky(truth);
    qv_error_clear();
    EXPECT_EQ(qv_simulate(f, "synth.fits", t, 1, seed, QV_SMEAR_SINC), 0) << synth::last_error();
    qv_sky_free(t);
    qv_data_options o;
    qv_data_options_init(&o);
    const char *name = "synth.fits";
    data = qv_data_gather(const_cast<const qv_file **>(&f), &name, 1, &o);
    EXPECT_NE(data, nullptr) << synth::last_error();
    model = sky(start);
    // Parameters written in the start text are free by default, so a fixed one must be released
    // from the fit here, before qv_fit counts them.
    for (const char *p : fixed) qv_sky_set_free(model, qv_sky_find(model, p), 0);
    // Without data the result stays null and the error text tells why; the tests check for null
    // before reading it.
    if (data) r = qv_fit(data, model, bootstrap, 11);
    error = synth::last_error();
  }
  ~Fit() {
    qv_fit_result_free(r);
    qv_sky_free(model);
    qv_data_free(data);
  }
  int at(const char *name) const { return qv_sky_find(model, name); }
  // Within n sigma of the truth.
  void recovers(const char *name, double truth, double n = 3.5) const {
    ASSERT_NE(r, nullptr) << error;
    int i = at(name);
    ASSERT_GE(i, 0) << name;
    // A fixed parameter reports an error of 0, so this catches a name that was never fitted.
    EXPECT_GT(r->error[i], 0) << name;
    EXPECT_LT(std::fabs(r->value[i] - truth), n * r->error[i])
        << name << " = " << r->value[i] << " +- " << r->error[i] << ", truth " << truth;
  }
};

TEST(Fit, SingleStarRecoversItsDiameter) {
  qv_file *f = synth::file({synth::Instrument()});
  Fit fit(f, "ud(diam=2.1)", "ud(diam=1.0)", 3);
  fit.recovers("ud.diam", 2.1);
  // The ASSERT inside recovers leaves only that method, so a null result must be stopped again
  // here before it is dereferenced.
  ASSERT_NE(fit.r, nullptr);
  EXPECT_EQ(fit.r->nfree, 1);
  EXPECT_EQ(fit.r->ndof, static_cast<long>(qv_data_count(fit.data)) - 1);
  EXPECT_NEAR(fit.r->chi2_reduced, 1.0, 0.15);
  EXPECT_TRUE(fit.r->converged);
  qv_file_free(f);
}

TEST(Fit, BinaryOverTwoInstrumentsWithAFixedParameter) {
  synth::Instrument h, k;
  k.insname = "INS_K";
  k.wmin = 2.0e-6;
  k.wmax = 2.4e-6;
  k.nwave = 5;
  qv_file *f = synth::file({h, k});
  const char *truth = "ud(diam=0.9) + point(f=0.05, x=7.5, y=-4.2)";
  // The start text gives five parameters, and fixing point.spidx leaves the four counted below.
  // The value and error arrays still hold an entry for it, because they are indexed by model
  // parameter.
  Fit fit(f, truth, "ud(diam=0.6) + point(f=0.03, x=7, y=-4, spidx=0)", 5, {"point.spidx"});
  fit.recovers("ud.diam", 0.9);
  fit.recovers("point.f", 0.05);
  fit.recovers("point.x", 7.5);
  fit.recovers("point.y", -4.2);
  ASSERT_NE(fit.r, nullptr);
  EXPECT_EQ(fit.r->nfree, 4);
  EXPECT_EQ(fit.r->value[fit.at("point.spidx")], 0);
  EXPECT_EQ(fit.r->error[fit.at("point.spidx")], 0);
  EXPECT_NEAR(fit.r->chi2_reduced, 1.0, 0.15);
  // The correlation matrix: unit diagonal, symmetric, within [-1, 1].
  const int n = fit.r->nfree;
  // The matrix covers free parameters only, row by row: with n = 4, entry (1, 2) is at 6 and its
  // mirror (2, 1) at 9.
  for (int a = 0; a < n; a++) {
    EXPECT_NEAR(fit.r->correlation[a * n + a], 1.0, 1e-12);
    for (int b = 0; b < n; b++) {
      EXPECT_NEAR(fit.r->correlation[a * n + b], fit.r->correlation[b * n + a], 1e-12);
      EXPECT_LE(std::fabs(fit.r->correlation[a * n + b]), 1.0 + 1e-12);
    }
  }
  qv_file_free(f);
}

TEST(Fit, CorrelatedErrorsAndTheBootstrap) {
  synth::Instrument in;
  in.rho = 0.45;
  qv_file *f = synth::file({in});
  Fit fit(f, "ud(diam=1.7)", "ud(diam=1.2)", 9, {}, 40);
  fit.recovers("ud.diam", 1.7);
  ASSERT_NE(fit.r, nullptr);
  // Noise drawn with the covariance, fitted with it: chi2 per degree near 1.
  EXPECT_NEAR(fit.r->chi2_reduced, 1.0, 0.15);
  ASSERT_NE(fit.r->boot_error, nullptr);
  const int d = fit.at("ud.diam");
  // Forty resamplings give only a rough error, hence the wide factor of 3 either way.
  EXPECT_GT(fit.r->boot_error[d], fit.r->error[d] / 3);
  EXPECT_LT(fit.r->boot_error[d], fit.r->error[d] * 3);
  qv_file_free(f);
}

TEST(Fit, TooFewObservables) {
  synth::Instrument in;
  in.vis = in.t3 = false;
  in.nrec = 1;
  in.nwave = 1;
  qv_file *f = synth::file({in});
  const char *many = "ud(diam=1, ratio=0.9, pa=10, x=1, y=1) + point(f=0.1, x=2, y=3)";
  // One record set in one channel of V2 leaves 6 observables, against 5 parameters given for the
  // disk and 3 for the point.
  Fit fit(f, "ud(diam=1)", many, 1);
  EXPECT_EQ(fit.r, nullptr);
  EXPECT_EQ(fit.error, "6 observables are too few for 8 free parameters");
  qv_file_free(f);
}

} // namespace
