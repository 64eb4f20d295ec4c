// Sky models and their visibilities (conventions of the analysis reference:
// x East, y North, V = sum f_k V_k exp(-2 pi i (u x + v y) / lambda) / sum f_k).
#include "skymodel.hh"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "select.hh"

namespace quorvel::analysis {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ParamDef {
  const char *name;
  double def, lo, hi;
};

const ParamDef kCommonDefs[kNCommon] = {
    {"f", 1, 0, kInf}, {"x", 0, -kInf, kInf}, {"y", 0, -kInf, kInf},
    {"spidx", 0, -20, 20}, {"wl0", 1, 1e-3, 1e3}};

struct ShapeDef {
  const char *kind;
  Shape shape;
  std::vector<ParamDef> own; // after the common ones
};

const ParamDef kRatio = {"ratio", 1, 1e-3, 1}, kPa = {"pa", 0, -360, 360};

const std::vector<ShapeDef> &shape_defs() {
  static const std::vector<ShapeDef> defs = {
      {"point", Shape::Point, {}},
      {"ud", Shape::UD, {{"diam", 1, 0, kInf}, kRatio, kPa}},
      {"ldlin", Shape::LDLin, {{"diam", 1, 0, kInf}, {"a", 0.3, 0, 1}, kRatio, kPa}},
      {"ldpow", Shape::LDPow, {{"diam", 1, 0, kInf}, {"alpha", 0.5, 0, 20}, kRatio, kPa}},
      {"gauss", Shape::Gauss, {{"fwhm", 1, 0, kInf}, kRatio, kPa}},
      {"ring", Shape::Ring, {{"diam", 1, 0, kInf}, {"width", 0, 0, kInf}, kRatio, kPa}},
  };
  return defs;
}

const ShapeDef *shape_def(Shape s) {
  for (const ShapeDef &d : shape_defs())
    if (d.shape == s) return &d;
  return nullptr;
}

std::string number_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // The shortest text that reads back to the same value.
  for (int prec = 1; prec < 17; prec++) {
    char b[40];
    std::snprintf(b, sizeof b, "%.*g", prec, v);
    if (std::strtod(b, nullptr) == v) return b;
  }
  return buf;
}

class Parser {
 public:
  explicit Parser(const std::string &s) : s_(s) {}

  bool run(SkyModel *m, std::string *error) {
    for (;;) {
      if (!component(m)) break;
      skip();
      if (pos_ == s_.size()) return true;
      if (s_[pos_] != '+') {
        fail("'+' or the end of the model");
        break;
      }
      pos_++;
    }
    *error = error_;
    return false;
  }

