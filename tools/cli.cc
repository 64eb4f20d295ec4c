#include "cli.hh"

#include "qverror.h"

#include <fitsio.h>
#include <glib.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

namespace cli {

int parse_command_line(GOptionContext *context, int *argc, char ***argv,
                       const gboolean *showVersion) {
  // Help texts in the user's encoding, but numbers as the file formats and
  // the option texts have them ("1500.5", never "1500,5").
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  GError *error = nullptr;
  bool parsed = g_option_context_parse(context, argc, argv, &error);
  g_option_context_free(context);
  if (!parsed) {
    complain(error->message);
    g_error_free(error);
    return 2;
  }
  if (*showVersion) {
    std::printf("%s %s\n", g_get_prgname(), QUORVEL_VERSION);
    return 0;
  }
  return -1;
}

namespace {

std::string escape_controls(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char escaped[5];
    const char *named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : nullptr;
    if (named == nullptr) std::snprintf(escaped, sizeof escaped, "\\%03o", c);
    out += named ? named : escaped;
  }
  return out;
}

} // namespace

void add_selection_group(GOptionContext *context, const GOptionEntry *entries) {
  GOptionGroup *selection =
      g_option_group_new("selection", "More selection options:",
                         "Show help for the selection options of this program", nullptr, nullptr);
  g_option_group_add_entries(selection, entries);
  g_option_context_add_group(context, selection);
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
  if (st != nullptr && stat(path, st) != 0) std::memset(st, 0, sizeof *st);
  return file;
}

} // namespace cli
