// quorvel-convert: copies an OIFITS file through the complete model, as it
// is or in the form of another revision.
#include <fitsio.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.hh"
#include "output.hh"
#include "oiconvert.h"
#include "oimodel.h"

// Takes one file through a qv_file model: parse the options, check that OUTPUT may be written,
// read INPUT, convert the model in place if a revision was asked for, print the conversion's
// notes, write the model. GLib's parser fills the statics below, so they hold their defaults until
// cli::parse_command_line has run. A wrong command line returns 2; a failure in checking, reading,
// converting or writing returns EXIT_FAILURE.
static gboolean overwrite = FALSE;
static gboolean zeroTime = FALSE;
static gboolean showVersion = FALSE;
// Zero means no conversion: the model is then written as it was read.
static gint revision = 0;
static gchar **files = nullptr;

// Each entry carries the address of the static it fills. G_OPTION_REMAINING gathers the names that
// belong to no option, and the entry of nulls ends the table.
static GOptionEntry entries[] = {
    {"revision", 0, 0, G_OPTION_ARG_INT, &revision,
     "Write the file as OIFITS revision N (1 or 2)", "N"},
    {"zero-time", 0, 0, G_OPTION_ARG_NONE, &zeroTime,
     "With --revision 2: set TIME to zero where MJD holds the same instants", nullptr},
    {"overwrite", 0, 0, G_OPTION_ARG_NONE, &overwrite, "Replace OUTPUT if it exists", nullptr},
    {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "Show the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

namespace {

// The reason for a failed model call, from CFITSIO's status and stack.
std::string failure(int status) { return cli::last_failure(status); }

} // namespace

int main(int argc, char **argv) {
  GOptionContext *context = g_option_context_new("INPUT OUTPUT");
  g_option_context_set_summary(
      context, "Reads the FITS file INPUT into the complete OIFITS model and writes it to the\n"
               "new file OUTPUT: unchanged, every card, table and HDU as it was, or with\n"
               "--revision in the form of that OIFITS revision.");
  g_option_context_set_description(
      context, "With --revision 1, what revision 1 lacks (OI_FLUX, OI_CORR and OI_INSPOL\n"
               "tables, revision-2 columns and keywords) is removed, one line on standard\n"
               "error for each kind of thing removed. With --revision 2, OI_REVN and CONTENT\n"
               "are set and the primary header's mandatory keywords kept, or taken from the\n"
               "data, or set to UNKNOWN; a missing ARRNAME is not invented, and TIME is kept\n"
               "unless --zero-time. One line on standard error for each. INPUT is never\n"
               "changed; OUTPUT is only written whole.");
  g_option_context_add_main_entries(context, entries, nullptr);
  int done = cli::parse_command_line(context, &argc, &argv, &showVersion);
  // Zero or more is an exit code to leave with at once; a negative value means go on.
  if (done >= 0) return done;
  // With no names given files stays null, and g_strv_length needs an array, so the null test comes
  // first.
  if (files == nullptr || g_strv_length(files) != 2) {
    cli::complain("expected INPUT and OUTPUT (try --help)");
    return 2;
  }
  if (revision != 0 && revision != 1 && revision != 2) {
    cli::complain("--revision: " + std::to_string(revision) + " is no OIFITS revision (1 or 2)");
    return 2;
  }
  // Also refuses --zero-time without --revision, since revision is then 0.
  if (zeroTime && revision != 2) {
    cli::complain("--zero-time: only with --revision 2");
    return 2;
  }
  const std::string input = files[0], output = files[1];

  std::string why;
  const std::vector<std::string> inputs = {input};
  // Asked before INPUT is read, so a refused OUTPUT costs no reading.
  if (!cli::output_allowed(output.c_str(), overwrite, inputs, &why)) {
    cli::complain(output + ": " + why);
    return EXIT_FAILURE;
  }
  qv_file *file = cli::read_fits(input.c_str(), &why);
  if (file == nullptr) {
    cli::complain(input + ": " + why);
    return EXIT_FAILURE;
  }
  int status = 0;
  // Marks where the conversion's notes begin. If reading left 2 notes and the conversion adds 3,
  // the loop below prints numbers 2, 3 and 4.
  int firstNote = qv_file_nnotes(file);
  unsigned flags = zeroTime ? QV_CONVERT_ZERO_TIME : 0;
  // With revision 0 the && stops before the call, so a plain copy never enters the converter.
  if (revision != 0 && qv_file_convert_ex(file, revision, flags, &status) != 0) {
    cli::complain(input + ": cannot convert to revision " + std::to_string(revision) + ": " +
                  failure(status));
    qv_file_free(file);
    return EXIT_FAILURE;
  }
  for (int i = firstNote; i < qv_file_nnotes(file); i++)
    cli::complain(input + ": " + qv_file_note(file, i));
  bool written = cli::write_model(file, output.c_str(), overwrite, inputs, &why);
  // Freed before the result is tested, so success and failure both release it; the reason is
  // already in why.
  qv_file_free(file);
  g_strfreev(files);
  if (!written) {
    cli::complain(output + ": " + why);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
