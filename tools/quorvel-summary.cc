// quorvel-summary: what each OIFITS file holds, and what a selection can be
// made of.
#include <fitsio.h>
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.hh"
#include "summary.hh"

// GLib's parser writes through the addresses listed in the option table, so the flags must stay
// gboolean, which is an int, and not become bool. The file list stays null when no FILE is given.
static gboolean showVersion = FALSE;
static gboolean json = FALSE;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the summaries as one JSON document", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("FILE...");
  g_option_context_set_summary(
      context,
      "Prints the tables that each OIFITS file holds: arrays, instruments and their\n"
      "channels, and the data tables with their record and channel counts; then the\n"
      "file's revision, its targets, its MJD and baseline ranges, the flagged share\n"
      "of each data table, and its OI_FLUX, OI_CORR, OI_INSPOL tables and other HDUs.");
  g_option_context_add_main_entries(context, entries, nullptr);
  // A negative result means carry on; zero or more is the exit status to return at once.
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  guint nfiles = files != nullptr ? g_strv_length(files) : 0;
  if (nfiles == 0) {
    cli::complain("no FILE given (try --help)");
    return 2;
  }

  // Our own one-line messages replace the library's multi-line reports.
  oi_hush_errors = 1;
  int failures = 0;
  // Tracks output rather than the loop index, so a failed file leaves no stray separator. If the
  // first of three files fails, the second gets no comma and the third gets one.
  bool printed = false;
  std::string document = "{\"files\": [";
  for (guint i = 0; i < nfiles; i++) {
    const std::string name = files[i];
    struct stat st;
    std::string why, text;
    std::vector<std::string> warnings;
    qv_file *model = cli::read_model(files[i], &st, &why);
    // The null test comes first, so the summary step only sees a loaded model. Either failure
    // skips just this file, and the loop goes on to the next.
    if (model == nullptr || !cli::revision1_summary(model, &text, &warnings, &why)) {
      cli::complain(name + ": " + why);
      qv_file_free(model);
      failures++;
      continue;
    }
    // Warnings do not count as failures and leave the exit status alone.
    for (const std::string &w : warnings) cli::complain(name + ": " + w);
    if (json) {
      document += (printed ? ", " : "") + cli::model_summary_json(model, name, text);
    } else {
      if (nfiles > 1) std::printf("%s%s:\n", printed ? "\n" : "", name.c_str());
      std::fputs(text.c_str(), stdout);
      std::fputs(cli::model_summary(model).c_str(), stdout);
    }
    printed = true;
    qv_file_free(model);
  }
  // JSON is held back until the loop ends, so failed files cannot leave it half written. If all of
  // them fail, the result is {"files": []}.
  if (json) std::printf("%s]}\n", document.c_str());
  g_strfreev(files);
  // Flushing here brings out write errors still hidden in the stdio buffer, such as a full disk,
  // while they can still change the exit status.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    return EXIT_FAILURE;
  }
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
