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

// Turns model text into a SkyModel and computes its complex visibilities and their derivatives.
// The parser appends every parameter of a component to one flat list, and Component::first says
// where that component's run starts; numeric code takes a plain array p in the same order. Samples
// are first converted to a SampleSet of frequencies and phase factors, then component_visibility
// picks the loop compiled for the shape, and visibility sums the components weighted by flux. The
// parameter order in the tables below is shared by the parser, to_string, Geometry and shape_at,
// so a change to it must reach them all.
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ParamDef {
  const char *name;
  double def, lo, hi;
};

// The order must agree with the indices kF, kX, kY, kSpidx and kWl0, which address these entries
// directly. wl0 is in micrometres: component_loop multiplies it by 1e-6 before dividing a
// wavelength by it.
const ParamDef kCommonDefs[kNCommon] = {
    {"f", 1, 0, kInf}, {"x", 0, -kInf, kInf}, {"y", 0, -kInf, kInf},
    {"spidx", 0, -20, 20}, {"wl0", 1, 1e-3, 1e3}};

struct ShapeDef {
  const char *kind;
  Shape shape;
  // The size comes first, then a second profile parameter if there is one, then ratio and pa last;
  // Geometry and shape_at read them by position.
  std::vector<ParamDef> own; // after the common ones
};

// The upper bound of 1 makes the size parameter the major axis, and the lower bound keeps the
// minor axis from vanishing.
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

// The pointer stays valid because the table is static. Every Shape needs an entry there, since
// to_string uses the result unchecked.
const ShapeDef *shape_def(Shape s) {
  for (const ShapeDef &d : shape_defs())
    if (d.shape == s) return &d;
  return nullptr;
}

std::string number_text(double v) {
  char buf[40];
  // Seventeen significant digits identify a double, so this text is the fallback when no shorter
  // one reads back equal; 0.1 already succeeds at precision 1 as "0.1".
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // The shortest text that reads back to the same value.
  for (int prec = 1; prec < 17; prec++) {
    char b[40];
    std::snprintf(b, sizeof b, "%.*g", prec, v);
    if (std::strtod(b, nullptr) == v) return b;
  }
  return buf;
}

// A single left-to-right pass with pos_ as the only cursor. Methods that return false leave the
// reason in error_, which run hands to the caller.
class Parser {
 public:
  explicit Parser(const std::string &s) : s_(s) {}

  // Reads components joined by '+'. Empty text and a trailing '+' both fail, because a component
  // must follow each time round the loop. The model is filled as parsing proceeds, so after a
  // failure it holds a partial result.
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
  // The first failure wins and later ones are dropped. The position reported is pos_ counted from
  // 1, so callers move pos_ back to the start of an offending word before calling this.
  void fail(const std::string &expected) {
    if (!error_.empty()) return;
    std::string found = pos_ < s_.size() ? "'" + s_.substr(pos_, 1) + "'" : "the end";
    error_ = "at character " + std::to_string(pos_ + 1) + ": expected " + expected +
             ", found " + found;
  }
  // Returns an empty string, without failing, when no word starts here; the callers then find no
  // match and report it.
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
    // Digits on either side of the point are enough, so ".5" and "5." have an extent while "-" and
    // "." have none.
    if (n == 0) return at;
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      // An exponent without digits is given back: for "2e" the end returns to just after the 2,
      // and the caller then refuses the value because a letter follows it.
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
    // Repeats of a shape are numbered from 2 to keep parameter names distinct: "ud() + gauss() +
    // ud()" gives the labels ud, gauss and ud2.
    int same = 0;
    for (const Component &o : m->comps)
      if (o.shape == c.shape) same++;
    c.label = same == 0 ? kind : kind + std::to_string(same + 1);
    c.first = static_cast<int>(m->params.size());
    std::vector<ParamDef> all(kCommonDefs, kCommonDefs + kNCommon);
    all.insert(all.end(), def->own.begin(), def->own.end());
    c.nparams = static_cast<int>(all.size());
    // All parameters go in with their defaults before any is read. Nothing is appended while the
    // list in parentheses is parsed, so the reference p taken below stays valid.
    for (const ParamDef &d : all)
      m->params.push_back({c.label + "." + d.name, d.def, d.lo, d.hi, false});
    if (!expect('(', "'('")) return false;
    skip();
    // Empty parentheses are accepted and leave every parameter at its default and fixed.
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
      // While parsing, free doubles as the mark that a parameter was already given. That is why
      // wl0's flag is cleared only after the closing parenthesis: a second wl0 must still be
      // caught.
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
      // The character after the number is checked too: "0x10" stops after the 0 and "1.2.3" after
      // 1.2, and what follows makes each an error instead of a shorter number.
      if (end == pos_ || !sel::is_decimal(s_.substr(pos_, end - pos_), &v) ||
          (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) ||
                               s_[end] == '_' || s_[end] == '.'))) {
        fail("a finite number for " + p.name);
        return false;
      }
      pos_ = end;
      // Both bounds are inclusive. The message bypasses fail because it concerns the value and not
      // a position in the text.
      if (v < p.lo || v > p.hi) {
        error_ = out_of_bounds(p, v);
        return false;
      }
      p.value = v;
      p.free = true;
      skip();
      // A comma commits to another parameter, so "ud(diam=1,)" fails at the parenthesis.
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

  // Held by reference: the text must outlive the parser.
  const std::string &s_;
  size_t pos_ = 0;
  std::string error_;
};

