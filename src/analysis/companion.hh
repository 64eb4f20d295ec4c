// The search for a faint point companion around a star fitted as a uniform
// disk: chi2 map, fit map, significance and detection limits.
#ifndef QUORVEL_ANALYSIS_COMPANION_HH
#define QUORVEL_ANALYSIS_COMPANION_HH

#include <string>
#include <vector>

#include "observables.hh"

namespace quorvel::analysis {

struct CompanionOptions {
  double rmin = 0, rmax = 0, step = 0; // mas; 0: from the data (see companion_grid)
  double flux = 1.0;                   // percent of the primary, for the chi2 map
  double diam = 0;                     // mas, the primary's starting diameter (0: guessed)
  bool fitMap = true, limits = true;
  int threads = 0;                     // 0: every CPU the process may use
};

struct Minimum {
  double x = 0, y = 0, f = 0, diam = 0; // mas, mas, percent of the primary, mas
  double chi2Reduced = 0, nsigma = 0;
  double xErr = 0, yErr = 0, fErr = 0, diamErr = 0;
  int starts = 0; // grid nodes whose fits ended here
};

struct CompanionResult {
  double rmin = 0, rmax = 0, step = 0;
  double diam = 0, diamErr = 0, chi2ReducedSingle = 0;
  long ndof = 0; // of the binary: used observables less 4
  // Maps over the grid: nx x ny nodes, x (East) = x0 + ix * step, y (North)
  // = y0 + iy * step, row-major (iy, ix); NaN outside [rmin, rmax].
  int nx = 0, ny = 0;
  double x0 = 0, y0 = 0;
  std::vector<double> chi2Map;                  // reduced, at the fixed flux
  std::vector<double> limit3Injection, limit5Injection, limit3Chi2, limit5Chi2; // percent
  // The same against separation: the largest limit of each annulus of width step.
  std::vector<double> radius, curve3Injection, curve5Injection, curve3Chi2, curve5Chi2;
  std::vector<Minimum> minima; // best first
  bool found = false;          // minima not empty
};

// The default grid: step half the smallest fringe spacing (lambda_min /
// B_max / 2), rmin one step, rmax twenty steps.
void companion_grid(const Dataset &data, double *rmin, double *rmax, double *step);

bool companion_search(const Dataset &data, const CompanionOptions &opt, CompanionResult *out,
                      std::string *error);

} // namespace quorvel::analysis

#endif
