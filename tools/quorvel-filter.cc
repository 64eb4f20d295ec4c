// quorvel-filter: copies the part of an OIFITS file that the filter options
// select into a new file, losing nothing else: the complete model, filtered.
#include <fitsio.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.hh"
#include "output.hh"
#include "oifilter.h"
#include "quorvel.h"
#include "summary.hh"

static gboolean overwrite = FALSE;
static gboolean showVersion = FALSE;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

// The tool's own beside the selection's.
static gboolean allowEmpty = FALSE;

static GOptionEntry selectionEntries[] = {
    {"allow-empty", 0, 0, G_OPTION_ARG_NONE, &allowEmpty,
     "Write OUTPUT even when the selection keeps no data table", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("INPUT OUTPUT");
  g_option_context_set_summary(
      context,
      "Reads the OIFITS file INPUT, keeps what the filtering options select and\n"
      "writes it to the new file OUTPUT, with everything else the file holds that\n"
      "the selection keeps. Channels whose signal-to-noise ratio lies outside the\n"
      "SNR window are flagged rather than removed.");
  g_option_context_set_description(
      context, "Wavelengths are in nanometres, baselines in metres, dates in MJD.\n"
               "INPUT is never changed; OUTPUT is only written whole, and not at all\n"
               "when the selection keeps no data table (unless --allow-empty).");
  g_option_context_add_main_entries(context, entries, nullptr);
  cli::SelectionPtr selection = cli::add_selection_group(context, selectionEntries);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  if (files == nullptr || g_strv_length(files) != 2) {
    cli::complain("expected INPUT and OUTPUT (try --help)");
    return 2;
  }
  const char *input = files[0], *output = files[1];
  const std::string inputName = input;

  // A closed standard output is then a failed write that we report, not a
  // silent death.
  signal(SIGPIPE, SIG_IGN);

  // Our own one-line messages replace the library's multi-line reports.
  oi_hush_errors = 1;
  std::string why;
  const std::vector<std::string> inputs = {input};
  if (!cli::output_allowed(output, overwrite, inputs, &why)) {
    cli::complain(std::string(output) + ": " + why);
    return EXIT_FAILURE;
  }
  struct stat inStat;
  qv_file *model = cli::read_model(input, &inStat, &why);
  if (model == nullptr) {
    cli::complain(inputName + ": " + why);
    return EXIT_FAILURE;
  }

  const int firstNote = qv_file_nnotes(model);
  int status = 0;
  qv_error_clear();
  if (qv_file_select_in_place(model, selection.get(), &status) != 0) {
    // A name the file lacks is said as it is; a broken table as such.
    cli::complain(inputName + ": " + (status == BAD_OPTION ? "" : "cannot filter: ") +
                  cli::last_failure(status));
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  // Refused, it says so in one line; else what the filter removed, a line each.
  if (qv_file_count_data(model) == 0 && !allowEmpty) {
    cli::complain(inputName + ": the selection keeps no data table; nothing written "
                  "(--allow-empty writes it anyway)");
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  for (int i = firstNote; i < qv_file_nnotes(model); i++)
    cli::complain(inputName + ": " + qv_file_note(model, i));

  // The texts first, then the bytes; the model goes before the write.
  std::vector<std::string> warnings;
  std::unique_ptr<char, void (*)(void *)> said(qv_selection_text(selection.get()), std::free);
  std::string summary, noSummary;
  cli::revision1_summary(model, &summary, &warnings, &noSummary);
  std::string text = said.get() + summary;
  for (const std::string &w : warnings) cli::complain(inputName + ": " + w);
  text += cli::model_summary(model);
  // The texts go out, and must have gone out, before OUTPUT is written: a
  // full or closed standard output leaves no file behind.
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  bool written = cli::write_model(model, output, overwrite, inputs, &why);
  qv_file_free(model);
  if (!written) cli::complain(std::string(output) + ": " + why);
  g_strfreev(files);
  if (!written) return EXIT_FAILURE;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