// J_{3/2}(x) sqrt(pi/2) / x^{3/2} = (sin x - x cos x) / x^3, -> 1/3 at 0.
inline double j32_term(double x) {
  // Near zero sin x and x cos x cancel to about x^3 / 3, which would lose most digits. The first
  // term dropped, x^4 / 840, is near 1e-15 at the switch.
  if (std::fabs(x) < 1e-3) return 1.0 / 3.0 - x * x / 30.0;
  return (std::sin(x) - x * std::cos(x)) / (x * x * x);
}

// sin(h) / h; its series below 0.5, where it is exact to rounding, saves a sine.
inline double sinc(double h) {
  // The series branch also covers h = 0, where the quotient would be 0 / 0.
  if (std::fabs(h) >= 0.5) return std::sin(h) / h;
  const double q = h * h;
  return 1 - q / 6 * (1 - q / 20 * (1 - q / 42 * (1 - q / 72 * (1 - q / 110))));
}

// Visibility of a uniform disk, 2 J1(x) / x, with its series near zero where the quotient is
// undefined; it tends to 1.
inline double ud_vis(double x) {
  if (std::fabs(x) < 1e-6) return 1.0 - x * x / 8.0;
  return 2.0 * bessel_j1(x) / x;
}

} // namespace

// A rational function of x^2 below 8 and a decaying cosine and sine form beyond it. J0 is even, so
// the sign of x plays no part.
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

// J1 is odd: below 8 the leading factor x carries the sign, beyond it the value is computed for
// |x| and negated at the end.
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
      // The three-term recurrence leaves P_n in p1 and P_(n-1) in p2, which is what the derivative
      // formula below needs.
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

// Same order as params, so Component::first and the parameter indices apply to the result
// unchanged.
std::vector<double> SkyModel::values() const {
  std::vector<double> v;
  for (const Param &p : params) v.push_back(p.value);
  return v;
}

