// What quorvel-fit, quorvel-companion and quorvel-simulate share: the
// observables and smearing options, reading the inputs into the analysis
// layer's data, and drawing a result with the oidata package's plots.
#ifndef QUORVEL_TOOLS_ANALYSIS_CLI_HH
#define QUORVEL_TOOLS_ANALYSIS_CLI_HH

#include <glib.h>

#include <string>
#include <vector>

#include "cli.hh"
#include "oianalysis.h"
#include "oiselect.h"

// The analysis layer's objects as g_autoptr owners, so that every way out
// of a tool frees them.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(qv_sky, qv_sky_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(qv_data, qv_data_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(qv_fit_result, qv_fit_result_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(qv_companion_result, qv_companion_result_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(qv_file, qv_file_free)

namespace cli {

// --smearing's text as a qv_smearing; false (having complained) when it is none.
bool parse_smearing(const char *text, int *smearing);

// The options the analysis tools share, each parsed into the caller's
// variable: --model/-m SPEC (`help` says what it is for), --smearing METHOD,
// --seed N (`help` says of what) and --json.
GOptionEntry model_entry(gchar **spec, const char *help);
GOptionEntry smearing_entry(gchar **method);
GOptionEntry seed_entry(gint64 *seed, const char *help);
GOptionEntry json_entry(gboolean *json);

// The options of what a fit or a search uses: --observables (whose help
// text says its default), --smearing, and the selection's, as quorvel-filter
// has them (add_selection_group). It owns what GLib parses into them, so it
// must outlive the parse of the context it was added to.
class AnalysisOptions {
 public:
  AnalysisOptions(GOptionContext *context, const char *observablesHelp,
                  const char *defaultObservables = nullptr);
  ~AnalysisOptions();
  AnalysisOptions(const AnalysisOptions &) = delete;
  AnalysisOptions &operator=(const AnalysisOptions &) = delete;

  // After the parse (which has checked the selection): the files given, the
  // observables and the smearing; false (having complained) when one is wrong.
  bool check(gchar **files);

  // Reads every file and gathers what the options keep. Returns 1 having
  // said why on standard error, or 0 with *data set.
  int gather(gchar **files, qv_data **data) const;

 private:
  gchar *observables_ = nullptr, *smearing_ = nullptr;
  const char *defaultObservables_;
  SelectionPtr select_;
  qv_data_options data_;
};

// The model of --model, or null having complained.
qv_sky *parse_model_option(const char *spec);


// --plot OUT and --overwrite: the picture of a result, drawn by the oidata
// package's matplotlib plots (oidata.fit) in a Python 3 run as a child (an
// argv, no shell; the data through its standard input, the picture back
// through its standard output) and published whole under OUT. It owns what
// GLib parses into the options, so it must outlive the parse.
class PlotOption {
 public:
  // `what`: the help text of --plot.
  PlotOption(GOptionContext *context, const char *what);
  ~PlotOption() { g_free(path_); }
  PlotOption(const PlotOption &) = delete;
  PlotOption &operator=(const PlotOption &) = delete;

  // Before any work: whether OUT, if given, may take the picture (a suffix
  // of .png, .svg or .pdf, else exit 2; the publisher's rules given the
  // inputs, and the package found, else exit 1). Returns 0, or the exit
  // status having complained.
  int check(gchar **inputs) const;
  bool wanted() const { return path_ != nullptr; }
  // Draws `kind` ("fit" or "companion") of the JSON document `doc` into
  // OUT. Returns 0, or 1 having complained (nothing written).
  int draw(const char *kind, const std::string &doc, gchar **inputs) const;

 private:
  gchar *path_ = nullptr;
  gboolean overwrite_ = FALSE;
};

} // namespace cli

#endif
