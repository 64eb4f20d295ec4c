// quorvel-merge: several OIFITS files into one, every reference followed.
#include <fitsio.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.hh"
#include "output.hh"
#include "oimerge.h"
#include "oimodel.h"

// Reads every input into memory, has qv_merge_consume join them into one new model, prints that
// model's notes and writes it to the file named by -o. The command line and the output are checked
// before the first input is read. From there on the inputs belong to a Models object that frees
// them on every return, while the merged model is freed by hand.
static gboolean overwrite = FALSE;
static gboolean byName = FALSE;
static gboolean showVersion = FALSE;
// In arcseconds; main accepts zero but neither negative nor non-finite values.
static gdouble separation = 1.0;
// Zero stands for no choice and is passed on to the merge as it is.
static gint revision = 0;
static gchar *outputName = nullptr;
static gchar **files = nullptr;

static GOptionEntry entries[] = {
    {"output", 'o', 0, G_OPTION_ARG_FILENAME, &outputName, "Write the merged file to OUTPUT (required)",
     "OUTPUT"},
    {"separation", 0, 0, G_OPTION_ARG_DOUBLE, &separation,
     "Targets closer than ARCSEC are one target (default 1)", "ARCSEC"},
    {"match-targets-by-name", 0, 0, G_OPTION_ARG_NONE, &byName,
     "Targets of one name (blanks and case not counting) are one target", nullptr},
    {"revision", 0, 0, G_OPTION_ARG_INT, &revision,
     "Write OIFITS revision N (1 or 2; default: the highest of the inputs)", "N"},
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

namespace {


// Owns the models read so far, so a return in the middle of reading frees those already loaded. Do
// not copy it: two destructors would free the same files.
struct Models {
  std::vector<qv_file *> files;
  ~Models() {
    for (qv_file *f : files) qv_file_free(f);
  }
};

} // namespace

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("-o OUTPUT INPUT...");
  g_option_context_set_summary(
      context,
      "Merges the OIFITS files INPUT... into the new file OUTPUT: one OI_TARGET of\n"
      "every target, one table of each array, instrument and correlation, every\n"
      "data table and other HDU in input order.");
  g_option_context_set_description(
      context,
      "Targets are one when their coordinates agree within --separation (RAEP0 and\n"
      "DECEP0 precessed to one EQUINOX) or, with --match-targets-by-name, their\n"
      "names. OI_ARRAY, OI_WAVELENGTH and OI_CORR tables of one name and identical\n"
      "content become one; a name clashing with other content becomes NAME_1,\n"
      "NAME_2, ... and every reference follows. One line on standard error for each\n"
      "target matched, name renamed or HDU renumbered. Inputs whose references do\n"
      "not resolve are refused; the inputs are never changed.");
  g_option_context_add_main_entries(context, entries, nullptr);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  if (done >= 0) return done;
  // files is null without names; the count is then zero and the array is not touched.
  guint nfiles = files != nullptr ? g_strv_length(files) : 0;
  if (outputName == nullptr) {
    // The output came first once: say how it goes now, with the names given.
    std::string shown = "quorvel-merge [OPTION...] -o OUTPUT INPUT...";
    // For "quorvel-merge m.fits a.fits b.fits" the line suggested is "quorvel-merge [OPTION...] -o
    // m.fits a.fits b.fits". With fewer than two names the general form is shown.
    if (nfiles >= 2) {
      shown = "quorvel-merge [OPTION...] -o " + std::string(files[0]);
      for (guint i = 1; i < nfiles; i++) shown += std::string(" ") + files[i];
    }
    cli::complain("the output is given with -o/--output: " + shown);
    g_strfreev(files);
    return 2;
  }
  if (nfiles < 1) {
    cli::complain("expected at least one INPUT (try --help)");
    g_strfreev(files);
    g_free(outputName);
    return 2;
  }
  if (revision != 0 && revision != 1 && revision != 2) {
    cli::complain("--revision: " + std::to_string(revision) + " is no OIFITS revision (1 or 2)");
    g_strfreev(files);
    g_free(outputName);
    return 2;
  }
  // The isfinite test is needed beside the comparison: NaN < 0 is false, so NaN would pass the
  // second test alone.
  if (!std::isfinite(separation) || separation < 0) {
    cli::complain("--separation: not an angle of zero or more arcseconds");
    g_strfreev(files);
    g_free(outputName);
    return 2;
  }
  const std::string output = outputName;
  // Copied before the GLib strings are freed. The pointers in names later point into these
  // strings, so the vector must stay unchanged until the merge is done.
  std::vector<std::string> inputs(files, files + nfiles);
  g_strfreev(files);
  g_free(outputName);

  std::string why;
  // Comes before the reading, so a refused OUTPUT is reported without loading any input.
  if (!cli::output_allowed(output.c_str(), overwrite, inputs, &why)) {
    cli::complain(output + ": " + why);
    return EXIT_FAILURE;
  }

  Models models;
  std::vector<const char *> names;
  std::vector<struct stat> seen;
  for (const std::string &input : inputs) {
    qv_file *file = cli::read_fits(input.c_str(), &why);
    struct stat st;
    // A failing stat only skips the comparison; the input is still merged.
    if (file != nullptr && stat(input.c_str(), &st) == 0) {
      // Device and inode together identify a file, so the same one is noticed even under another
      // path or through a link.
      for (size_t k = 0; k < seen.size(); k++)
        if (seen[k].st_dev == st.st_dev && seen[k].st_ino == st.st_ino) {
          // Only a warning: the loop ends at the first match and the input is merged all the same.
          cli::complain(input + ": the same file as input " + std::to_string(k + 1) + " (" +
                        inputs[k] + "): merged with itself");
          break;
        }
      seen.push_back(st);
    }
    if (file == nullptr) {
      cli::complain(input + ": " + why);
      return EXIT_FAILURE;
    }
    // From here on Models frees the file; names gets its entry in the same step, so both arrays
    // passed to the merge have the same order and length.
    models.files.push_back(file);
    names.push_back(input.c_str());
  }

  qv_merge_options options;
  // Sets the defaults first; the three choices from the command line then replace theirs.
  qv_merge_options_init(&options);
  options.separation = separation;
  options.match_by_name = byName;
  options.revision = revision;
  int status = 0;
  // The inputs are not needed after: each extension goes once merged, so
  // that the data are in memory once.
  qv_file *merged = qv_merge_consume(models.files.data(), names.data(),
                                     static_cast<int>(names.size()), &options, &status);
  if (merged == nullptr) {
    why = cli::last_failure(status);
    // The merge's own reasons begin with the input they concern.
    bool named = false;
    // rfind with position 0 tests whether the text starts with the name. A reason such as "a.fits:
    // ..." for input a.fits is printed as it is; any other gets the output's name and "cannot
    // merge" in front.
    for (const char *n : names) named = named || why.rfind(std::string(n) + ": ", 0) == 0;
    cli::complain(named ? why : output + ": cannot merge: " + why);
    return EXIT_FAILURE;
  }
  // Starts at note 0, as the merged model is new and its notes are about the merge.
  for (int i = 0; i < qv_file_nnotes(merged); i++)
    cli::complain(output + ": " + qv_file_note(merged, i));
  bool written = cli::write_model(merged, output.c_str(), overwrite, inputs, &why);
  // Not held by Models, so it is freed here, before the result is tested, for success and failure
  // alike.
  qv_file_free(merged);
  if (!written) {
    cli::complain(output + ": " + why);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
