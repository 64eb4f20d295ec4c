// What the command-line tools share: reading the user's file as that file
// (never CFITSIO's "a.fits[1]", "-" or "x://y" syntax) through the library's
// one way in, one-line failure messages, and the one wording of each kind of
// failure.
#ifndef QUORVEL_TOOLS_CLI_HH
#define QUORVEL_TOOLS_CLI_HH

#include <glib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "oifile.h"
#include "oimodel.h"
#include "oiselect.h"

namespace cli {

// Sets the locale, parses the command line (and frees the context), and
// answers --version. Returns the exit status if the program is done, or -1.
int parse_command_line(GOptionContext *context, int *argc, char ***argv,
                       const gboolean *showVersion);

using SelectionPtr = std::unique_ptr<qv_selection, void (*)(qv_selection *)>;

// A program's selection, its options (oiselect.h's table) added to the
// program: the filtering ones under --help-filter, the others with the
// program's own `extra` entries (may be null) under --help-selection. Each
// text given goes into the selection returned, which must outlive the parse;
// a text it refuses, or windows that end before they begin, fail the parse
// with one line.
SelectionPtr add_selection_group(GOptionContext *context, const GOptionEntry *extra);

// "PROGRAM: TEXT" on stderr, GLib style, on one line: control characters
// (a newline in a file name, say) are escaped as in C ("\n", "\033").
void complain(const std::string &text);

// The OIFITS file at `path` read whole into the complete model. NULL with
// *why (without the path) on failure, in the one wording of each kind
// (qverror.h). *st (may be null) receives the file's identity.
qv_file *read_model(const char *path, struct stat *st, std::string *why);

// Any FITS file read into the model (what quorvel-convert and quorvel-check
// take), worded as read_model words it.
qv_file *read_fits(const char *path, std::string *why);

// The reason of the calling thread's last failure (qverror.h), or the text
// of `status` when there is none.
std::string last_failure(int status);

} // namespace cli

#endif