 private:
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) pos_++;
  }
  void fail(const std::string &expected) {
    if (!error_.empty()) return;
    std::string found = pos_ < s_.size() ? "'" + s_.substr(pos_, 1) + "'" : "the end";
    error_ = "at character " + std::to_string(pos_ + 1) + ": expected " + expected +
             ", found " + found;
  }
  std::string word() {
    skip();
    size_t b = pos_;
    while (pos_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
      pos_++;
    return s_.substr(b, pos_ - b);
  }
  // Where the decimal number that starts at `at` ends ([+-] digits [.
  // digits] [e [+-] digits]); `at` when none does.
  size_t number_end(size_t at) const {
    size_t i = at;
    auto digits = [&] {
      const size_t from = i;
      while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) i++;
      return i - from;
    };
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) i++;
    size_t n = digits();
    if (i < s_.size() && s_[i] == '.') {
      i++;
      n += digits();
    }
    if (n == 0) return at;
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      const size_t mantissa = i++;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) i++;
      if (digits() == 0) i = mantissa;
    }
    return i;
  }
  bool expect(char c, const char *what) {
    skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    fail(what);
    return false;
  }

  bool component(SkyModel *m) {
    skip();
    size_t at = pos_;
    std::string kind = word();
    const ShapeDef *def = nullptr;
    for (const ShapeDef &d : shape_defs())
      if (kind == d.kind) def = &d;
    if (def == nullptr) {
      pos_ = at;
      fail("a component (point, ud, ldlin, ldpow, gauss or ring)");
      return false;
    }
    Component c;
    c.shape = def->shape;
    int same = 0;
    for (const Component &o : m->comps)
      if (o.shape == c.shape) same++;
    c.label = same == 0 ? kind : kind + std::to_string(same + 1);
    c.first = static_cast<int>(m->params.size());
    std::vector<ParamDef> all(kCommonDefs, kCommonDefs + kNCommon);
    all.insert(all.end(), def->own.begin(), def->own.end());
    c.nparams = static_cast<int>(all.size());
    for (const ParamDef &d : all)
      m->params.push_back({c.label + "." + d.name, d.def, d.lo, d.hi, false});
    if (!expect('(', "'('")) return false;
    skip();
    if (pos_ < s_.size() && s_[pos_] == ')') {
      pos_++;
      m->comps.push_back(c);
      return true;
    }
    for (;;) {
      skip();
      size_t nameAt = pos_;
      std::string name = word();
      int k = -1;
      for (int i = 0; i < c.nparams; i++)
        if (name == all[i].name) k = i;
      if (k < 0) {
        pos_ = nameAt;
        std::string names;
        for (const ParamDef &d : all) names += (names.empty() ? "" : ", ") + std::string(d.name);
        fail("a parameter of " + kind + " (" + names + ")");
        return false;
      }
      Param &p = m->params[c.first + k];
      if (p.free) {
        pos_ = nameAt;
        fail("each parameter once; " + name + " is given twice");
        return false;
      }
      if (!expect('=', "'='")) return false;
      skip();
      // A value is a number as every number option has it (no hexadecimal,
      // inf or nan): its extent here, its grammar the selection's.
      const size_t end = number_end(pos_);
      double v = 0;
      if (end == pos_ || !sel::is_decimal(s_.substr(pos_, end - pos_), &v) ||
          (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) ||
                               s_[end] == '_' || s_[end] == '.'))) {
        fail("a finite number for " + p.name);
        return false;
      }
      pos_ = end;
      if (v < p.lo || v > p.hi) {
        error_ = out_of_bounds(p, v);
        return false;
      }
      p.value = v;
      p.free = true;
      skip();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (!expect(')', "',' or ')'")) return false;
      break;
    }
    // The reference wavelength only says what f means: never fitted.
    m->params[c.first + kWl0].free = false;
    m->comps.push_back(c);
    return true;
  }

  const std::string &s_;
  size_t pos_ = 0;
  std::string error_;
};

// J_{3/2}(x) sqrt(pi/2) / x^{3/2} = (sin x - x cos x) / x^3, -> 1/3 at 0.
double j32_term(double x) {
  if (std::fabs(x) < 1e-3) return 1.0 / 3.0 - x * x / 30.0;
  return (std::sin(x) - x * std::cos(x)) / (x * x * x);
}

// sin(h) / h; its series below 0.5, where it is exact to rounding, saves a sine.
double sinc(double h) {
  if (std::fabs(h) >= 0.5) return std::sin(h) / h;
  const double q = h * h;
  return 1 - q / 6 * (1 - q / 20 * (1 - q / 42 * (1 - q / 72 * (1 - q / 110))));
}

double ud_vis(double x) {
  if (std::fabs(x) < 1e-6) return 1.0 - x * x / 8.0;
  return 2.0 * bessel_j1(x) / x;
}

} // namespace

double bessel_j0(double x) {
  double ax = std::fabs(x);
  if (ax < 8.0) {
    double y = x * x;
    double a1 = 57568490574.0 +
                y * (-13362590354.0 +
                     y * (651619640.7 + y * (-11214424.18 + y * (77392.33017 + y * (-184.9052456)))));
    double a2 = 57568490411.0 +
                y * (1029532985.0 + y * (9494680.718 + y * (59272.64853 + y * (267.8532712 + y))));
    return a1 / a2;
  }
  double z = 8.0 / ax, y = z * z, xx = ax - 0.785398164;
  double a1 = 1.0 + y * (-0.1098628627e-2 +
                         y * (0.2734510407e-4 + y * (-0.2073370639e-5 + y * 0.2093887211e-6)));
  double a2 = -0.1562499995e-1 +
              y * (0.1430488765e-3 + y * (-0.6911147651e-5 + y * (0.7621095161e-6 - y * 0.934935152e-7)));
  return std::sqrt(0.636619772 / ax) * (std::cos(xx) * a1 - z * std::sin(xx) * a2);
}

