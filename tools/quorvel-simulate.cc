// quorvel-simulate: an OIFITS file whose observables are a sky model's, at
// the coordinates, channels and errors of a real one.
#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis_cli.hh"
#include "cli.hh"
#include "oianalysis.h"
#include "oimodel.h"
#include "qverror.h"
#include "qvpublish.h"

static gchar *modelSpec = nullptr;
static gchar *likePath = nullptr;
static gchar *outputPath = nullptr;
static gchar *smearing = nullptr;
static gboolean noise = FALSE;
static gint64 seed = 1;
static gboolean overwrite = FALSE;
static gboolean showVersion = FALSE;
static gchar **rest = nullptr;

static GOptionEntry entries[] = {
    {"model", 'm', 0, G_OPTION_ARG_STRING, &modelSpec,
     "The sky model, e.g. \"ud(diam=0.8) + point(f=0.01, x=6, y=-28)\"", "SPEC"},
    {"like", 0, 0, G_OPTION_ARG_FILENAME, &likePath,
     "The file whose coordinates, channels, flags and errors are kept", "INPUT"},
    {"output", 'o', 0, G_OPTION_ARG_FILENAME, &outputPath, "The new file", "OUTPUT"},
    {"noise", 0, 0, G_OPTION_ARG_NONE, &noise,
     "Add Gaussian noise of the file's errors (correlated as its OI_CORR says)", nullptr},
    {"seed", 0, 0, G_OPTION_ARG_INT64, &seed, "Seed of the noise (default 1)", "N"},
    {"smearing", 0, 0, G_OPTION_ARG_STRING, &smearing,
     "Bandwidth smearing: none, sinc (the default) or numeric", "METHOD"},
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &rest, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

int main(int argc, char **argv) {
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
  if (rest != nullptr && g_strv_length(rest) > 0) {
    cli::complain(std::string("unexpected argument '") + rest[0] + "' (try --help)");
    return 2;
  }
  if (modelSpec == nullptr || likePath == nullptr || outputPath == nullptr) {
    cli::complain("expected --model SPEC, --like INPUT and -o OUTPUT (try --help)");
    return 2;
  }
  int smear;
  if (!cli::parse_smearing(smearing, &smear)) return 2;
  qv_sky *sky = cli::parse_model_option(modelSpec);
  if (sky == nullptr) return 2;
  char *error = nullptr;
  std::string why;
  struct stat inStat;
  qv_file *file = cli::read_model(likePath, &inStat, &why);
  if (file == nullptr) {
    cli::complain(std::string(likePath) + ": " + why);
    qv_sky_free(sky);
    return EXIT_FAILURE;
  }
  int rc = EXIT_FAILURE;
  int status = 0;
  const char *inputs[] = {likePath};
  qv_error_clear();
  if (qv_output_check(outputPath, overwrite ? QV_OUTPUT_OVERWRITE : 0, inputs, 1, &status) != 0) {
    cli::complain(std::string(outputPath) + ": " + qv_last_error()->message);
  } else if (qv_simulate(file, likePath, sky, noise, static_cast<unsigned long long>(seed), smear,
                         &error) != 0) {
    cli::complain(error);
    std::free(error);
  } else {
    // The output's one call: the model's writer publishes it whole.
    qv_error_clear();
    if (qv_file_write(file, outputPath, overwrite, &status) != 0)
      cli::complain(std::string(outputPath) + ": " + qv_last_error()->message);
    else
      rc = EXIT_SUCCESS;
  }
  qv_file_free(file);
  qv_sky_free(sky);
  return rc;
}
