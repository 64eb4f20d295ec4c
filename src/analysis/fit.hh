// Least-squares fits of a sky model to a dataset (Ceres Solver), and the
// thread pool that the companion search spreads its fits over.
#ifndef QUORVEL_ANALYSIS_FIT_HH
#define QUORVEL_ANALYSIS_FIT_HH

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "observables.hh"
#include "skymodel.hh"

namespace quorvel::analysis {

struct FitOptions {
  int bootstrap = 0;   // resamplings of the records for the errors (0: none)
  uint64_t seed = 1;   // of the bootstrap's draws
  int maxIterations = 100;
  double tolerance = 1e-10; // relative change of chi2 and of the parameters that ends it
  bool errors = true;  // compute the covariance at the solution
  int threads = 0;     // for the bootstrap (0: every usable CPU)
};

struct FitResult {
  std::vector<int> free;          // indices of the free parameters
  std::vector<double> value;      // every parameter at the solution
  std::vector<double> error;      // 1-sigma errors (0 for fixed ones)
  std::vector<double> bootError;  // with --bootstrap: the spread of the refits
  Eigen::MatrixXd correlation;    // of the free parameters
  double chi2 = 0, chi2Reduced = 0;
  long ndof = 0;
  size_t nused = 0;
  bool converged = false;
  bool degenerate = false;        // the covariance is singular (pseudo-inverse used)
};

// Fits the free parameters of `model` to `data`; the model is left at the
// solution. False with *error when there are fewer used observables than
// free parameters.
bool fit_model(const Dataset &data, SkyModel *model, const FitOptions &opt, FitResult *result,
               std::string *error, const double *weight = nullptr);

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

// Runs body(i) for i in [0, n) on `threads` threads (0: every CPU the
// process may use), each taking the next i as it finishes one.
void parallel_for(size_t n, int threads, const std::function<void(size_t)> &body);

// The Gaussian-equivalent significance (two-sided) of chi2 values that are
// `ratio` times the reference's, for `ndof` degrees of freedom: the
// probability p that a chi2 with ndof degrees exceeds ndof * ratio, as
// sigma of a normal distribution. 0 for ratio <= 1.
double nsigma_from_ratio(double ratio, long ndof);

// A portable random generator (splitmix64), so that a seed gives the same
// draws with every compiler and library.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next();
  double uniform(); // (0, 1)
  double normal();  // standard normal (Box-Muller)
};

} // namespace quorvel::analysis

#endif