double bessel_j1(double x) {
  double ax = std::fabs(x);
  if (ax < 8.0) {
    double y = x * x;
    double a1 = x * (72362614232.0 +
                     y * (-7895059235.0 +
                          y * (242396853.1 + y * (-2972611.439 + y * (15704.48260 + y * (-30.16036606))))));
    double a2 = 144725228442.0 +
                y * (2300535178.0 + y * (18583304.74 + y * (99447.43394 + y * (376.9991397 + y))));
    return a1 / a2;
  }
  double z = 8.0 / ax, y = z * z, xx = ax - 2.356194491;
  double a1 = 1.0 + y * (0.183105e-2 +
                         y * (-0.3516396496e-4 + y * (0.2457520174e-5 + y * (-0.240337019e-6))));
  double a2 = 0.04687499995 +
              y * (-0.2002690873e-3 + y * (0.8449199096e-5 + y * (-0.88228987e-6 + y * 0.105787412e-6)));
  double r = std::sqrt(0.636619772 / ax) * (std::cos(xx) * a1 - z * std::sin(xx) * a2);
  return x < 0 ? -r : r;
}

void gauss_legendre(int n, std::vector<double> *nodes, std::vector<double> *weights) {
  nodes->assign(n, 0.0);
  weights->assign(n, 0.0);
  for (int i = 0; i < (n + 1) / 2; i++) {
    double z = std::cos(M_PI * (i + 0.75) / (n + 0.5)), pp = 0;
    for (int it = 0; it < 100; it++) {
      double p1 = 1, p2 = 0;
      for (int j = 0; j < n; j++) {
        double p3 = p2;
        p2 = p1;
        p1 = ((2.0 * j + 1.0) * z * p2 - j * p3) / (j + 1);
      }
      pp = n * (z * p1 - p2) / (z * z - 1.0);
      double z1 = z;
      z = z1 - p1 / pp;
      if (std::fabs(z - z1) < 1e-15) break;
    }
    (*nodes)[i] = -z;
    (*nodes)[n - 1 - i] = z;
    (*weights)[i] = (*weights)[n - 1 - i] = 2.0 / ((1.0 - z * z) * pp * pp);
  }
}

int SkyModel::find(const std::string &name) const {
  for (size_t i = 0; i < params.size(); i++)
    if (params[i].name == name) return static_cast<int>(i);
  return -1;
}

std::vector<double> SkyModel::values() const {
  std::vector<double> v;
  for (const Param &p : params) v.push_back(p.value);
  return v;
}

std::string SkyModel::to_string() const {
  std::string out;
  for (const Component &c : comps) {
    const ShapeDef *d = shape_def(c.shape);
    if (!out.empty()) out += " + ";
    out += std::string(d->kind) + "(";
    bool first = true;
    for (int i = 0; i < c.nparams; i++) {
      const Param &p = params[c.first + i];
      const char *name = p.name.c_str() + c.label.size() + 1;
      // Always every free parameter, and the fixed ones that differ from the default.
      const ParamDef &def = i < kNCommon ? kCommonDefs[i] : d->own[i - kNCommon];
      if (!p.free && p.value == def.def) continue;
      out += (first ? "" : ", ") + std::string(name) + "=" + number_text(p.value);
      first = false;
    }
    out += ")";
  }
  return out;
}

std::string out_of_bounds(const Param &p, double v) {
  return p.name + " = " + number_text(v) + " is out of its bounds [" + number_text(p.lo) + ", " +
         (std::isinf(p.hi) ? "inf" : number_text(p.hi)) + "]";
}

