// quorvel-bin: bins the channels of an OIFITS file and averages its records
// over time, carrying errors and correlations, and keeps everything else.
#include <fitsio.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.hh"
#include "oibin.h"
#include "oifilter.h"
#include "oimodel.h"
#include "oiselect.h"
#include "output.hh"
#include "select.hh"
#include "summary.hh"

// GLib stores the options through the addresses in entries, so they have static storage. A text
// option stays null when not given, and main() tests for that.
static gboolean overwrite = FALSE;
static gboolean showVersion = FALSE;
static gboolean perNight = FALSE;
static gchar *channelsText = nullptr;
static gchar *resolutionText = nullptr;
static gchar *gridFile = nullptr;
static gchar *timeText = nullptr;
static gchar *errorsText = nullptr;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"channels", 0, 0, G_OPTION_ARG_STRING, &channelsText,
     "Bin N adjacent channels of each instrument", "N"},
    {"resolution", 0, 0, G_OPTION_ARG_STRING, &resolutionText,
     "Bin channels into bins at most lambda/R wide", "R"},
    {"grid", 0, 0, G_OPTION_ARG_FILENAME, &gridFile,
     "Bin between the edges of FILE: a text file of wavelengths in nm, or an OIFITS file's "
     "channels",
     "FILE"},
    {"time", 0, 0, G_OPTION_ARG_STRING, &timeText,
     "Average the records of one baseline, target and table within windows of SECONDS",
     "SECONDS"},
    {"per-night", 0, 0, G_OPTION_ARG_NONE, &perNight,
     "Average the records of one baseline, target and table over each night", nullptr},
    {"errors", 0, 0, G_OPTION_ARG_STRING, &errorsText,
     "propagated (the default) or max: at least the scatter of the bin", "KIND"},
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

