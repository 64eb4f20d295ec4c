// The chi2 map, computed for several positions at once, against the chi2 of
// the binary model at each node, over smearings, OI_CORR and differential
// quantities (which take the map's general path).
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "companion.hh"
#include "observables.hh"
#include "synth.hh"

namespace {

using namespace quorvel::analysis;

struct MapCase {
  const char *name;
  Smearing smearing;
  // Correlation given to the synthetic instrument; a nonzero value has to produce the correlated
  // blocks that the test asserts after gathering.
  double rho;
  bool differential;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

const MapCase kMapCases[] = {
    {"Sinc", Smearing::Sinc, 0, false},
    {"Monochromatic", Smearing::None, 0, false},
    {"NumericWithOiCorr", Smearing::Numeric, 0.4, false},
    {"DifferentialVis", Smearing::Sinc, 0, true},
};

class Chi2Map : public ::testing::TestWithParam<MapCase> {};

TEST_P(Chi2Map, IsTheBinarysChi2AtEveryNode) {
  const MapCase &c = GetParam();
  synth::Instrument in;
  in.nrec = 3;
  in.rho = c.rho;
  qv_file *f = synth::file({in});
  int st = 0;
  if (c.differential) {
    qv_hdu *vis = qv_file_table(f, QV_OI_VIS, 0);
    // The types are set before both simulation and gathering, so the two see the same differential
    // quantities.
    qv_header_set_string(qv_hdu_header(vis), "AMPTYP", "differential", nullptr, &st);
    qv_header_set_string(qv_hdu_header(vis), "PHITYP", "differential", nullptr, &st);
  }
  ASSERT_EQ(st, 0);
  qv_sky *truth = synth::sky("ud(diam=1.1) + point(f=0.03, x=3.2, y=-2.5)");
  ASSERT_EQ(qv_simulate(f, "synth.fits", truth, 1, 5, QV_SMEAR_SINC), 0);
  qv_sky_free(truth);
  GatherOptions g;
  g.smearing = c.smearing;
  Dataset d;
  std::string e;
  ASSERT_TRUE(gather({f}, {"synth.fits"}, nullptr, g, &d, &e)) << e;
  qv_file_free(f);
  // Guards the cases themselves: without blocks the correlated case would silently test the
  // ordinary path.
  ASSERT_EQ(c.rho != 0, !d.blocks.empty());

  CompanionOptions o;
  o.rmax = 7;
  o.step = 1.3; // 11 nodes a row: a full block of positions and a partial one
  // In percent, hence the f=0.02 of the model below.
  o.flux = 2;
  o.fitMap = o.limits = false;
  o.threads = 1;
  CompanionResult r;
  ASSERT_TRUE(companion_search(d, o, &r, &e)) << e;
  SkyModel m;
  ASSERT_TRUE(parse_model("ud(diam=1) + point(f=0.02, x=1, y=1)", &m, &e));
  // The map holds one diameter for all nodes, so the reference model must take the one the search
  // settled on.
  m.params[m.find("ud.diam")].value = r.diam;
  std::vector<double> v(d.obs.size());
  int compared = 0;
  for (int iy = 0; iy < r.ny; iy++)
    for (int ix = 0; ix < r.nx; ix++) {
      const double x = r.x0 + ix * r.step, y = r.y0 + iy * r.step;
      const double map = r.chi2Map[iy * r.nx + ix];
      const double rad = std::hypot(x, y);
      // Nodes outside the annulus hold NaN. The small margin keeps rounding of the node positions
      // from deciding cases on the border.
      if (rad < r.rmin - 1e-6 || rad > r.rmax + 1e-6) {
        EXPECT_TRUE(std::isnan(map)) << x << ", " << y;
        continue;
      }
      m.params[m.find("point.x")].value = x;
      m.params[m.find("point.y")].value = y;
      const std::vector<double> p = m.values();
      d.model_values(m, p.data(), v.data());
      const double want = d.chi2(v.data()) / static_cast<double>(r.ndof);
      EXPECT_NEAR(map, want, 1e-9 * want) << "at " << x << ", " << y;
      compared++;
    }
  // Keeps the test from passing when nearly all nodes were skipped.
  EXPECT_GT(compared, 60);
}

INSTANTIATE_TEST_SUITE_P(Smearings, Chi2Map, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<MapCase> &i) { return i.param.name; });

} // namespace