bool parse_model(const std::string &spec, SkyModel *model, std::string *error) {
  SkyModel m;
  Parser parser(spec);
  if (!parser.run(&m, error)) return false;
  *model = std::move(m);
  return true;
}

double shape_visibility(Shape shape, const double *sp, double fu, double fv) {
  if (shape == Shape::Point) return 1.0;
  int nown = shape == Shape::UD || shape == Shape::Gauss ? 1 : 2;
  double ratio = sp[nown], pa = sp[nown + 1] * (M_PI / 180.0);
  double b;
  if (ratio == 1.0) {
    b = std::sqrt(fu * fu + fv * fv);
  } else {
    // Major axis along pa (East of North): its frequency is the projection
    // on that direction; the minor axis is shorter, so its frequencies stretch.
    double sa = std::sin(pa), ca = std::cos(pa);
    double fmaj = fu * sa + fv * ca, fmin = (fu * ca - fv * sa) * ratio;
    b = std::sqrt(fmaj * fmaj + fmin * fmin);
  }
  double size = sp[0] * kMas;
  double x = M_PI * size * b;
  switch (shape) {
    case Shape::UD:
      return ud_vis(x);
    case Shape::LDLin: {
      double a = sp[1];
      double j1x = std::fabs(x) < 1e-6 ? 0.5 : bessel_j1(x) / x;
      return ((1 - a) * j1x + a * j32_term(x)) / ((1 - a) / 2 + a / 3);
    }
    case Shape::LDPow: {
      double nu = sp[1] / 2 + 1;
      if (std::fabs(x) < 1e-8) return 1.0;
      return std::tgamma(nu + 1) * std::pow(2.0 / x, nu) * std::cyl_bessel_j(nu, x);
    }
    case Shape::Gauss:
      return std::exp(-x * x / (4 * M_LN2));
    case Shape::Ring: {
      double w = sp[1] * kMas;
      if (w == 0) return bessel_j0(x);
      // A uniform annulus: the outer disk less the inner one, by area.
      double d2 = size + 2 * w, xo = M_PI * d2 * b;
      return (d2 * d2 * ud_vis(xo) - size * size * ud_vis(x)) / (d2 * d2 - size * size);
    }
    default:
      return 1.0;
  }
}

void add_component(const SkyModel &m, const Component &c, const double *p,
                   const Sample *s, size_t n, Smearing smear,
                   std::complex<double> *vis, double *flux) {
  (void)m;
  const double *cp = p + c.first;
  const double f0 = cp[kF], x = cp[kX] * kMas, y = cp[kY] * kMas, spidx = cp[kSpidx],
               wl0 = cp[kWl0] * 1e-6;
  const bool offset = x != 0 || y != 0;
  const bool extended = c.shape != Shape::Point;
  const double *sp = cp + kNCommon;
  for (size_t i = 0; i < n; i++) {
    const double lam = s[i].wave;
    double f = spidx == 0 ? f0 : f0 * std::pow(lam / wl0, spidx);
    double fu = s[i].u / lam, fv = s[i].v / lam;
    double a = f;
    if (extended) a *= shape_visibility(c.shape, sp, fu, fv);
    if (offset) {
      double phi = -2 * M_PI * (fu * x + fv * y);
      if (smear == Smearing::Sinc && s[i].band > 0) {
        // Over the band 1/lambda spreads by band/lambda^2 about 1/lambda.
        double h = phi * s[i].band / (2 * lam);
        a *= sinc(h);
      }
      vis[i] += std::complex<double>(a * std::cos(phi), a * std::sin(phi));
    } else {
      vis[i] += a;
    }
    flux[i] += f;
  }
}

void visibility(const SkyModel &m, const double *p, const Sample *s, size_t n,
                Smearing smear, std::complex<double> *out) {
  std::vector<double> flux(n, 0.0);
  for (size_t i = 0; i < n; i++) out[i] = 0;
  for (const Component &c : m.comps) add_component(m, c, p, s, n, smear, out, flux.data());
  for (size_t i = 0; i < n; i++) out[i] = flux[i] != 0 ? out[i] / flux[i] : 0.0;
}

} // namespace quorvel::analysis