// Writes text that parse_model accepts. A fixed parameter written for its value is read back as
// free, except wl0.
std::string SkyModel::to_string() const {
  std::string out;
  for (const Component &c : comps) {
    const ShapeDef *d = shape_def(c.shape);
    if (!out.empty()) out += " + ";
    out += std::string(d->kind) + "(";
    bool first = true;
    for (int i = 0; i < c.nparams; i++) {
      const Param &p = params[c.first + i];
      // Skips the label and the dot: "ud2.diam" with a label of three characters becomes "diam".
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

// For example "ud.ratio = 2 is out of its bounds [0.001, 1]".
std::string out_of_bounds(const Param &p, double v) {
  return p.name + " = " + number_text(v) + " is out of its bounds [" + number_text(p.lo) + ", " +
         (std::isinf(p.hi) ? "inf" : number_text(p.hi)) + "]";
}

// Parses into a local model, so *model is untouched on failure.
bool parse_model(const std::string &spec, SkyModel *model, std::string *error) {
  SkyModel m;
  Parser parser(spec);
  if (!parser.run(&m, error)) return false;
  *model = std::move(m);
  return true;
}

namespace {

// The length of the spatial frequency that a shape sees: an elongated one's
// major axis lies along pa (East of North), its frequency is the projection
// on that direction; the minor axis is shorter, so its frequencies stretch.
struct Geometry {
  bool round = true;
  double sa = 0, ca = 1, ratio = 1;
  Geometry(Shape shape, const double *sp) {
    if (shape == Shape::Point) return;
    // The number of own parameters before ratio. A point has none at all, hence the return before
    // sp is read.
    const int nown = shape == Shape::UD || shape == Shape::Gauss ? 1 : 2;
    ratio = sp[nown];
    round = ratio == 1.0;
    const double pa = sp[nown + 1] * (M_PI / 180.0);
    sa = std::sin(pa);
    ca = std::cos(pa);
  }
  double radial(double fu, double fv, double fb) const {
    // A ratio of exactly 1 makes pa irrelevant, so the precomputed length fb is returned as it is.
    if (round) return fb;
    // With pa = 0 and ratio = 0.5, fmaj is fv and fmin is fu / 2: along East the shape acts as one
    // half the size.
    const double fmaj = fu * sa + fv * ca, fmin = (fu * ca - fv * sa) * ratio;
    return std::sqrt(fmaj * fmaj + fmin * fmin);
  }
};

// A shape's visibility at radial frequency b, and for ud and gauss its
// derivative with respect to x = pi theta b when `dx` is given.
template <Shape S> inline double shape_at(const double *sp, double b, double *dx) {
  const double size = sp[0] * kMas;
  const double x = M_PI * size * b;
  if constexpr (S == Shape::UD) {
    const double v = ud_vis(x);
    // From J1' = J0 - J1 / x, the derivative of 2 J1 / x is 2 (J0 - v) / x; -x / 4 is its limit
    // near zero.
    if (dx != nullptr) *dx = std::fabs(x) < 1e-6 ? -x / 4 : 2 * (bessel_j0(x) - v) / x;
    return v;
  } else if constexpr (S == Shape::LDLin) {
    const double a = sp[1];
    const double j1x = std::fabs(x) < 1e-6 ? 0.5 : bessel_j1(x) / x;
    // The divisor is the numerator's value at x = 0, so V(0) = 1; for a = 0.3 it is 0.35 + 0.1 =
    // 0.45.
    return ((1 - a) * j1x + a * j32_term(x)) / ((1 - a) / 2 + a / 3);
  } else if constexpr (S == Shape::LDPow) {
    // alpha = 0 gives nu = 1, and the expression reduces to the uniform disk's 2 J1(x) / x.
    const double nu = sp[1] / 2 + 1;
    if (std::fabs(x) < 1e-8) return 1.0;
    return std::tgamma(nu + 1) * std::pow(2.0 / x, nu) * std::cyl_bessel_j(nu, x);
  } else if constexpr (S == Shape::Gauss) {
    // Falls to one half at x = 2 ln 2.
    const double v = std::exp(-x * x / (4 * M_LN2));
    if (dx != nullptr) *dx = -x / (2 * M_LN2) * v;
    return v;
  } else if constexpr (S == Shape::Ring) {
    const double w = sp[1] * kMas;
    // A ring without width would make the annulus formula 0 / 0; its limit is J0.
    if (w == 0) return bessel_j0(x);
    // A uniform annulus: the outer disk less the inner one, by area.
    const double d2 = size + 2 * w, xo = M_PI * d2 * b;
    return (d2 * d2 * ud_vis(xo) - size * size * ud_vis(x)) / (d2 * d2 - size * size);
  } else {
    return 1.0;
  }
}

// d sinc(h) / dh, by its series where sin(h) / h takes it.
inline double sinc_slope(double h) {
  if (std::fabs(h) >= 0.5) return (std::cos(h) - std::sin(h) / h) / h;
  const double q = h * h;
  return -h / 3 * (1 - q / 10 * (1 - q / 28 * (1 - q / 54 * (1 - q / 88 * (1 - q / 130)))));
}

// Fills or accumulates one component over all samples. The flux f is not applied here: re, im and
// g carry only the spectral factor, and an accumulating caller passes f as scale. Partials are
// written only when add is false.
template <Shape S>
void component_loop(const double *cp, const SampleSet &s, Smearing smear, double *re, double *im,
                    double *g, const Partial *partials, int npartials, bool add, double scale) {
  const double x = cp[kX], y = cp[kY], spidx = cp[kSpidx], wl0 = cp[kWl0] * 1e-6;
  const double *sp = cp + kNCommon;
  const Geometry geo(S, sp);
  // Only derivatives with a closed form are picked up; the others stay unwritten here and are
  // differenced by component_visibility.
  const Partial *pX = nullptr, *pY = nullptr, *pSize = nullptr, *pSpidx = nullptr;
  for (int k = 0; k < npartials; k++) {
    const Partial &q = partials[k];
    if (q.param == kX) pX = &q;
    else if (q.param == kY) pY = &q;
    else if (q.param == kSpidx) pSpidx = &q;
    else if (q.param == kNCommon && (S == Shape::UD || S == Shape::Gauss)) pSize = &q;
  }
  const bool offset = x != 0 || y != 0;
  // At the origin, with no position derivative wanted, the initial cs = 1, sn = 0 and sm = 1
  // already hold, which saves a sine and cosine per sample.
  const bool phased = offset || pX || pY;
  const bool smeared = smear == Smearing::Sinc;
  const size_t n = s.size();
  for (size_t i = 0; i < n; i++) {
    const double lam = s.wave[i];
    // The flux relative to that at wl0: at twice wl0 with spidx = -4 it is 1/16.
    const double gi = spidx == 0 ? 1.0 : std::pow(lam / wl0, spidx);
    double a = gi, ds = 0;
    double b = 0;
    if constexpr (S != Shape::Point) {
      b = geo.radial(s.fu[i], s.fv[i], s.fb[i]);
      a *= shape_at<S>(sp, b, pSize ? &ds : nullptr);
    }
    double vr = a, vi = 0, cs = 1, sn = 0, sm = 1, h = 0;
    if (phased) {
      const double phi = s.pu[i] * x + s.pv[i] * y;
      if (smeared) {
        // Over the band 1/lambda spreads by band/lambda^2 about 1/lambda.
        h = phi * s.hband[i];
        sm = sinc(h);
      }
      cs = std::cos(phi);
      sn = std::sin(phi);
      vr = a * sm * cs;
      vi = a * sm * sn;
    }
    if (add) {
      re[i] += scale * vr;
      im[i] += scale * vi;
      g[i] += scale * gi;
      continue;
    }
    re[i] = vr;
    im[i] = vi;
    g[i] = gi;
    if (pX || pY) {
      // d/dx of sinc(h) e^{i phi}: (sinc'(h) hband + i sinc(h)) e^{i phi} dphi/dx.
      const double sd = smeared ? sinc_slope(h) * s.hband[i] : 0;
      const double wr = a * (sd * cs - sm * sn), wi = a * (sd * sn + sm * cs);
      if (pX) pX->re[i] = wr * s.pu[i], pX->im[i] = wi * s.pu[i], pX->g[i] = 0;
      if (pY) pY->re[i] = wr * s.pv[i], pY->im[i] = wi * s.pv[i], pY->g[i] = 0;
    }
    if (pSize) {
      // Chain rule through x = pi theta b. shape_at's slope lacks the spectral factor, so gi is
      // multiplied in; g does not depend on size.
      const double k = gi * ds * (M_PI * kMas * b) * sm;
      pSize->re[i] = k * cs;
      pSize->im[i] = k * sn;
      pSize->g[i] = 0;
    }
    if (pSpidx) {
      // The derivative of a power by its exponent is the power times the logarithm of its base,
      // which reaches visibility and flux weight alike.
      const double l = std::log(lam / wl0);
      pSpidx->re[i] = vr * l;
      pSpidx->im[i] = vi * l;
      pSpidx->g[i] = gi * l;
    }
  }
}

// Must agree with the pointers picked in component_loop: a parameter accepted here but not handled
// there would leave its output arrays unwritten.
bool analytic(Shape shape, int param) {
  return param == kX || param == kY || param == kSpidx ||
         (param == kNCommon && (shape == Shape::UD || shape == Shape::Gauss));
}

} // namespace

void SampleSet::assign(const Sample *s, size_t n) {
  for (std::vector<double> *v : {&pu, &pv, &fu, &fv, &fb, &wave, &hband}) v->resize(n);
  for (size_t i = 0; i < n; i++) {
    const double lam = s[i].wave;
    fu[i] = s[i].u / lam;
    fv[i] = s[i].v / lam;
    fb[i] = std::sqrt(fu[i] * fu[i] + fv[i] * fv[i]);
    // Carries the minus sign of the convention and the scale of x and y, so a phase is simply pu x
    // + pv y.
    pu[i] = -2 * M_PI * kMas * fu[i];
    pv[i] = -2 * M_PI * kMas * fv[i];
    wave[i] = lam;
    // Half the relative bandwidth: phi times this is the phase reached at the band's edge. For
    // wave 2 and band 0.2 it is 0.05, so phi = 10 gives h = 0.5 and a contrast of 0.959. Without a
    // band it is 0 and nothing is smeared.
    hband[i] = s[i].band > 0 ? s[i].band / (2 * lam) : 0;
  }
}

void component_visibility(const Component &c, const double *p, const SampleSet &s,
                          Smearing smear, double *re, double *im, double *g,
                          const Partial *partials, int npartials, bool add, double scale) {
  const double *cp = p + c.first;
  switch (c.shape) {
    case Shape::Point: component_loop<Shape::Point>(cp, s, smear, re, im, g, partials, npartials, add, scale); break;
    case Shape::UD: component_loop<Shape::UD>(cp, s, smear, re, im, g, partials, npartials, add, scale); break;
    case Shape::LDLin: component_loop<Shape::LDLin>(cp, s, smear, re, im, g, partials, npartials, add, scale); break;
    case Shape::LDPow: component_loop<Shape::LDPow>(cp, s, smear, re, im, g, partials, npartials, add, scale); break;
    case Shape::Gauss: component_loop<Shape::Gauss>(cp, s, smear, re, im, g, partials, npartials, add, scale); break;
    case Shape::Ring: component_loop<Shape::Ring>(cp, s, smear, re, im, g, partials, npartials, add, scale); break;
  }
  if (add) return;
  // What has no closed form here is differenced, centrally, on this component alone.
  const size_t n = s.size();
  std::vector<double> cpy, r1, i1, g1, r2, i2, g2;
  for (int k = 0; k < npartials; k++) {
    const Partial &q = partials[k];
    // f is left out of these values, so its derivative is zero here and applying f remains the
    // caller's part.
    if (q.param == kF) {
      std::fill(q.re, q.re + n, 0.0);
      std::fill(q.im, q.im + n, 0.0);
      std::fill(q.g, q.g + n, 0.0);
      continue;
    }
    if (analytic(c.shape, q.param)) continue;
    // Copied only once a numerical derivative is needed, and up to the end of this component's
    // run, which is all that the calls below read.
    if (cpy.empty()) {
      cpy.assign(p, p + c.first + c.nparams);
      for (std::vector<double> *v : {&r1, &i1, &g1, &r2, &i2, &g2}) v->resize(n);
    }
    double &v = cpy[c.first + q.param];
    // Relative to the value, with a floor for values near zero: 2 gives a step of 2e-6, and 0
    // gives 1e-9.
    const double v0 = v, step = 1e-6 * std::max(std::fabs(v0), 1e-3);
    v = v0 + step;
    // No partials are requested, so the recursion goes one level deep.
    component_visibility(c, cpy.data(), s, smear, r1.data(), i1.data(), g1.data());
    v = v0 - step;
    component_visibility(c, cpy.data(), s, smear, r2.data(), i2.data(), g2.data());
    // Restored so that the next parameter is varied about the original point.
    v = v0;
    for (size_t i = 0; i < n; i++) {
      q.re[i] = (r1[i] - r2[i]) / (2 * step);
      q.im[i] = (i1[i] - i2[i]) / (2 * step);
      q.g[i] = (g1[i] - g2[i]) / (2 * step);
    }
  }
}

// The shape alone at one frequency, centred and so real, without flux, spectrum or smearing. sp
// points at the shape's own parameters, past the common ones.
double shape_visibility(Shape shape, const double *sp, double fu, double fv) {
  const Geometry geo(shape, sp);
  const double b = geo.radial(fu, fv, std::sqrt(fu * fu + fv * fv));
  switch (shape) {
    case Shape::UD: return shape_at<Shape::UD>(sp, b, nullptr);
    case Shape::LDLin: return shape_at<Shape::LDLin>(sp, b, nullptr);
    case Shape::LDPow: return shape_at<Shape::LDPow>(sp, b, nullptr);
    case Shape::Gauss: return shape_at<Shape::Gauss>(sp, b, nullptr);
    case Shape::Ring: return shape_at<Shape::Ring>(sp, b, nullptr);
    default: return 1.0;
  }
}

void visibility(const SkyModel &m, const double *p, const Sample *s, size_t n,
                Smearing smear, std::complex<double> *out) {
  SampleSet set;
  set.assign(s, n);
  // Must start at zero, since each component is added to them.
  std::vector<double> re(n, 0.0), im(n, 0.0), flux(n, 0.0);
  for (const Component &c : m.comps)
    component_visibility(c, p, set, smear, re.data(), im.data(), flux.data(), nullptr, 0, true,
                         p[c.first + kF]);
  // Normalised per sample, because the total flux varies with wavelength when spidx is set. Two
  // points with f = 1 and f = 3 in opposite phase, the first at phase 0, give (1 - 3) / 4 = -0.5.
  // A zero total yields 0.
  for (size_t i = 0; i < n; i++)
    out[i] = flux[i] != 0 ? std::complex<double>(re[i], im[i]) / flux[i] : 0.0;
}

} // namespace quorvel::analysis
