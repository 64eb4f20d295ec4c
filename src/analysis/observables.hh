// Observables of a file (V2, VISAMP, VISPHI, T3AMP, T3PHI, FLUX), the same
// computed from a sky model at the data's coordinates, and chi2 against the
// data with inverse variances or the covariance that OI_CORR gives.
#ifndef QUORVEL_ANALYSIS_OBSERVABLES_HH
#define QUORVEL_ANALYSIS_OBSERVABLES_HH

#include <Eigen/Dense>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "oimodel.h"
#include "oiselect.h"
#include "skymodel.hh"

namespace quorvel::analysis {

enum ObsType : uint8_t { kV2 = 0, kVisAmp, kVisPhi, kT3Amp, kT3Phi, kFlux, kNObsTypes };
// AMPTYP and PHITYP of OI_VIS.
enum ObsMode : uint8_t { kAbsolute = 0, kDifferential, kCorrelatedFlux };

const char *obs_type_name(int type); // "v2", "visamp", ...
// A comma-separated list of type names as a bit mask (1 << type); false with
// *error naming the word that is none.
bool parse_obs_types(const std::string &text, unsigned *mask, std::string *error);
constexpr unsigned kDefaultTypes = (1u << kV2) | (1u << kVisAmp) | (1u << kVisPhi) |
                                   (1u << kT3Amp) | (1u << kT3Phi);

struct Observable {
  uint8_t type = kV2, mode = kAbsolute;
  int32_t pt[3] = {-1, -1, -1}; // points: one, or a closure triangle's three
  int32_t group = -1;           // the record's channels, for differential ones
  int32_t record = 0;           // the record (file, table, row), for the bootstrap
  double value = 0, err = 0;
  bool used = true;             // counts in chi2 (unflagged, finite, err > 0)
  // Where it lives: file, HDU index, column name, element (row * repeat + channel).
  int32_t file = 0, hdu = 0;
  int64_t elem = 0;
  const char *column = "";
};

// Observables whose errors are correlated: their indices and the lower
// Cholesky factor of their covariance.
struct CorrBlock {
  std::vector<int32_t> obs;
  Eigen::MatrixXd chol;
};

// Scratch of a model's evaluation, kept by its one user between calls.
struct Workspace {
  std::vector<double> re, im, fs;          // sums at the samples
  std::vector<std::complex<double>> vis;   // normalised, at the points
  std::vector<double> flux;
  // The model's derivatives: per component its unit visibility, per free
  // parameter its slope at the samples, then at the points.
  std::vector<std::vector<double>> cre, cim, cg, dre, dim, dg;
  std::vector<int> compOf;                 // per free parameter, its component
  std::vector<double> key;                 // the parameters they are for
  std::vector<int> keyFree;
  std::vector<double> inv, nre, nim, sre, sim;
  std::vector<std::complex<double>> dvis;
  std::vector<double> dflux;
};

struct GatherOptions {
  unsigned types = kDefaultTypes;
  // Every observable of every type, flagged and undefined ones too (marked
  // unused), for writing a model into the file.
  bool everything = false;
  Smearing smearing = Smearing::Sinc;
  int nodes = 0; // Smearing::Numeric: Gauss-Legendre nodes per channel (0: 8)
};

struct Dataset {
  std::vector<Sample> points;  // one per baseline and channel
  std::vector<Sample> samples; // what is evaluated: the points, or their nodes
  SampleSet table;             // the samples as the hot loops read them
  std::vector<double> weights; // numeric smearing: node weights (sum 1 per point)
  int nodes = 1;               // samples per point
  Smearing smearing = Smearing::Sinc;
  std::vector<Observable> obs;
  std::vector<CorrBlock> blocks;
  std::vector<int32_t> blockOf; // per observable: its block, or -1
  int ngroups = 0, nrecords = 0;
  size_t nused = 0;
  double minWave = 0, maxBaseline = 0; // of the used observables
  std::vector<std::string> names;       // files, for messages

  // Visibilities at the points from unnormalised sums at the samples.
  void reduce(const double *re, const double *im, const double *fsum,
              std::complex<double> *vis, double *flux) const;
  // Observable values from visibilities (normalised) and total fluxes at the points.
  void values(const std::complex<double> *vis, const double *flux, double *out) const;
  // Their change for nd changes dvis, dflux of the visibilities and fluxes
  // (dvis[point * nd + k]): out[observable * nd + k].
  void slopes(const std::complex<double> *vis, const double *flux,
              const std::complex<double> *dvis, const double *dflux, int nd,
              double *out) const;
  // The model's values of every observable.
  void model_values(const SkyModel &m, const double *p, double *out) const;
  void model_values(const SkyModel &m, const double *p, Workspace *w, double *out) const;
  // The same, keeping in `w` what their derivatives with respect to the
  // parameters `free` (indices into p) need.
  void model_partials(const SkyModel &m, const double *p, const std::vector<int> &free,
                      Workspace *w, double *out) const;
  // The values and those derivatives: jac[i * free.size() + k] for
  // observable i; what model_partials kept for the same p is reused.
  void model_jacobian(const SkyModel &m, const double *p, const std::vector<int> &free,
                      Workspace *w, double *out, double *jac) const;
  // Whitened residuals: (data - model) / err, or L^-1 (data - model) in a
  // block; phases wrapped to [-180, 180); 0 for unused observables. `weight`
  // (per observable, may be null) multiplies each.
  // `data` (null: the file's values) stands for the observed values.
  void whiten(const double *model, const double *weight, double *z,
              const double *data = nullptr) const;
  // The change of the whitened residuals for nd changes of the model
  // (dmodel[observable * nd + k]), laid out alike.
  void whiten_slope(const double *dmodel, int nd, const double *weight, double *dz) const;
  double chi2(const double *model, const double *weight = nullptr,
              const double *data = nullptr) const;
};

// Gathers the observables of `files` (names for messages) that the
// selection's plan keeps of each (null: everything): its rows, channels,
// flags and accepted quantities. False with *error (naming the file) when a table
// is broken, a file holds several targets and no target was chosen, an
// OI_CORR is no covariance, or nothing usable is left.
bool gather(const std::vector<const qv_file *> &files, const std::vector<std::string> &names,
            const qv_selection *select, const GatherOptions &opt, Dataset *out,
            std::string *error);

// Phase difference wrapped to [-180, 180).
double wrap_degrees(double d);

} // namespace quorvel::analysis

#endif
