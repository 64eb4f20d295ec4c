#include "summary.hh"

#include <fitsio.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "oisummary.h"
#include "qverror.h"

namespace cli {

namespace {

struct MallocFree {
  void operator()(void *p) const { std::free(p); }
};

std::string described(const qv_file *file, int format) {
  std::unique_ptr<char, MallocFree> text(qv_file_describe(file, format));
  return text ? std::string(text.get()) : std::string();
}

// JSON string, valid UTF-8 whatever the bytes were.
std::string json_string(const std::string &s) {
  char *valid = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = "\"";
  for (const char *p = valid; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  g_free(valid);
  return out + "\"";
}

} // namespace

bool revision1_summary(const qv_file *file, std::string *text,
                       std::vector<std::string> *warnings, std::string *why) {
  int status = 0;
  char *said = nullptr;
  std::unique_ptr<char, MallocFree> summary(qv_file_summary(file, &said, &status));
  if (summary == nullptr) {
    fits_clear_errmsg();
    const qv_error *e = qv_last_error();
    char reason[FLEN_STATUS];
    fits_get_errstatus(status, reason);
    *why = status == BAD_HDU_NUM ? std::string("not an OIFITS file (no OI_TARGET table)")
                                 : std::string("damaged FITS file: ") + reason +
                                       (e ? std::string(" (") + e->message + ")" : "");
    return false;
  }
  std::unique_ptr<char, MallocFree> lines(said);
  for (const char *p = said; *p;) {
    const char *end = std::strchr(p, '\n');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n) warnings->emplace_back(p, n);
    p += n + (end != nullptr);
  }
  *text = summary.get();
  return true;
}

std::string model_summary(const qv_file *file) { return described(file, QV_DESCRIBE_TEXT); }

std::string model_summary_json(const qv_file *file, const std::string &name,
                               const std::string &revision1) {
  // The library's object, with the file's name and its records' summary first.
  std::string facts = described(file, QV_DESCRIBE_JSON);
  return "{\"file\": " + json_string(name) + ", \"revision1_summary\": " +
         json_string(revision1) + ", " + facts.substr(1);
}

} // namespace cli
