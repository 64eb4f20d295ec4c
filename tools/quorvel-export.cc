// quorvel-export: every data point of OIFITS files as one line of text
// (CSV or TSV), for spreadsheets, pandas and plotting programs. The point
// table and its text are the library's (oiexport.h).
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.hh"
#include "oiexport.h"
#include "oimodel.h"
#include "output.hh"
#include "oiselect.h"
#include "qverror.h"

// Reads each input into a model and has qv_points_write turn the selected points into text, on the
// standard output or in a file. The names are first sorted into inputs and output, then OUTPUT is
// checked and every model read, and only then does writing start, so an unreadable input leaves no
// partial text. One lambda does the writing for both destinations and leaves behind whether the
// export itself or the stream failed, which decides the wording of the message.
static gboolean csv = FALSE;
static gboolean tsv = FALSE;
static gboolean overwrite = FALSE;
static gboolean rawText = FALSE;
static gboolean showVersion = FALSE;
static gboolean toStdout = FALSE;
static gchar *outputName = nullptr;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"csv", 0, 0, G_OPTION_ARG_NONE, &csv, "Comma-separated values (the default)", nullptr},
    {"tsv", 0, 0, G_OPTION_ARG_NONE, &tsv, "Tab-separated values", nullptr},
    {"output", 'o', 0, G_OPTION_ARG_FILENAME, &outputName,
     "Write to OUTPUT; every name given is then an input", "OUTPUT"},
    {"stdout", 0, 0, G_OPTION_ARG_NONE, &toStdout,
     "Write to the standard output; every name given is then an input", nullptr},
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"raw-text", 0, 0, G_OPTION_ARG_NONE, &rawText,
     "Write text cells as they are, even those a spreadsheet takes for a formula", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

// Lets unique_ptr release a model through qv_file_free, so the early returns in main need no
// cleanup of their own.
struct FileDeleter {
  void operator()(qv_file *f) const { qv_file_free(f); }
};

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("INPUT... [OUTPUT]");
  g_option_context_set_summary(
      context,
      "Writes every data point of the OIFITS files INPUT (each channel of each\n"
      "record of OI_VIS, OI_VIS2, OI_T3 and OI_FLUX tables, one line per\n"
      "quantity) that the filtering options select, as CSV or TSV text, to\n"
      "OUTPUT or the standard output. With two names or more the last is\n"
      "OUTPUT, unless -o or --stdout is given.");
  g_option_context_set_description(
      context, "The first line names the columns, the second gives their units.\n"
               "Wavelengths are in nanometres, baselines in metres, dates in MJD (see\n"
               "--help-filter). Flags are the file's; with an SNR window, points outside\n"
               "it are flagged too. INPUT is never changed; OUTPUT is only written whole.");
  g_option_context_add_main_entries(context, entries, nullptr);
  cli::SelectionPtr selection = cli::add_selection_group(context, nullptr);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  std::vector<std::string> inputs;
  // files is null when no name was given. The names are copied here because the array is freed
  // next.
  for (guint i = 0; files != nullptr && files[i] != nullptr; i++) inputs.emplace_back(files[i]);
  g_strfreev(files);
  std::string output = outputName != nullptr ? outputName : "";
  // Kept as a flag of its own, since outputName is freed on the next line but the choice still
  // matters below.
  const bool named = outputName != nullptr;
  g_free(outputName);
  if (named && toStdout) {
    cli::complain("-o and --stdout exclude each other");
    return 2;
  }
  // With "a.fits b.fits out.csv" the inputs become a.fits and b.fits and the output out.csv. A
  // single name stays an input, and its points go to the standard output.
  if (!named && !toStdout && inputs.size() >= 2) {
    output = inputs.back();
    inputs.pop_back();
  }
  // The step above leaves at least one input, so this catches a command line with no names at all.
  if (inputs.empty()) {
    cli::complain("expected INPUT... and at most one OUTPUT (try --help)");
    return 2;
  }
  // Neither option is needed: without --tsv no format flag is set below, which gives CSV.
  if (csv && tsv) {
    cli::complain("--csv and --tsv exclude each other");
    return 2;
  }
  const bool toFile = !output.empty() || named;

  std::string why;
  if (toFile && !cli::output_allowed(output.c_str(), overwrite, inputs, &why)) {
    cli::complain(output + ": " + why);
    return EXIT_FAILURE;
  }
  // Entry i of the three vectors belongs to input i. models owns the files; handles and names only
  // borrow, names from the strings in inputs, so inputs must not change once this loop has begun.
  std::vector<std::unique_ptr<qv_file, FileDeleter>> models;
  std::vector<const qv_file *> handles;
  std::vector<const char *> names;
  for (const std::string &input : inputs) {
    models.emplace_back(cli::read_model(input.c_str(), nullptr, &why));
    if (models.back() == nullptr) {
      cli::complain(input + ": " + why);
      return EXIT_FAILURE;
    }
    handles.push_back(models.back().get());
    names.push_back(input.c_str());
  }
  const int flags = (tsv ? QV_POINTS_TSV : 0) | (rawText ? QV_POINTS_RAW : 0);
  // A plan that fails is told before anything is written.
  bool refused = false;
  int writeErrno = 0;
  // Handed to cli::write_output for a file, or called directly with stdout. It returns true on
  // success; on failure it fills whyNot and, by reference, refused and writeErrno.
  auto write = [&](std::FILE *out, std::string *whyNot) {
    int status = 0;
    auto note = [](const char *text, void *) { cli::complain(text); };
    if (qv_points_write(handles.data(), names.data(), static_cast<int>(handles.size()),
                        selection.get(), out, flags, note, nullptr, &status) == 0)
      return true;
    const qv_error *e = qv_last_error();
    // Anything but a write error counts as a refusal, a missing error record included. The message
    // then stands alone, without the name of the output.
    refused = e == nullptr || e->kind != QV_ERROR_WRITE;
    // Kept now, because later library calls may change errno before the message is made.
    writeErrno = e != nullptr ? e->sys_errno : 0;
    *whyNot = e != nullptr ? e->message : "cannot export";
    return false;
  };
  if (!toFile) {
    if (!write(stdout, &why)) {
      cli::complain(refused ? why : std::string("standard output: ") + std::strerror(writeErrno));
      return EXIT_FAILURE;
    }
    // Text may still sit in stdio's buffer, so a full disk can show up only at this flush; ferror
    // catches an error from an earlier write.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      cli::complain(std::string("standard output: ") + std::strerror(errno));
      return EXIT_FAILURE;
    }
  } else if (!cli::write_output(output.c_str(), overwrite, inputs, write, &why)) {
    // refused is still false if write_output fails without the lambda having failed, so such a
    // reason gets the name of OUTPUT in front.
    cli::complain(refused ? why : output + ": " + why);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
