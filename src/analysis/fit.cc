// Fits through Ceres Solver: Levenberg-Marquardt with bounds on a model's
// whitened residuals, with the model's own derivatives as the Jacobian.
#include "fit.hh"

#include <ceres/ceres.h>
#include <gsl/gsl_cdf.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace quorvel::analysis {

namespace {

// The whitened residuals of the model and their Jacobian, in one pass.
class Residuals : public ceres::CostFunction {
 public:
  // The dataset, model, free list and weights are held by reference or pointer, so they must
  // outlive this object. p_ starts as the model's full set of values, and Evaluate overwrites the
  // free entries alone, so the fixed ones keep their starting values. Evaluate writes to the
  // mutable scratch, so two threads must not evaluate one object at once.
  Residuals(const Dataset &d, const SkyModel &m, const std::vector<int> &f, const double *w)
      : data_(d), model_(m), free_(f), weight_(w), p_(m.values()), values_(d.obs.size()) {
    set_num_residuals(static_cast<int>(d.obs.size()));
    mutable_parameter_block_sizes()->push_back(static_cast<int>(f.size()));
  }

  bool Evaluate(double const *const *parameters, double *residuals,
                double **jacobians) const override {
    // The solver numbers the free parameters 0, 1, ...; free_ maps them back. With free_ = {1, 4}
    // the solver's second number goes to p_[4].
    for (size_t k = 0; k < free_.size(); k++) p_[free_[k]] = parameters[0][k];
    const size_t n = data_.obs.size(), m = free_.size();
    if (jacobians == nullptr || jacobians[0] == nullptr) {
      // What the Jacobian needs is kept: a step that is taken asks for it next.
      data_.model_partials(model_, p_.data(), free_, &work_, values_.data());
      data_.whiten(values_.data(), weight_, residuals);
      return true;
    }
    slopes_.resize(n * m);
    data_.model_jacobian(model_, p_.data(), free_, &work_, values_.data(), slopes_.data());
    data_.whiten(values_.data(), weight_, residuals);
    // Ceres wants the Jacobian row-major, residual by parameter: as laid out.
    data_.whiten_slope(slopes_.data(), static_cast<int>(m), weight_, jacobians[0]);
    return true;
  }

  // The Jacobian at x, residuals by free parameters.
  Eigen::MatrixXd jacobian(const std::vector<double> &x) const {
    const size_t n = data_.obs.size(), m = x.size();
    // Evaluate fills the Jacobian row by row, so the buffer must be row-major; the return converts
    // it to Eigen's default column-major layout.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> j(n, m);
    std::vector<double> r(n);
    const double *a = x.data();
    double *jj = j.data();
    Evaluate(&a, r.data(), &jj);
    return j;
  }

 private:
  const Dataset &data_;
  const SkyModel &model_;
  const std::vector<int> &free_;
  const double *weight_;
  mutable std::vector<double> p_, values_, slopes_;
  mutable Workspace work_;
};

} // namespace

