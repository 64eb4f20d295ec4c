// Sky models: a sum of components, each with a flux weight (optionally a power
// law in wavelength) and an offset, and their complex visibility. Nothing here
// crosses the C interface.
#ifndef QUORVEL_ANALYSIS_SKYMODEL_HH
#define QUORVEL_ANALYSIS_SKYMODEL_HH

#include <complex>
#include <string>
#include <vector>

namespace quorvel::analysis {

constexpr double kMas = 4.84813681109536e-9; // radians per milliarcsecond

enum class Shape { Point, UD, LDLin, LDPow, Gauss, Ring };

// One parameter of a model: its dotted name ("ud.diam"), value, bounds and
// whether a fit may move it.
struct Param {
  std::string name;
  double value = 0, lo = 0, hi = 0;
  bool free = false;
};

// Every component has these parameters first, then its shape's own (size
// first), then ratio and pa for the extended shapes.
enum Common { kF = 0, kX, kY, kSpidx, kWl0, kNCommon };

struct Component {
  Shape shape = Shape::Point;
  std::string label; // "ud", "ud2", ...
  int first = 0;     // index of its first parameter in the model
  int nparams = 0;
};

struct SkyModel {
  std::vector<Component> comps;
  std::vector<Param> params;

  int find(const std::string &name) const; // -1 when none
  std::vector<double> values() const;
  std::string to_string() const; // a SPEC that parses back to this model
};

// Parses a model SPEC: component ("+" component)*, each KIND "(" [NAME "="
// NUMBER ("," NAME "=" NUMBER)*] ")". Parameters given are free, the others
// fixed at their defaults. False with *error saying where and what was
// expected, or which parameter is out of its bounds.
bool parse_model(const std::string &spec, SkyModel *model, std::string *error);

// The refusal of value v for parameter p, which lies outside its bounds.
std::string out_of_bounds(const Param &p, double v);

// Where visibilities are wanted: baseline (u, v) in metres, wavelength and
// the channel's band in metres.
struct Sample {
  double u, v, wave, band;
};

enum class Smearing { None, Sinc, Numeric };

// Samples laid out for the hot loops, one array per quantity: the fringe's
// phase per mas of offset (-2 pi u / lambda in radians per mas), the spatial
// frequencies (cycles per radian) and their length, the wavelength, and half
// the band's relative spread of 1 / lambda (band / (2 lambda)).
struct SampleSet {
  std::vector<double> pu, pv, fu, fv, fb, wave, hband;
  size_t size() const { return fu.size(); }
  void assign(const Sample *s, size_t n);
};

// A derivative wanted of a component's visibility, with respect to its own
// parameter `param` (index within the component; kF has none: the
// visibility is for unit flux), written to re, im and g (the flux).
struct Partial {
  int param;
  double *re, *im, *g;
};

// Component `c`'s visibility at the samples for unit flux (its chromatic
// factor included), written to re, im and its flux to g, or, with `add`,
// `scale` times each added to them. With Smearing::Sinc the fringe of an
// offset component is averaged over the band (a sinc of its phase spread);
// with the others the samples are taken as monochromatic. The partials
// (not with `add`) are analytic for the offsets, the spectral index and the
// size of ud and gauss, central differences for the others.
void component_visibility(const Component &c, const double *p, const SampleSet &s,
                          Smearing smear, double *re, double *im, double *g,
                          const Partial *partials = nullptr, int npartials = 0,
                          bool add = false, double scale = 1);

// The model's normalised visibility sum_k f_k V_k / sum_k f_k at each
// sample, for parameter values p (all of the model's parameters).
void visibility(const SkyModel &m, const double *p, const Sample *s, size_t n,
                Smearing smear, std::complex<double> *out);

// The centro-symmetric visibility of a shape for spatial frequencies (fu, fv)
// in cycles per radian and shape parameters sp (size in mas, then its own,
// then ratio and pa in degrees): the building block, exposed for tests.
double shape_visibility(Shape shape, const double *sp, double fu, double fv);

// Bessel functions of the first kind of orders 0 and 1 (absolute error below
// 1e-8), for the hot loops.
double bessel_j0(double x);
double bessel_j1(double x);

// Nodes and weights of Gauss-Legendre quadrature on [-1, 1].
void gauss_legendre(int n, std::vector<double> *nodes, std::vector<double> *weights);

} // namespace quorvel::analysis

#endif
