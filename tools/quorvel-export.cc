// quorvel-export: every data point of an OIFITS file as one line of text
// (CSV or TSV), for spreadsheets, pandas and plotting programs.
#include <fitsio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.hh"
#include "export.hh"
#include "oimodel.h"
#include "output.hh"
#include "oiselect.h"
#include "qverror.h"

static gboolean csv = FALSE;
static gboolean tsv = FALSE;
static gboolean overwrite = FALSE;
static gboolean showVersion = FALSE;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"csv", 0, 0, G_OPTION_ARG_NONE, &csv, "Comma-separated values (the default)", nullptr},
    {"tsv", 0, 0, G_OPTION_ARG_NONE, &tsv, "Tab-separated values", nullptr},
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

namespace {

struct FileDeleter {
  void operator()(qv_file *f) const { qv_file_free(f); }
};

} // namespace

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("INPUT [OUTPUT]");
  g_option_context_set_summary(
      context,
      "Writes every data point of the OIFITS file INPUT (each channel of each\n"
      "record of OI_VIS, OI_VIS2, OI_T3 and OI_FLUX tables, one line per\n"
      "quantity) that the filtering options select, as CSV or TSV text, to\n"
      "OUTPUT or the standard output.");
  g_option_context_set_description(
      context, "Wavelengths are in nanometres, baselines in metres, dates in MJD (see\n"
               "--help-filter). Flags are the file's; with an SNR window, points outside\n"
               "it are flagged too. INPUT is never changed; OUTPUT is only written whole.");
  g_option_context_add_main_entries(context, entries, nullptr);
  std::unique_ptr<qv_selection, void (*)(qv_selection *)> selection(qv_selection_new(),
                                                                    qv_selection_free);
  cli::add_selection_group(context, selection.get(), nullptr);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  guint nfiles = files == nullptr ? 0 : g_strv_length(files);
  if (nfiles < 1 || nfiles > 2) {
    cli::complain("expected INPUT and at most one OUTPUT (try --help)");
    return 2;
  }
  if (csv && tsv) {
    cli::complain("--csv and --tsv exclude each other");
    return 2;
  }
  const char *input = files[0], *output = nfiles == 2 ? files[1] : nullptr;

  std::string why;
  const std::vector<std::string> inputs = {input};
  if (output != nullptr && !cli::output_allowed(output, overwrite, inputs, &why)) {
    cli::complain(std::string(output) + ": " + why);
    return EXIT_FAILURE;
  }
  struct stat inStat;
  std::unique_ptr<qv_file, FileDeleter> file(cli::read_model(input, &inStat, &why));
  if (file == nullptr) {
    cli::complain(std::string(input) + ": " + why);
    return EXIT_FAILURE;
  }
  int status = 0;
  std::unique_ptr<qv_plan, void (*)(qv_plan *)> plan(
      qv_selection_plan(file.get(), selection.get(), &status), qv_plan_free);
  if (plan == nullptr) {
    const qv_error *e = qv_last_error();
    cli::complain(std::string(input) + ": " + (e != nullptr ? e->message : "cannot select"));
    fits_clear_errmsg();
    return EXIT_FAILURE;
  }
  auto write = [&](std::FILE *out, std::string *whyNot) {
    auto note = [](const std::string &text) { cli::complain(text); };
    if (cli::export_points(file.get(), input, selection.get(), plan.get(), tsv, out, note))
      return true;
    *whyNot = std::string("cannot write: ") + std::strerror(errno);
    return false;
  };
  if (output == nullptr) {
    if (!write(stdout, &why) || std::fflush(stdout) != 0 || std::ferror(stdout)) {
      cli::complain(std::string("standard output: ") + std::strerror(errno));
      return EXIT_FAILURE;
    }
  } else if (!cli::write_output(output, overwrite, inputs, write, &why)) {
    cli::complain(std::string(output) + ": " + why);
    return EXIT_FAILURE;
  }
  g_strfreev(files);
  return EXIT_SUCCESS;
}
