// Sky models: the grammar of model texts, and visibilities against closed forms and a
// numerical Fourier transform of a pixel image.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "oianalysis.h"
#include "synth.hh"

namespace {

constexpr double kMas = M_PI / 180 / 3600 / 1000;

struct Sky {
  qv_sky *s = nullptr;
  explicit Sky(const char *spec) {
    s = synth::sky(spec);
  }
  ~Sky() { qv_sky_free(s); }
  std::complex<double> vis(double u, double v, double wave = 2e-6, double band = 0,
                           int smear = QV_SMEAR_NONE) const {
    double re, im;
    qv_sky_visibility(s, 1, &u, &v, &wave, &band, smear, &re, &im);
    return {re, im};
  }
};

std::string parse_error(const char *spec) {
  qv_error_clear();
  qv_sky *s = qv_sky_parse(spec);
  std::string out = s ? "(parsed)" : synth::last_error();
  qv_sky_free(s);
  return out;
}

TEST(SkySpec, ParametersGivenAreFreeAndNamedByComponent) {
  Sky m("ud(diam=0.8) + point(f=0.01, x=6, y=-28) + point(f=0.5)");
  ASSERT_NE(m.s, nullptr);
  int d = qv_sky_find(m.s, "ud.diam"), x = qv_sky_find(m.s, "point.x"),
      f2 = qv_sky_find(m.s, "point2.f"), uf = qv_sky_find(m.s, "ud.f");
  ASSERT_GE(d, 0);
  ASSERT_GE(f2, 0);
  EXPECT_EQ(qv_sky_param_value(m.s, d), 0.8);
  EXPECT_EQ(qv_sky_param_value(m.s, x), 6);
  EXPECT_TRUE(qv_sky_param_is_free(m.s, d));
  EXPECT_FALSE(qv_sky_param_is_free(m.s, uf));
  EXPECT_EQ(qv_sky_param_value(m.s, uf), 1);
  // A value outside the bounds is refused as the parser refuses it.
  EXPECT_EQ(qv_sky_set_value(m.s, d, -1), -1);
  EXPECT_EQ(synth::last_error(), "ud.diam = -1 is out of its bounds [0, inf]");
  EXPECT_EQ(qv_sky_param_value(m.s, d), 0.8);
  char *spec = qv_sky_spec(m.s);
  EXPECT_STREQ(spec, "ud(diam=0.8) + point(f=0.01, x=6, y=-28) + point(f=0.5)");
  std::free(spec);
}

TEST(SkySpec, ErrorsSayWhereAndWhat) {
  struct Case {
    const char *spec, *error;
  } cases[] = {
      {"", "at character 1: expected a component (point, ud, ldlin, ldpow, gauss or ring), found the end"},
      {"ud(diam=0.8", "at character 12: expected ',' or ')', found the end"},
      {"ud(diam=0.8) point()", "at character 14: expected '+' or the end of the model, found 'p'"},
      {"ud(size=1)", "at character 4: expected a parameter of ud (f, x, y, spidx, wl0, diam, ratio, pa), found 's'"},
      {"ud(diam=abc)", "at character 9: expected a finite number for ud.diam, found 'a'"},
      {"ud(diam=1e999)", "at character 9: expected a finite number for ud.diam, found '1'"},
      {"ud(diam=1.5mas)", "at character 9: expected a finite number for ud.diam, found '1'"},
      {"ud(diam=0x10)", "at character 9: expected a finite number for ud.diam, found '0'"},
      {"ud(diam=nan)", "at character 9: expected a finite number for ud.diam, found 'n'"},
      {"ud(x=1e)", "at character 6: expected a finite number for ud.x, found '1'"},
      {"point(x=+1, y=.5, f=2.) + point(x=-1.5e-3, y=1E+2)", "(parsed)"},
      {"ud(diam=-1)", "ud.diam = -1 is out of its bounds [0, inf]"},
      {"ldlin(diam=1, a=1.5)", "ldlin.a = 1.5 is out of its bounds [0, 1]"},
      {"gauss(fwhm=1, fwhm=2)", "at character 15: expected each parameter once; fwhm is given twice, found 'f'"},
      {"disk(diam=1)", "at character 1: expected a component (point, ud, ldlin, ldpow, gauss or ring), found 'd'"},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_error(c.spec), c.error) << c.spec;
}

// x = pi theta B / lambda for a baseline of b metres along u.
double xof(double diamMas, double b, double wave) { return M_PI * diamMas * kMas * b / wave; }

TEST(SkyVisibility, ClosedForms) {
  const double wave = 2e-6, theta = 2.0;
  // The first zero of a uniform disk: 2 J1(x) / x = 0 at x = 3.8317059702.
  const double bZero = 3.8317059702075125 * wave / (M_PI * theta * kMas);
  Sky ud("ud(diam=2)");
  EXPECT_NEAR(ud.vis(bZero, 0).real(), 0.0, 1e-8);
  EXPECT_NEAR(ud.vis(0, bZero).real(), 0.0, 1e-8);
  EXPECT_LT(ud.vis(bZero * 1.1, 0).real(), -0.01);
  // Against std's Bessel functions over the main lobes and far out.
  Sky ring("ring(diam=2)"), gauss("gauss(fwhm=2)"), ldlin("ldlin(diam=2, a=0.6)"),
      ldpow0("ldpow(diam=2, alpha=0)"), ldpow("ldpow(diam=2, alpha=0.7)");
  for (double b = 1; b < 2000; b *= 1.37) {
    double x = xof(theta, b, wave);
    EXPECT_NEAR(ud.vis(b, 0).real(), 2 * std::cyl_bessel_j(1.0, x) / x, 2e-8) << b;
    EXPECT_NEAR(ring.vis(b, 0).real(), std::cyl_bessel_j(0.0, x), 2e-8) << b;
    EXPECT_NEAR(gauss.vis(b, 0).real(), std::exp(-x * x / (4 * M_LN2)), 1e-14) << b;
    double a = 0.6, lin = ((1 - a) * std::cyl_bessel_j(1.0, x) / x +
                           a * std::sqrt(M_PI / 2) * std::cyl_bessel_j(1.5, x) / std::pow(x, 1.5)) /
                          ((1 - a) / 2 + a / 3);
    EXPECT_NEAR(ldlin.vis(b, 0).real(), lin, 2e-8) << b;
    EXPECT_NEAR(ldpow0.vis(b, 0).real(), ud.vis(b, 0).real(), 2e-8) << b;
    double nu = 0.35 + 1;
    EXPECT_NEAR(ldpow.vis(b, 0).real(),
                std::tgamma(nu + 1) * std::pow(2 / x, nu) * std::cyl_bessel_j(nu, x), 1e-12)
        << b;
  }
  // A Gaussian of FWHM theta is at half visibility where x^2 = 4 ln2 ln2.
  const double bHalf = 2 * M_LN2 * wave / (M_PI * theta * kMas);
  EXPECT_NEAR(gauss.vis(bHalf, 0).real(), 0.5, 1e-12);
}

TEST(SkyVisibility, BinaryFringePeriodAndSign) {
  // Two equal points 10 mas apart along x: |V| is 1 on baselines that are
  // multiples of lambda / separation along u, 0 halfway.
  const double wave = 1.6e-6, sep = 10 * kMas, period = wave / sep;
  Sky bin("point() + point(f=1, x=10)");
  for (int k = 1; k <= 3; k++) {
    EXPECT_NEAR(std::abs(bin.vis(k * period, 0, wave)), 1.0, 1e-12);
    EXPECT_NEAR(std::abs(bin.vis((k + 0.5) * period, 0, wave)), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(bin.vis(0, (k + 0.5) * period, wave)), 1.0, 1e-12); // v does not see it
  }
  // The phase of a point East of the centre: exp(-2 pi i u x / lambda).
  Sky east("point(x=1)");
  const double u = 0.1 * wave / kMas;
  EXPECT_NEAR(std::arg(east.vis(u, 0, wave)), -2 * M_PI * 0.1, 1e-12);
}

// The discrete Fourier transform of an image with pixels of `pix` mas,
// normalised, sign as the model's: sum I exp(-2 pi i (u x + v y) / lambda).
template <class I>
std::complex<double> image_vis(I intensity, double half, double pix, double u, double v,
                               double wave) {
  std::complex<double> s = 0;
  double tot = 0;
  for (double y = -half; y <= half; y += pix)
    for (double x = -half; x <= half; x += pix) {
      double w = intensity(x, y);
      if (w == 0) continue;
      double ph = -2 * M_PI * (u * x + v * y) * kMas / wave;
      s += w * std::complex<double>(std::cos(ph), std::sin(ph));
      tot += w;
    }
  return s / tot;
}

TEST(SkyVisibility, MatchesFourierTransformOfImage) {
  const double wave = 2e-6, pix = 0.02;
  // An elongated Gaussian: major axis 3 mas along PA 30 (East of North),
  // minor 1.5 mas, offset 1 mas East and 0.5 North; beside a point.
  const double pa = 30 * M_PI / 180;
  auto gauss = [&](double x, double y) {
    double maj = x * std::sin(pa) + y * std::cos(pa), mnr = x * std::cos(pa) - y * std::sin(pa);
    double s = 3.0 / (2 * std::sqrt(2 * M_LN2));
    return std::exp(-0.5 * (maj * maj / (s * s) + mnr * mnr / (0.25 * s * s)));
  };
  Sky g("gauss(fwhm=3, ratio=0.5, pa=30, x=1, y=0.5)");
  // A limb-darkened disk (linear, a = 0.5), elongated the other way.
  auto ld = [&](double x, double y) {
    double maj = x * std::sin(-1.0) + y * std::cos(-1.0), mnr = (x * std::cos(-1.0) - y * std::sin(-1.0)) / 0.7;
    double r2 = (maj * maj + mnr * mnr) / (2.0 * 2.0);
    return r2 < 1 ? 1 - 0.5 * (1 - std::sqrt(1 - r2)) : 0.0;
  };
  Sky l("ldlin(diam=4, a=0.5, ratio=0.7, pa=-57.29577951308232)");
  // A ring of inner diameter 2 mas and width 0.5 mas.
  auto ring = [&](double x, double y) {
    double r = std::hypot(x, y);
    return r >= 1.0 && r < 1.5 ? 1.0 : 0.0;
  };
  Sky rg("ring(diam=2, width=0.5)");
  const double baselines[][2] = {{20, 0}, {0, 35}, {40, -25}, {-60, 30}, {80, 80}};
  for (auto &b : baselines) {
    auto want = image_vis(gauss, 12, pix, b[0], b[1], wave) *
                std::polar(1.0, -2 * M_PI * (b[0] * 1 + b[1] * 0.5) * kMas / wave);
    // The image was drawn centred: the model's offset is the phase above.
    EXPECT_NEAR(std::abs(g.vis(b[0], b[1]) - want), 0, 2e-4) << b[0] << "," << b[1];
    EXPECT_NEAR(std::abs(l.vis(b[0], b[1]) - image_vis(ld, 2.2, pix / 2, b[0], b[1], wave)), 0, 3e-3)
        << b[0] << "," << b[1];
    EXPECT_NEAR(std::abs(rg.vis(b[0], b[1]) - image_vis(ring, 1.6, pix / 2, b[0], b[1], wave)), 0, 3e-3)
        << b[0] << "," << b[1];
  }
}

TEST(SkyVisibility, BandwidthSmearingAgainstFineIntegration) {
  // A binary of 30 mas in a band of resolving power 20.
  Sky bin("ud(diam=1) + point(f=0.4, x=30, y=-10)");
  const double wave = 2.2e-6, band = wave / 20;
  const double baselines[][2] = {{30, 10}, {80, -40}, {130, 60}};
  for (auto &b : baselines) {
    std::complex<double> fine = 0;
    const int n = 20000;
    for (int k = 0; k < n; k++)
      fine += bin.vis(b[0], b[1], wave + band * ((k + 0.5) / n - 0.5));
    fine /= n;
    // The whole model integrated with Gauss-Legendre nodes.
    EXPECT_NEAR(std::abs(bin.vis(b[0], b[1], wave, band, QV_SMEAR_NUMERIC) - fine), 0, 1e-6);
    // The sinc of the fringe's spread, within the band's second order.
    EXPECT_NEAR(std::abs(bin.vis(b[0], b[1], wave, band, QV_SMEAR_SINC) - fine), 0, 5e-3);
    // And smearing matters here at all.
    EXPECT_GT(std::abs(bin.vis(b[0], b[1], wave) - fine), 3e-3);
  }
}

TEST(SkyVisibility, ChromaticFluxRatio) {
  // A companion of spectral index -2 against a flat primary: its flux is
  // f (w / wl0)^-2.
  Sky m("point() + point(f=0.5, spidx=-2, wl0=1, x=5)");
  // At zero baseline V = 1; on a baseline where the fringe is at pi, |V| =
  // (1 - f(w)) / (1 + f(w)).
  const double wave = 2e-6, u = 0.5 * wave / (5 * kMas);
  const double f = 0.5 * std::pow(2.0, -2);
  EXPECT_NEAR(m.vis(u, 0, wave).real(), (1 - f) / (1 + f), 1e-12);
}

} // namespace
