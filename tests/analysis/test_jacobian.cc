// The fit's Jacobian (the model's own derivatives, chained through the
// observables and the whitening) against central differences of the
// whitened residuals, over a table of components, observables and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "observables.hh"
#include "synth.hh"

namespace {

using namespace quorvel::analysis;

// Checks analytic derivatives of whitened residuals against numerical ones, for each free
// parameter of each table entry. A case sets up a synthetic file and its OI_VIS header, which are
// gathered into a dataset; the model text is parsed apart from it. The Jacobian is then computed
// once, whitened, and compared column by column with differences of residuals taken at shifted
// parameters. A second call with the same workspace must repeat the first exactly.
struct Case {
  const char *name;
  const char *spec; // its given parameters are the free ones
  Smearing smearing;
  bool wideBands;      // two channels over 1.5-2.4 um: strong smearing
  const char *amptyp;  // OI_VIS's AMPTYP and PHITYP (null: absolute)
  const char *phityp;
  double rho;          // correlation of neighbouring V2 channels (OI_CORR)
};

// Only parameters written in a spec are tested: the first entry has eight, four of the disk and
// four of the point, while "ud(diam=0.9)" leaves the disk's flux and position out. The names
// become test names, so they must be unique and hold no blanks or punctuation.
const Case kCases[] = {
    {"UdPointOffsetsFluxesSpidx",
     "ud(diam=1.3, f=0.8, x=0.5, y=-0.7) + point(f=0.1, x=5, y=-3, spidx=-1.5)",
     Smearing::Sinc, false, nullptr, nullptr, 0},
    {"StrongSmearing", "ud(diam=0.9) + point(f=0.3, x=9, y=-6)", Smearing::Sinc, true, nullptr,
     nullptr, 0},
    {"NumericSmearing", "gauss(fwhm=1.7) + point(f=0.2, x=-4, y=2)", Smearing::Numeric, true,
     nullptr, nullptr, 0},
    {"ElongatedGauss", "gauss(fwhm=2.2, ratio=0.6, pa=30) + point(f=0.2, x=-4, y=2)",
     Smearing::Sinc, false, nullptr, nullptr, 0},
    {"LimbDarkenedAndRing", "ldlin(diam=1.5, a=0.4) + ring(diam=3, width=0.5, f=0.3, x=1)",
     Smearing::None, false, nullptr, nullptr, 0},
    {"PowerLawDisk", "ldpow(diam=1.2, alpha=0.6, ratio=0.8, pa=-20) + point(f=0.05, x=2, y=3)",
     Smearing::Sinc, false, nullptr, nullptr, 0},
    {"DifferentialVis", "ud(diam=1.1) + point(f=0.15, x=6, y=4)", Smearing::Sinc, false,
     "differential", "differential", 0},
    {"CorrelatedFluxAndOiCorr", "ud(diam=1.1, f=2) + gauss(fwhm=4, f=0.5, x=3, y=-2)",
     Smearing::Sinc, false, "correlated flux", nullptr, 0.4},
};

// GoogleTest finds this by argument lookup and prints the name in messages instead of the struct's
// raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Jacobian : public ::testing::TestWithParam<Case> {};

TEST_P(Jacobian, MatchesCentralDifferences) {
  const Case &c = GetParam();
  synth::Instrument in;
  in.nrec = 3;
  in.rho = c.rho;
  if (c.wideBands) {
    in.nwave = 2;
    in.wmin = 1.5e-6;
    in.wmax = 2.4e-6;
  }
  qv_file *f = synth::file({in});
  int st = 0;
  qv_hdu *vis = qv_file_table(f, QV_OI_VIS, 0);
  // The header must be changed before gather, which takes the kind of amplitude and phase from the
  // file.
  if (c.amptyp) qv_header_set_string(qv_hdu_header(vis), "AMPTYP", c.amptyp, nullptr, &st);
  if (c.phityp) qv_header_set_string(qv_hdu_header(vis), "PHITYP", c.phityp, nullptr, &st);
  ASSERT_EQ(st, 0);

  SkyModel m;
  std::string e;
  ASSERT_TRUE(parse_model(c.spec, &m, &e)) << e;
  GatherOptions g;
  g.types = kDefaultTypes;
  g.smearing = c.smearing;
  Dataset d;
  ASSERT_TRUE(gather({f}, {"synth.fits"}, nullptr, g, &d, &e)) << e;
  // The dataset is used to the end of the test, so it must not depend on the file any more.
  qv_file_free(f);
  // Correlation blocks must exist exactly when rho is set; otherwise the OI_CORR case would pass
  // while testing plain errors only.
  ASSERT_EQ(c.rho != 0, !d.blocks.empty());

  // Maps a Jacobian column k to its index in the full parameter list, which p and q keep.
  std::vector<int> free;
  for (size_t i = 0; i < m.params.size(); i++)
    if (m.params[i].free) free.push_back(static_cast<int>(i));
  const size_t n = d.obs.size(), nf = free.size();
  std::vector<double> p = m.values(), model(n), jac(nf * n), dz(nf * n);
  Workspace w;
  d.model_jacobian(m, p.data(), free, &w, model.data(), jac.data());
  // The data are the model at p, so that no phase residual sits at a wrap.
  const std::vector<double> data = model;
  // Takes the full parameter vector and returns whitened residuals against the fixed data, so at p
  // itself they vanish and small steps stay far from a phase wrap.
  auto residuals = [&](const std::vector<double> &q) {
    std::vector<double> v(n), z(n);
    d.model_values(m, q.data(), v.data());
    d.whiten(v.data(), nullptr, z.data(), data.data());
    return z;
  };
  d.whiten_slope(jac.data(), static_cast<int>(nf), nullptr, dz.data());
  for (size_t k = 0; k < nf; k++) {
    const int i = free[k];
    // The step scales with the parameter, 1.3e-5 for a diameter of 1.3, and the floor keeps it at
    // 1e-7 or more for values near zero.
    const double h = 1e-5 * std::max(std::fabs(p[i]), 1e-2);
    std::vector<double> q = p;
    q[i] = p[i] + h;
    const std::vector<double> zp = residuals(q);
    q[i] = p[i] - h;
    const std::vector<double> zm = residuals(q);
    double scale = 0, worst = 0;
    size_t at = 0;
    for (size_t j = 0; j < n; j++) {
      const double num = (zp[j] - zm[j]) / (2 * h);
      scale = std::max(scale, std::fabs(num));
      // Rows are observables and columns free parameters, so the element is at j * nf + k. The
      // position of the worst one is kept for the message.
      if (std::fabs(num - dz[j * nf + k]) > worst) worst = std::fabs(num - dz[j * nf + k]), at = j;
    }
    // If neither side moved, 0 <= 0 would pass below; this demands a real slope.
    EXPECT_GT(scale, 0) << m.params[i].name << " moves nothing";
    // The tolerance is relative to the parameter's largest slope, since tiny elements are
    // dominated by rounding in the differences.
    EXPECT_LE(worst, 1e-5 * scale) << m.params[i].name << ": observable " << at << " ("
                                   << obs_type_name(d.obs[at].type) << ") analytic "
                                   << dz[at * nf + k] << ", numeric "
                                   << (zp[at] - zm[at]) / (2 * h);
  }
  // Asked again at the same parameters, what was kept gives the same.
  std::vector<double> again(nf * n), model2(n);
  // The residuals above did not touch w, so it still holds what the first call left; the
  // comparison is exact on purpose.
  d.model_jacobian(m, p.data(), free, &w, model2.data(), again.data());
  EXPECT_EQ(again, jac);
  EXPECT_EQ(model2, model);
}

INSTANTIATE_TEST_SUITE_P(Components, Jacobian, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
