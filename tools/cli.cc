/*
 * Turns a tool's command line into settings and a filled selection, and reads FITS files with
 * failures reduced to one line of text. A tool adds the selection groups to its context before
 * parsing; the parse then calls back into the selection for each option, and a refusal returns
 * through GLib's error to end in exit status 2. The file readers print nothing themselves: they
 * hand the reason back, taken from the library's last error.
 */
#include "cli.hh"

#include "qverror.h"

#include <fitsio.h>
#include <glib.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>

namespace cli {

int parse_command_line(GOptionContext *context, int *argc, char ***argv,
                       const gboolean *showVersion) {
  // Help texts in the user's encoding, but numbers as the file formats and
  // the option texts have them ("1500.5", never "1500,5").
  std::setlocale(LC_ALL, "");
  // Must follow the LC_ALL call, which would otherwise put the user's decimal mark back.
  std::setlocale(LC_NUMERIC, "C");
  GError *error = nullptr;
  bool parsed = g_option_context_parse(context, argc, argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    complain(error->message);
    g_error_free(error);
    return 2;
  }
  // Looked at only after a successful parse, so a bad option beside the version flag still gives
  // 2.
  if (*showVersion) {
    std::printf("%s %s\n", g_get_prgname(), QUORVEL_VERSION);
    return 0;
  }
  return -1;
}

namespace {

std::string escape_controls(const std::string &text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, compare above 0x20 and pass
  // unchanged.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    // Room for a backslash, three octal digits and the terminator: byte 27 becomes \033.
    char escaped[5];
    const char *named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
    if (named == nullptr) std::snprintf(escaped, sizeof escaped, "\\%03o", c);
    out += named ? named : escaped;
  }
  return out;
}

} // namespace

namespace {

// The parse's verdict on a selection's text, or on the whole selection.
gboolean selection_verdict(int status, GError **error) {
  if (status == 0) return TRUE;
  const qv_error *e = qv_last_error();
  g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                      e != nullptr ? e->message : "bad selection");
  return FALSE;
}

// GLib hands over the option as typed, dashes included, while the selection's table has bare
// names.
gboolean selection_option(const gchar *name, const gchar *value, gpointer data, GError **error) {
  int status = 0;
  while (*name == '-') name++;
  qv_selection_set(static_cast<qv_selection *>(data), name, value, &status);
  return selection_verdict(status, error);
}

gboolean selection_checked(GOptionContext *, GOptionGroup *, gpointer data, GError **error) {
  int status = 0;
  qv_selection_check(static_cast<qv_selection *>(data), &status);
  return selection_verdict(status, error);
}

} // namespace

SelectionPtr add_selection_group(GOptionContext *context, const GOptionEntry *extra) {
  SelectionPtr owner(qv_selection_new(), qv_selection_free);
  qv_selection *selection = owner.get();
  std::vector<GOptionEntry> entries[2];
  for (int i = 0; i < qv_selection_noptions(); i++) {
    const qv_selection_option *o = qv_selection_option_at(i);
    GOptionEntry e = {o->name, 0, 0, G_OPTION_ARG_CALLBACK,
                      reinterpret_cast<gpointer>(selection_option), o->help, o->metavar};
    // Group 0 goes to the filtering entries, any other number to the second list.
    entries[o->group != 0].push_back(e);
  }
  for (const GOptionEntry *e = extra; e != nullptr && e->long_name != nullptr; e++)
    entries[1].push_back(*e);
  // GLib stops at an entry without a name, so this zeroed one must come last.
  for (std::vector<GOptionEntry> &v : entries) v.push_back(GOptionEntry{});
  // The group borrows the selection (no destroy function); returning the owner moves it without
  // changing the address held here.
  GOptionGroup *filter = g_option_group_new("filter", "Dataset filtering options:",
                                            "Show help for filtering options", selection, nullptr);
  g_option_group_add_entries(filter, entries[0].data());
  g_option_context_add_group(context, filter);
  GOptionGroup *more =
      g_option_group_new("selection", "More selection options:",
                         "Show help for the selection options of this program", selection, nullptr);
  g_option_group_add_entries(more, entries[1].data());
  // Once every text is in: the windows together.
  g_option_group_set_parse_hooks(more, nullptr, selection_checked);
  g_option_context_add_group(context, more);
  return owner;
}

void complain(const std::string &text) {
  g_printerr("%s: %s\n", g_get_prgname(), escape_controls(text).c_str());
}

std::string last_failure(int status) {
  if (const qv_error *e = qv_last_error()) return e->message;
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  return text;
}

qv_file *read_fits(const char *path, std::string *why) {
  int status = 0;
  // Drops any earlier failure, which last_failure would otherwise prefer to this call's status.
  qv_error_clear();
  qv_file *file = qv_file_read(path, &status);
  if (file == nullptr) *why = last_failure(status);
  return file;
}

qv_file *read_model(const char *path, struct stat *st, std::string *why) {
  int status = 0;
  qv_error_clear();
  qv_file *file = qv_file_read_oifits(path, &status);
  if (file == nullptr) {
    *why = last_failure(status);
    return nullptr;
  }
  // A failed stat does not fail the read: the caller gets the model with a zeroed identity.
  if (st != nullptr && stat(path, st) != 0) std::memset(st, 0, sizeof *st);
  return file;
}

} // namespace cli
