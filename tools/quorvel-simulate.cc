// quorvel-simulate: an OIFITS file whose observables are a sky model's, at
// the coordinates, channels and errors of a real one.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis_cli.hh"
#include "cli.hh"
#include "oianalysis.h"
#include "oimodel.h"
#include "output.hh"
#include "qverror.h"

// Reads the --like file into a model, lets qv_simulate replace its observables in memory by those
// of the sky model, and writes the result to a new file. Options, smearing, sky model and output
// are checked in that order before the file is read, so a mistake there costs no reading. A wrong
// command line returns 2, a later failure EXIT_FAILURE, and the g_auto variables are released on
// every return.
int main(int argc, char **argv) {
  g_autofree gchar *modelSpec = nullptr;
  g_autofree gchar *likePath = nullptr;
  g_autofree gchar *outputPath = nullptr;
  g_autofree gchar *smearing = nullptr;
  gboolean noise = FALSE, overwrite = FALSE, showVersion = FALSE;
  gint64 seed = 1;
  g_auto(GStrv) rest = nullptr;
  // Built inside main because the entries hold the addresses of its local variables, which must
  // therefore stay in scope while the command line is parsed.
  const GOptionEntry entries[] = {
      cli::model_entry(&modelSpec, "The sky model, e.g. \"ud(diam=0.8) + point(f=0.01, x=6, y=-28)\""),
      {"like", 0, 0, G_OPTION_ARG_FILENAME, &likePath,
       "The file whose coordinates, channels, flags and errors are kept", "INPUT"},
      {"output", 'o', 0, G_OPTION_ARG_FILENAME, &outputPath, "The new file", "OUTPUT"},
      {"noise", 0, 0, G_OPTION_ARG_NONE, &noise,
       "Add Gaussian noise of the file's errors (correlated as its OI_CORR says)", nullptr},
      cli::seed_entry(&seed, "Seed of the noise (default 1)"),
      cli::smearing_entry(&smearing),
      {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &rest, nullptr, nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  GOptionContext *context = g_option_context_new("--model SPEC --like INPUT -o OUTPUT");
  g_option_context_set_summary(
      context, "Writes the OIFITS file INPUT to the new file OUTPUT with every VIS2DATA,\n"
               "VISAMP, VISPHI, T3AMP, T3PHI and FLUXDATA value replaced by the sky model's,\n"
               "optionally with Gaussian noise of the file's own errors.");
  g_option_context_set_description(
      context, "Flags, errors, coordinates and every other HDU stay as they are. The model\n"
               "grammar is in quorvel-simulate(1). INPUT is never changed; OUTPUT is only\n"
               "written whole.");
  g_option_context_add_main_entries(context, entries, nullptr);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  // Every file here is named by an option, so a stray name is refused rather than taken for INPUT
  // or OUTPUT.
  if (rest != nullptr && g_strv_length(rest) > 0) {
    cli::complain(std::string("unexpected argument '") + rest[0] + "' (try --help)");
    return 2;
  }
  // Must come before the paths are used: building a std::string from a null pointer, as inputs
  // does below, is undefined.
  if (modelSpec == nullptr || likePath == nullptr || outputPath == nullptr) {
    cli::complain("expected --model SPEC, --like INPUT and -o OUTPUT (try --help)");
    return 2;
  }
  // Left unset until parse_smearing succeeds; a failure returns before it is read.
  int smear;
  if (!cli::parse_smearing(smearing, &smear)) return 2;
  g_autoptr(qv_sky) sky = cli::parse_model_option(modelSpec);
  if (sky == nullptr) return 2;
  const std::vector<std::string> inputs = {likePath};
  std::string why;
  // The --like file goes along as the only input, both here and in the write at the end.
  if (!cli::output_allowed(outputPath, overwrite, inputs, &why)) {
    cli::complain(std::string(outputPath) + ": " + why);
    return EXIT_FAILURE;
  }
  g_autoptr(qv_file) file = cli::read_model(likePath, nullptr, &why);
  if (file == nullptr) {
    cli::complain(std::string(likePath) + ": " + why);
    return EXIT_FAILURE;
  }
  // Clears an error left by earlier calls, so that last_failure below speaks of the simulation.
  qv_error_clear();
  // Changes file in place, and the same object is written below. The seed is passed even without
  // --noise; the cast wraps a negative one modulo 2^64.
  if (qv_simulate(file, likePath, sky, noise, static_cast<unsigned long long>(seed), smear) != 0) {
    cli::complain(cli::last_failure(0));
    return EXIT_FAILURE;
  }
  // The output's one call: the model's writer publishes it whole.
  if (!cli::write_model(file, outputPath, overwrite, inputs, &why)) {
    // The message names OUTPUT, while a failed read above names INPUT, so the user sees which file
    // is concerned.
    cli::complain(std::string(outputPath) + ": " + why);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
