/*
 * Wraps the model library's C string results as std::string for the command-line tools. Each
 * returned buffer goes into a unique_ptr that releases it with free, so early returns do not leak.
 * The revision-1 path also turns a failure into a one-line reason and splits the warnings, while
 * both model summaries share one helper and differ in format and arguments.
 */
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

std::string described(const qv_file *file, int format, const char *name = nullptr,
                      const char *records = nullptr) {
  std::unique_ptr<char, MallocFree> text(qv_file_describe(file, format, name, records));
  // A null result becomes an empty string, so callers cannot tell a failed description from an
  // empty one.
  return text ? std::string(text.get()) : std::string();
}

} // namespace

bool revision1_summary(const qv_file *file, std::string *text,
                       std::vector<std::string> *warnings, std::string *why) {
  int status = 0;
  char *said = nullptr;
  std::unique_ptr<char, MallocFree> summary(qv_file_summary(file, &said, &status));
  if (summary == nullptr) {
    const qv_error *e = qv_last_error();
    char reason[FLEN_STATUS];
    // The status picks the message: BAD_HDU_NUM is reported as a missing OI_TARGET, and other
    // codes as damage, with the library's own detail added when there is one.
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
    // Steps over the newline if there was one, else stops on the terminator. For "ab\n\nc" the
    // steps are 3, 1 and 1, giving "ab" and "c"; the blank line is dropped.
    p += n + (end != nullptr);
  }
  *text = summary.get();
  return true;
}

std::string model_summary(const qv_file *file) { return described(file, QV_DESCRIBE_TEXT); }

std::string model_summary_json(const qv_file *file, const std::string &name,
                               const std::string &revision1) {
  return described(file, QV_DESCRIBE_JSON, name.c_str(), revision1.c_str());
}

} // namespace cli
