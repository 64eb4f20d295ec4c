// What quorvel-fit, quorvel-companion and quorvel-simulate share: the
// observables and smearing options, reading the inputs into the analysis
// layer's data, and numbers as JSON writes them.
#ifndef QUORVEL_TOOLS_ANALYSIS_CLI_HH
#define QUORVEL_TOOLS_ANALYSIS_CLI_HH

#include <glib.h>

#include <string>

#include "oianalysis.h"

namespace cli {

// --smearing's text as a qv_smearing; false (having complained) when it is none.
bool parse_smearing(const char *text, int *smearing);

// What of the files a fit uses: the observables, the smearing, and the
// selection's options (every one of its table, as quorvel-filter has them).
struct AnalysisSelection {
  const char *observables = nullptr; // --observables, or null
  const char *smearing = nullptr;    // --smearing, or null
  qv_selection *select = nullptr;    // owned here; null when none given

  AnalysisSelection() = default;
  AnalysisSelection(const AnalysisSelection &) = delete;
  AnalysisSelection &operator=(const AnalysisSelection &) = delete;
  ~AnalysisSelection() { qv_selection_free(select); }
};

// Adds the options of what a fit or a search uses (--observables, whose help
// text `observablesHelp` says its default, and --smearing) to the main group,
// and the selection's under --help-filter and --help-selection. After
// parsing, data_options() gives them, the selection checked; false (having
// complained) when one is wrong.
void add_data_options(GOptionContext *context, const char *observablesHelp);
bool data_options(AnalysisSelection *sel);

// The model of --model, or null having complained.
qv_sky *parse_model_option(const char *spec);

// Reads every file and gathers what the selection keeps. Returns the exit
// status for a failure (2: a wrong option; 1: a file), having said why on
// standard error, or 0 with *data set.
int gather_inputs(gchar **files, const AnalysisSelection &sel, qv_data **data);

// A double as JSON: the shortest text that reads back the same, null if not finite.
std::string json_number(double v);

} // namespace cli

#endif
