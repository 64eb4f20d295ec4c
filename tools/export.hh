// The text of quorvel-export, as a function the tool and the fuzz target share.
#ifndef QUORVEL_TOOLS_EXPORT_HH
#define QUORVEL_TOOLS_EXPORT_HH

#include <cstdio>
#include <functional>
#include <string>

#include "oimodel.h"
#include "oiselect.h"

namespace cli {

// Writes the header line and one line per data point of `file` that `plan`
// (the plan of `selection` for this file) keeps, as the filter keeps them
// but that targets and channels keep their numbers and quantities not
// accepted are left out rather than blanked (CSV, or TSV with `tsv`), to
// `out`, naming the file `name`. A table lacking a quantity's column is told to `note` (one line,
// without the program's name) and left out. False when a write fails
// (errno says why).
bool export_points(const qv_file *file, const std::string &name, const qv_selection *selection,
                   const qv_plan *plan, bool tsv, std::FILE *out,
                   const std::function<void(const std::string &)> &note);

} // namespace cli

#endif
