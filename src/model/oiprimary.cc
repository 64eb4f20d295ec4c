// What a file says of the primary keywords that revision 2 requires, for
// merging and for the conversion to revision 2.
#include "oiprimary.hh"

#include <fitsio.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "oischema.hh"

using namespace quorvel;

namespace quorvel::primary {

// Each keyword's value comes from value(), which asks get_string() for the text in HDU 0 and, for
// four of the keywords, falls back on a scan of the tables. There earliest_mjd() feeds iso_date(),
// while names gather in a set, so that repeats count once, and one_or_multi() reduces the set. No
// result is kept between calls, so each fallback walks the file again.
const char *const kKeywords[] = {"ORIGIN",   "DATE-OBS", "TELESCOP", "INSTRUME",
                                 "OBSERVER", "OBJECT",   "INSMODE",  "REFERENC",
                                 "PROG_ID",  "PROCSOFT", "OBSTECH",  nullptr};

bool get_string(const qv_header *header, const char *keyword, std::string *value) {
  int st = 0;
  // Whole: a long OBJECT goes on in CONTINUE cards.
  char *text = qv_header_get_long_string(header, keyword, &st);
  *value = st == 0 ? text : "";
  free(text);
  return st == 0;
}

std::string iso_date(double mjd) {
  if (!std::isfinite(mjd) || mjd < -678000.0 || mjd > 3e6) return "";
  // Floor, unlike a cast, keeps the day fraction from going negative before MJD 0: -0.25 becomes
  // day -1 and 0.75, which is 18:00:00.
  double day = std::floor(mjd);
  long long secs = static_cast<long long>((mjd - day) * 86400.0);
  // A tiny negative MJD such as -1e-20 floors to -1 and the difference rounds to 1.0, hence 86400
  // seconds; the cap avoids printing 24:00:00.
  if (secs > 86399) secs = 86399;
  // Civil date of a day count (days from 1970-01-01; MJD 40587 is that day).
  long long z = static_cast<long long>(day) - 40587 + 719468;
  // Years run from 1 March here, which puts the leap day last, and 400 of them make an era of
  // 146097 days. MJD 40587 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1 and m
  // 1: a January still counted in 1969, which the step for m <= 2 moves to 1970.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", y, m, d,
                secs / 3600, secs / 60 % 60, secs % 60);
  return text;
}

std::string now() {
  std::time_t t = std::time(nullptr);
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

namespace {

std::string trimmed_name(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One name, or MULTI for several, or "" for none.
std::string one_or_multi(const std::set<std::string> &names) {
  if (names.empty()) return "";
  return names.size() == 1 ? *names.begin() : "MULTI";
}

double earliest_mjd(const qv_file *file) {
  double first = NAN;
  for (int i = 1; i < qv_file_nhdu(file); i++) {
    const qv_hdu *hdu = qv_file_hdu(file, i);
    int kind = qv_hdu_kind(hdu);
    const char *col = kind == QV_OI_INSPOL ? "MJD_OBS" : "MJD";
    if (!qv_kind_is_data(kind) && kind != QV_OI_INSPOL) continue;
    const qv_column *c = qv_hdu_find_column(hdu, col);
    if (c == nullptr) continue;
    int st = 0;
    double *v = qv_column_to_double(c, &st);
    if (v == nullptr) {
      continue;
    }
    long long n = qv_hdu_nrows(hdu) * qv_column_row_elems(c);
    // While first is NAN the comparison with it is false, so its negation lets the first finite
    // value in; after that only smaller ones replace it.
    for (long long k = 0; k < n; k++)
      if (std::isfinite(v[k]) && !(v[k] >= first)) first = v[k];
    free(v);
  }
  // With no finite date found this is still NAN, which iso_date() turns into an empty string.
  return first;
}

// The names that the data tables give by a keyword; the tables of the
// kind's own names where no data table gives one.
std::set<std::string> named(const qv_file *file, const char *keyword, int kind) {
  std::set<std::string> names;
  for (int i = 1; i < qv_file_nhdu(file); i++) {
    const qv_hdu *hdu = qv_file_hdu(file, i);
    std::string v;
    if (qv_kind_is_data(qv_hdu_kind(hdu)) &&
        get_string(qv_hdu_header_const(hdu), keyword, &v) && !v.empty())
      names.insert(v);
  }
  // A wavelength or array table that no data table refers to thus cannot turn a single name into
  // MULTI.
  if (names.empty())
    for (int i = 0; i < qv_file_count(file, kind); i++) {
      std::string v;
      if (get_string(qv_hdu_header_const(qv_file_table(file, kind, i)), keyword, &v) &&
          !v.empty())
        names.insert(v);
    }
  return names;
}

} // namespace

std::set<std::string> keywords(const qv_header *header) {
  std::set<std::string> names;
  for (int i = 0; i < qv_header_ncards(header); i++) {
    // A card's first eight characters hold the keyword, padded with blanks that trimmed_name()
    // strips so that a lookup of "OBJECT" matches.
    std::string k(qv_header_card(header, i), 8);
    names.insert(trimmed_name(k));
  }
  return names;
}

std::string value(const qv_file *file, const char *keyword, const std::set<std::string> *present) {
  std::string v;
  if ((present == nullptr || present->count(keyword)) &&
      get_string(qv_hdu_header_const(qv_file_hdu(file, 0)), keyword, &v) && !v.empty())
    return v;
  if (strcmp(keyword, "DATE-OBS") == 0) return iso_date(earliest_mjd(file));
  if (strcmp(keyword, "INSTRUME") == 0)
    return one_or_multi(named(file, "INSNAME", QV_OI_WAVELENGTH));
  if (strcmp(keyword, "TELESCOP") == 0)
    return one_or_multi(named(file, "ARRNAME", QV_OI_ARRAY));
  if (strcmp(keyword, "OBJECT") == 0) {
    std::set<std::string> names;
    for (int t = 0; t < qv_file_count(file, QV_OI_TARGET); t++) {
      const qv_hdu *hdu = qv_file_table(file, QV_OI_TARGET, t);
      const qv_column *c = qv_hdu_find_column(hdu, "TARGET");
      for (long long r = 0; c != nullptr && r < qv_hdu_nrows(hdu); r++) {
        int st = 0;
        char *s = qv_column_string(c, r, &st);
        if (s != nullptr) names.insert(s);
        free(s);
      }
    }
    return one_or_multi(names);
  }
  // The other keywords, OBSERVER or PROG_ID for example, have no fallback in the tables.
  return "";
}

} // namespace quorvel::primary
