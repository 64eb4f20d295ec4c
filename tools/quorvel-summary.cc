// quorvel-summary: what each OIFITS file holds.
#include <glib.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.hh"

static gboolean showVersion = FALSE;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("FILE...");
  g_option_context_set_summary(context,
                               "Prints the tables that each OIFITS file holds: arrays, "
                               "instruments and their\nchannels, and the data tables with "
                               "their record and channel counts.");
  g_option_context_add_main_entries(context, entries, nullptr);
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
  bool printed = false;
  for (guint i = 0; i < nfiles; i++) {
    oi_fits data;
    struct stat st;
    std::string why;
    if (!cli::read_dataset(files[i], &data, &st, &why)) {
      cli::complain(std::string(files[i]) + ": " + why);
      failures++;
      continue;
    }
    if (nfiles > 1) std::printf("%s%s:\n", printed ? "\n" : "", files[i]);
    print_oi_fits_summary(&data);
    printed = true;
    free_oi_fits(&data);
  }
  g_strfreev(files);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    return EXIT_FAILURE;
  }
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
