// A model's observables written over a file's data.
#include "simulate.hh"

#include <cmath>

#include "fit.hh"

namespace quorvel::analysis {

// Gathers the file's observables into a Dataset, evaluates the model at their samples, adds noise
// if asked, and stores each value through the HDU, column and element its observable records. The
// vectors v and z run parallel to d.obs, so one index serves all three.
bool simulate(qv_file *file, const std::string &name, const SkyModel &model,
              const SimulateOptions &opt, std::string *error) {
  GatherOptions g;
  g.everything = true;
  g.smearing = opt.smearing;
  g.nodes = opt.nodes;
  Dataset d;
  if (!gather({file}, {name}, nullptr, g, &d, error)) return false;
  const std::vector<double> p = model.values();
  std::vector<double> v(d.obs.size());
  d.model_values(model, p.data(), v.data());
  if (opt.noise) {
    Random rng(opt.seed);
    // One draw per observable, used or not, keeps z aligned with d.obs, so a value's draw does not
    // depend on which others are used or sit in a block.
    std::vector<double> z(d.obs.size());
    for (double &x : z) x = rng.normal();
    for (size_t i = 0; i < d.obs.size(); i++)
      if (d.obs[i].used && d.blockOf[i] < 0) v[i] += d.obs[i].err * z[i];
    for (const CorrBlock &b : d.blocks) {
      Eigen::VectorXd w(b.obs.size());
      for (size_t k = 0; k < b.obs.size(); k++) w[k] = z[b.obs[k]];
      // With w of unit normals, chol * w has covariance chol * chol^T; err is not applied again
      // here.
      Eigen::VectorXd n = b.chol * w;
      for (size_t k = 0; k < b.obs.size(); k++) v[b.obs[k]] += n[k];
    }
  }
  for (size_t i = 0; i < d.obs.size(); i++) {
    const Observable &o = d.obs[i];
    double x = v[i];
    if (o.type == kVisPhi || o.type == kT3Phi) x = wrap_degrees(x);
    qv_column *c = qv_hdu_find_column(qv_file_hdu(file, o.hdu), o.column);
    if (qv_column_type(c) == 'D') {
      static_cast<double *>(qv_column_data(c))[o.elem] = x;
    } else if (qv_column_type(c) == 'E') {
      static_cast<float *>(qv_column_data(c))[o.elem] = static_cast<float>(x);
    } else {
      *error = name + ": HDU " + std::to_string(o.hdu) + ": " + o.column +
               " is not a floating-point column";
      return false;
    }
  }
  return true;
}

} // namespace quorvel::analysis
