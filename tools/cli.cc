#include "cli.hh"

#include "open.hh"
#include "qverror.h"

#include <fcntl.h>
#include <fitsio.h>
#include <glib.h>
#include <unistd.h>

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

std::string cfitsio_failure(STATUS status, const std::string &ourName) {
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  std::string out = text;
  // Those that end in ':' only introduce a file name on the next line.
  char msg[FLEN_ERRMSG];
  bool found = false;
  while (fits_read_errmsg(msg)) {
    std::string m = msg;
    while (!m.empty() && m.back() == ' ') m.pop_back();
    if (found || m.empty() || m.back() == ':' || m.find(ourName) != std::string::npos) continue;
    out += " (" + m + ")";
    found = true;
  }
  fits_clear_errmsg();
  return out;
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

bool read_dataset(const char *path, oi_fits *pOi, struct stat *st, std::string *why) {
  // Null until read_oi_fits has opened the file and made the dataset.
  pOi->arrayHash = nullptr;
  int status = 0;
  quorvel::open::Input in;
  if (!quorvel::open::open_input(path, &in, &status)) {
    *why = last_failure(status);
    return false;
  }
  *st = in.st;
  // CFITSIO opens the descriptor's own file through /dev/fd, a name that no
  // part of its file-name syntax applies to. Where that name does not lead
  // to this very file, there is no safe name to give it.
  std::string name = "/dev/fd/" + std::to_string(in.fd);
  struct stat viaFd;
  if (stat(name.c_str(), &viaFd) != 0 || viaFd.st_dev != st->st_dev ||
      viaFd.st_ino != st->st_ino) {
    *why = "cannot be opened safely (no /dev/fd on this system)";
    return false;
  }
  if (read_oi_fits(name.c_str(), pOi, &status) == 0) return true;
  if (pOi->arrayHash != nullptr) free_oi_fits(pOi);
  if (status == BAD_HDU_NUM) {
    fits_clear_errmsg();
    *why = "not an OIFITS file (no OI_TARGET table)";
  } else {
    *why = "damaged FITS file: " + cfitsio_failure(status, name);
  }
  return false;
}

} // namespace cli
