// Writing a model's observables into a file in place of its data.
#ifndef QUORVEL_ANALYSIS_SIMULATE_HH
#define QUORVEL_ANALYSIS_SIMULATE_HH

#include <cstdint>
#include <string>

#include "oimodel.h"
#include "observables.hh"
#include "skymodel.hh"

namespace quorvel::analysis {

struct SimulateOptions {
  bool noise = false;  // add Gaussian noise of the file's own errors (and OI_CORR)
  uint64_t seed = 1;
  Smearing smearing = Smearing::Sinc;
  int nodes = 0;
};

// Replaces every VIS2DATA, VISAMP, VISPHI, T3AMP, T3PHI and FLUXDATA value of
// `file` (flagged ones too; errors and flags stay) by the model's. False with
// *error (after `name`) when a table is broken or holds no observable.
bool simulate(qv_file *file, const std::string &name, const SkyModel &model,
              const SimulateOptions &opt, std::string *error);

} // namespace quorvel::analysis

#endif