namespace {

// Numbers as every option of the selection takes them.
bool number(const char *text, double *value) {
  return text != nullptr && sel::is_decimal(text, value);
}

} // namespace

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("INPUT OUTPUT");
  g_option_context_set_summary(
      context,
      "Reads the OIFITS file INPUT, bins the channels of each instrument (--channels,\n"
      "--resolution or --grid) and averages records over time (--time, --per-night),\n"
      "and writes the result to the new file OUTPUT with everything else the file\n"
      "holds: weighted means, phases averaged on the circle, errors and OI_CORR\n"
      "correlations propagated.");
  g_option_context_set_description(
      context, "Wavelengths are in nanometres, times in seconds. A bin of one channel and\n"
               "one record is that channel as it was. INPUT is never changed; OUTPUT is\n"
               "only written whole. See quorvel-bin(1) for the rules.");
  g_option_context_add_main_entries(context, entries, nullptr);
  // The selection's options must join the context before the command line is parsed, or GLib would
  // refuse them as unknown.
  cli::SelectionPtr selection = cli::add_selection_group(context, nullptr);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  // A result of 0 or more is the exit status to end with; a negative one means that the run goes
  // on.
  if (done >= 0) return done;
  if (files == nullptr || g_strv_length(files) != 2) {
    cli::complain("expected INPUT and OUTPUT (try --help)");
    return 2;
  }
  const char *input = files[0], *output = files[1];

  qv_bin_spec spec;
  qv_bin_init(&spec);
  // Each comparison counts as 0 or 1: --channels 4 with --grid FILE gives 2, which is refused
  // below, since spec has room for one mode.
  int modes = (channelsText != nullptr) + (resolutionText != nullptr) + (gridFile != nullptr);
  double v = 0;
  if (modes > 1) {
    cli::complain("--channels, --resolution and --grid: give only one");
    return 2;
  }
  if (channelsText != nullptr) {
    // number() must succeed before v is read. 2.5 fails against its floor 2, and the upper bound
    // keeps the cast to long in range even where long has 32 bits.
    if (!number(channelsText, &v) || v < 1 || v != std::floor(v) || v > 1.0e9) {
      cli::complain(std::string("--channels: '") + channelsText + "' is not a whole number of 1 or more");
      return 2;
    }
    spec.mode = QV_BIN_CHANNELS;
    spec.channels = static_cast<long>(v);
  }
  if (resolutionText != nullptr) {
    // Written as !(v > 0) so that a NaN, for which v <= 0 is false, would be refused too.
    if (!number(resolutionText, &v) || !(v > 0)) {
      cli::complain(std::string("--resolution: '") + resolutionText + "' is not a number above 0");
      return 2;
    }
    spec.mode = QV_BIN_RESOLUTION;
    spec.resolution = v;
  }
  if (timeText != nullptr) {
    if (!number(timeText, &v) || !(v > 0)) {
      cli::complain(std::string("--time: '") + timeText + "' is not a number of seconds above 0");
      return 2;
    }
    spec.time = v;
  }
  spec.per_night = perNight;
  if (errorsText != nullptr) {
    if (std::strcmp(errorsText, "max") == 0) spec.errors_max = 1;
    else if (std::strcmp(errorsText, "propagated") != 0) {
      cli::complain(std::string("--errors: '") + errorsText + "' is neither propagated nor max");
      return 2;
    }
  }
  // --errors alone ends here: it says how the errors of a bin are found but asks for no bin.
  // Selection options alone are refused as well, since they are not counted.
  if (modes == 0 && spec.time == 0 && !spec.per_night) {
    cli::complain("nothing to do: give --channels, --resolution, --grid, --time or --per-night");
    return 2;
  }
  // With SIGPIPE ignored, a reader that closes the pipe early makes the write to standard output
  // fail with EPIPE, so main() can report it and return a status instead of being killed.
  signal(SIGPIPE, SIG_IGN);
  oi_hush_errors = 1;
  std::string why;
  std::vector<std::string> inputs = {input};
  // The grid file counts as an input, so naming it as OUTPUT is refused too, even with
  // --overwrite.
  if (gridFile != nullptr) inputs.push_back(gridFile);
  if (!cli::output_allowed(output, overwrite, inputs, &why)) {
    cli::complain(std::string(output) + ": " + why);
    return EXIT_FAILURE;
  }

  // The grid, before the work it would refuse.
  double *edges = nullptr;
  qv_file *grid = nullptr;
  if (gridFile != nullptr) {
    spec.mode = QV_BIN_GRID;
    int status = 0;
    qv_error_clear();
    if (qv_bin_read_grid(gridFile, &grid, &edges, &spec.nedges, &status) != 0) {
      cli::complain(std::string(gridFile) + ": " + cli::last_failure(status));
      return EXIT_FAILURE;
    }
    // spec borrows the grid and its edges; main() still owns them and must keep them until the
    // last use of spec.
    spec.grid = grid;
    spec.edges = edges;
  }

  struct stat inStat;
  qv_file *model = cli::read_model(input, &inStat, &why);
  // Runs without --grid too, when both pointers are null. The copies held in spec are not reset,
  // so spec must not be used after this call.
  auto release = [&] {
    qv_file_free(grid);
    std::free(edges);
    grid = nullptr;
    edges = nullptr;
  };
  if (model == nullptr) {
    cli::complain(std::string(input) + ": " + why);
    release();
    return EXIT_FAILURE;
  }
  // Notes already there from reading are counted here, so that the loop further down tells only
  // those added by the selection and the binning: with 2 before and 3 after, it prints index 2.
  const int firstNote = qv_file_nnotes(model);
  int status = 0;
  qv_error_clear();
  // What the selection keeps is what is binned; no option, no selection
  // (and no HISTORY card saying so).
  const bool selecting = qv_selection_given(selection.get()) > 0;
  if (selecting && qv_file_select_in_place(model, selection.get(), &status) != 0) {
    cli::complain(std::string(input) + ": " + (status == BAD_OPTION ? "" : "cannot select: ") +
                  cli::last_failure(status));
    release();
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  if (selecting && qv_file_count_data(model) == 0) {
    cli::complain(std::string(input) + ": the selection keeps no data table; nothing written");
    release();
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  qv_file_bin_in_place(model, &spec, &status);
  if (status != 0) {
    cli::complain(std::string(input) + ": cannot bin: " + cli::last_failure(status));
    release();
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  for (int i = firstNote; i < qv_file_nnotes(model); i++)
    cli::complain(std::string(input) + ": " + qv_file_note(model, i));

  // qv_bin_describe() gets spec with its borrowed grid, so it has to run before release().
  char *what = qv_bin_describe(&spec);
  release();
  std::string text;
  if (selecting) {
    std::unique_ptr<char, void (*)(void *)> said(qv_selection_text(selection.get()), std::free);
    text = said.get();
  }
  text += std::string("Binning: ") + what + "\n" + cli::model_summary(model);
  std::free(what);
  // The summary is written and flushed before OUTPUT is begun, so when standard output fails,
  // OUTPUT is not touched.
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::complain(std::string("standard output: ") + std::strerror(errno));
    qv_file_free(model);
    return EXIT_FAILURE;
  }
  // The check made earlier does not settle the matter: overwrite and inputs are passed again, as
  // the file system may have changed during the work.
  const bool written = cli::write_model(model, output, overwrite, inputs, &why);
  qv_file_free(model);
  if (!written) cli::complain(std::string(output) + ": " + why);
  // input and output point into files, so it is freed after the last message that uses them.
  g_strfreev(files);
  return written ? EXIT_SUCCESS : EXIT_FAILURE;
}