uint64_t Random::next() {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The shift leaves 53 random bits, as many as a double holds. The added half keeps the result
// above zero, so the logarithm in normal() stays finite.
double Random::uniform() { return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }

double Random::normal() {
  double u = uniform(), v = uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(2 * M_PI * v);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void parallel_for(size_t n, int threads, const std::function<void(size_t)> &body) {
  if (threads <= 0) threads = usable_cpus();
  // More threads than items would find nothing to do. With n = 0 this gives zero threads, and the
  // serial loop below then runs no body.
  if (static_cast<size_t>(threads) > n) threads = static_cast<int>(n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; i++) body(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one thread, so bodies that write only to their own slot need
    // no lock. Each worker stops at the first index it draws that is n or more.
    for (size_t i; (i = next.fetch_add(1)) < n;) body(i);
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread does its share through work() below.
  for (int t = 1; t < threads; t++) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error &) {
      break; // those started, and this thread, do the rest
    }
  }
  work();
  for (std::thread &t : pool) t.join();
}

double nsigma_from_ratio(double ratio, long ndof) {
  // The negated comparison also sends a NaN ratio to 0.
  if (!(ratio > 1) || ndof <= 0) return 0;
  const double n = static_cast<double>(ndof), x = n * ratio;
  const double p = gsl_cdf_chisq_Q(x, n);
  // Half of p goes in each tail, which makes the result two-sided: p = 0.0455 gives about 2 sigma.
  if (p > 1e-300) return gsl_cdf_ugaussian_Qinv(p / 2);
  // Beyond double precision: Wilson and Hilferty's normal approximation.
  const double c = 2.0 / (9.0 * n);
  return (std::cbrt(x / n) - (1 - c)) / std::sqrt(c);
}

bool fit_model(const Dataset &data, SkyModel *model, const FitOptions &opt, FitResult *result,
               std::string *error, const double *weight) {
  FitResult res;
  for (size_t i = 0; i < model->params.size(); i++)
    if (model->params[i].free) res.free.push_back(static_cast<int>(i));
  const size_t nfree = res.free.size();
  res.nused = data.nused;
  res.ndof = static_cast<long>(data.nused) - static_cast<long>(nfree);
  // Equality is refused as well: 4 observables for 4 free parameters leave ndof = 0, and the
  // reduced chi2 below divides by it.
  if (res.ndof <= 0) {
    *error = std::to_string(data.nused) + " observables are too few for " +
             std::to_string(nfree) + " free parameters";
    return false;
  }
  std::vector<double> x;
  for (int k : res.free) x.push_back(model->params[k].value);
  if (nfree > 0) {
    ceres::Problem::Options po;
    po.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    ceres::Problem problem(po);
    // The problem deletes the cost function, but keeps only pointers to x and, through Residuals,
    // to res.free. Neither may be resized or moved while the problem lives, which is why res is
    // moved out at the very end.
    problem.AddResidualBlock(new Residuals(data, *model, res.free, weight), nullptr, x.data());
    for (size_t k = 0; k < nfree; k++) {
      const Param &p = model->params[res.free[k]];
      if (std::isfinite(p.lo)) problem.SetParameterLowerBound(x.data(), static_cast<int>(k), p.lo);
      if (std::isfinite(p.hi)) problem.SetParameterUpperBound(x.data(), static_cast<int>(k), p.hi);
    }
    ceres::Solver::Options so;
    so.linear_solver_type = ceres::DENSE_QR;
    so.logging_type = ceres::SILENT;
    so.minimizer_progress_to_stdout = false;
    so.max_num_iterations = opt.maxIterations;
    so.num_threads = 1;
    so.function_tolerance = opt.tolerance;
    so.parameter_tolerance = opt.tolerance;
    so.gradient_tolerance = opt.tolerance * 1e-2;
    ceres::Solver::Summary summary;
    ceres::Solve(so, &problem, &summary);
    // Running out of iterations is no failure of the function: it still returns true, with
    // converged false and the values reached.
    res.converged = summary.termination_type == ceres::CONVERGENCE;
    // Ceres minimises half the sum of squares, hence the factor 2.
    res.chi2 = 2 * summary.final_cost;
  } else {
    res.converged = true;
  }
  for (size_t k = 0; k < nfree; k++) model->params[res.free[k]].value = x[k];
  res.value = model->values();
  if (nfree == 0) {
    std::vector<double> mv(data.obs.size());
    data.model_values(*model, res.value.data(), mv.data());
    res.chi2 = data.chi2(mv.data(), weight);
  }
  res.chi2Reduced = res.chi2 / static_cast<double>(res.ndof);
  res.error.assign(model->params.size(), 0.0);
  res.correlation = Eigen::MatrixXd::Identity(nfree, nfree);
  if (opt.errors && nfree > 0) {
    Residuals rr(data, *model, res.free, weight);
    Eigen::MatrixXd j = rr.jacobian(x);
    // The covariance is the inverse of J^T J, with the residuals already in units of their errors;
    // it is not scaled by the reduced chi2. If two parameters have proportional columns the rank
    // falls short, and the pseudo-inverse still gives finite numbers.
    Eigen::MatrixXd jtj = j.transpose() * j;
    Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(jtj);
    res.degenerate = cod.rank() < static_cast<Eigen::Index>(nfree);
    Eigen::MatrixXd cov = cod.pseudoInverse();
    for (size_t k = 0; k < nfree; k++) res.error[res.free[k]] = std::sqrt(std::max(cov(k, k), 0.0));
    for (size_t a = 0; a < nfree; a++)
      for (size_t b = 0; b < nfree; b++) {
        double s = std::sqrt(cov(a, a) * cov(b, b));
        res.correlation(a, b) = s > 0 ? cov(a, b) / s : (a == b ? 1.0 : 0.0);
      }
  }
  if (opt.bootstrap > 0 && nfree > 0) {
    // Records drawn with replacement: each observable counts as often as its record.
    std::vector<std::vector<double>> draws(opt.bootstrap);
    const SkyModel best = *model;
    parallel_for(static_cast<size_t>(opt.bootstrap), opt.threads, [&](size_t b) {
      // Each draw has a generator seeded by its own number, so the outcome does not depend on the
      // thread count or on which thread takes which draw.
      Random rng(opt.seed + 0x632be59bd9b4e019ULL * (b + 1));
      std::vector<double> count(data.nrecords, 0.0);
      for (int i = 0; i < data.nrecords; i++) count[rng.next() % data.nrecords] += 1;
      std::vector<double> w(data.obs.size());
      for (size_t i = 0; i < data.obs.size(); i++)
        w[i] = std::sqrt(count[data.obs[i].record]) * (weight ? weight[i] : 1.0);
      SkyModel m = best;
      FitOptions o;
      o.errors = false;
      o.maxIterations = opt.maxIterations;
      o.tolerance = opt.tolerance;
      FitResult fr;
      std::string e;
      if (fit_model(data, &m, o, &fr, &e, w.data()))
        for (int k : res.free) draws[b].push_back(m.params[k].value);
    });
    res.bootError.assign(model->params.size(), 0.0);
    for (size_t k = 0; k < nfree; k++) {
      double s = 0, s2 = 0, n = 0;
      for (const auto &d : draws)
        if (d.size() == nfree) {
          s += d[k];
          s2 += d[k] * d[k];
          n += 1;
        }
      // This is the sample standard deviation: values 1, 2 and 3 give s = 6, s2 = 14 and sqrt((14
      // - 12) / 2) = 1. With fewer than two refits the error stays 0, and the max guards the root
      // against a slightly negative rounding result.
      if (n > 1) res.bootError[res.free[k]] = std::sqrt(std::max(0.0, (s2 - s * s / n) / (n - 1)));
    }
  }
  *result = std::move(res);
  return true;
}

} // namespace quorvel::analysis
