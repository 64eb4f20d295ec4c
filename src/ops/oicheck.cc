// The checker: a file of the complete model against the OIFITS standard of
// its revision. The tables' keywords and columns come from the schema
// (oischema.hh); what the schema cannot say (references between tables,
// values, dates, the rules of OI_CORR and OI_INSPOL) is code below. Only the
// model's public functions are used, so a table that lacks the columns a
// rule looks at, or holds them with other types, is checked as far as it
// can be and never read beyond what it holds.
#include "error.hh"
#include "oicheck.h"

#include <fitsio.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "oischema.hh"

namespace {

using namespace quorvel::schema;

struct RuleInfo {
  const char *name;
  int severity;
  const char *description;
};

constexpr int E = QV_CHECK_ERROR, W = QV_CHECK_WARNING, Info = QV_CHECK_INFO;

// The man page lists these; a test holds the two together.
const RuleInfo rules[] = {
    {"FILE_LOAD", E, "the file cannot be read as FITS (missing, not FITS, damaged)"},
    {"TABLE_MISSING", E,
     "no OI_TARGET, no OI_WAVELENGTH, no data table (OI_VIS, OI_VIS2, OI_T3, OI_FLUX), or "
     "in revision 2 no OI_ARRAY"},
    {"TABLE_REPEATED", E, "a second OI_TARGET table"},
    {"TABLE_LAYOUT", E,
     "an OIFITS table that is not a binary table of fixed-width columns (its content is not "
     "checked)"},
    {"REV2_TABLE_IN_REV1", E, "OI_FLUX, OI_CORR or OI_INSPOL in a revision-1 file"},
    {"UNKNOWN_TABLE", W, "an extension named OI_... that the standard does not define"},
    {"UNKNOWN_COLUMN", W,
     "a column that the standard does not define for its table (NS_ names included)"},
    {"REV2_COLUMN_IN_REV1", W, "a column of revision 2 in a table of a revision-1 file"},
    {"REV2_KEYWORD_IN_REV1", W,
     "a keyword of revision 2 (AMPTYP, CORRNAME, ...) in a table of a revision-1 file"},
    {"PRIMARY_KEYWORD_MISSING", E,
     "revision 2: a mandatory keyword of the primary header missing (INSMODE: warning)"},
    {"PRIMARY_NOT_MULTI", W,
     "revision 2: OBJECT not MULTI with several targets, TELESCOP not MULTI with several "
     "arrays"},
    {"KEYWORD_MISSING", E,
     "a mandatory keyword of a table missing, for the file's revision (ARRNAME in revision-2 "
     "data tables, CALSTAT in OI_FLUX, ...)"},
    {"KEYWORD_TYPE", E,
     "a keyword of the wrong type (OI_REVN as a string, NDATA as a real, ARRAYX as a string)"},
    {"KEYWORD_VALUE", E,
     "an enumerated keyword outside its values (FRAME, SKY only in revision 2; CALSTAT; "
     "AMPTYP and PHITYP in lower case; ORIENT; FOVTYPE), or a primary NAXIS or CONTENT "
     "that revision 2 does not allow"},
    {"OI_REVN_VALUE", E, "OI_REVN not the value that the file's revision gives the table"},
    {"NAME_BLANK", E, "a blank ARRNAME, INSNAME or CORRNAME"},
    {"NAME_UNKNOWN", E,
     "an ARRNAME, INSNAME or CORRNAME that names no OI_ARRAY, OI_WAVELENGTH or OI_CORR"},
    {"NAME_REPEATED", E, "two OI_ARRAY, OI_WAVELENGTH or OI_CORR tables of one name"},
    {"CORRINDX_NO_CORRNAME", E, "a CORRINDX column in a table without CORRNAME"},
    {"COLUMN_MISSING", E,
     "a mandatory column missing under its standard name (FLUX for FLUXDATA included)"},
    {"COLUMN_TYPE", E, "a column of another type than the standard's (TARGET_ID not I, ...)"},
    {"COLUMN_REPEAT", E,
     "a repeat other than the standard's: the channel count, NWAVE x NWAVE for VISREFMAP, 2 "
     "or 3 for STA_INDEX, 3 for STAXYZ"},
    {"STRING_WIDTH", W, "a string column of another width than the standard's (TARGET 32A)"},
    {"UNIT_WRONG", E, "a unit other than the standard's (VISPHI in rad)"},
    {"UNIT_REQUIRED", E,
     "RVIS, IVIS, FLUXDATA, FLUXERR or correlated-flux VISAMP without a unit"},
    {"UNIT_MISSING", W, "no unit where the standard fixes one (UCOORD without m)"},
    {"TARGET_ID_UNKNOWN", E, "a TARGET_ID that OI_TARGET lacks"},
    {"STA_INDEX_UNKNOWN", E, "a STA_INDEX that the named OI_ARRAY lacks"},
    {"STA_INDEX_REPEATED", E, "one station twice in a row's STA_INDEX"},
    {"TARGET_ID_INVALID", E, "an OI_TARGET TARGET_ID below 1"},
    {"TARGET_ID_REPEATED", E, "an OI_TARGET TARGET_ID on two rows"},
    {"TARGET_NAME_BLANK", E, "a blank TARGET"},
    {"TARGET_NAME_REPEATED", E, "one TARGET on two rows"},
    {"COLUMN_VALUE", E,
     "VELTYP, VELDEF, CATEGORY or FOVTYPE outside its values (VELTYP UNKNOWN: warning)"},
    {"TARGET_POSITION_ZERO", W, "RAEP0 and DECEP0 both 0"},
    {"STATION_INDEX_INVALID", E, "an OI_ARRAY STA_INDEX below 1"},
    {"STATION_INDEX_REPEATED", E, "an OI_ARRAY STA_INDEX on two rows"},
    {"STATION_NAME_REPEATED", E, "one STA_NAME on two rows"},
    {"STATION_NAME_BLANK", E, "a blank STA_NAME or TEL_NAME"},
    {"DIAMETER_NOT_POSITIVE", W, "a DIAMETER of zero or less"},
    {"ARRAY_CENTER", W,
     "a GEOCENTRIC array centre (ARRAYX, ARRAYY, ARRAYZ) more than 10 km below or 15 km "
     "above the Earth's surface (6357 to 6378 km from its centre), 0,0,0 included"},
    {"EFF_WAVE_RANGE", E, "an EFF_WAVE outside 0.1 to 20 micrometres"},
    {"EFF_BAND_NOT_POSITIVE", E, "an EFF_BAND of zero or less"},
    {"NEGATIVE_ERROR", W, "a negative error (..ERR) on an unflagged point"},
    {"DATE_FORMAT", W,
     "a DATE-OBS not YYYY-MM-DD[Thh:mm:ss] (blank included), or a primary DATE not "
     "YYYY-MM-DDThh:mm:ss"},
    {"DATE_RANGE", W, "a DATE-OBS or MJD outside the years 1933 to 2150"},
    {"DATE_MJD_MISMATCH", W, "a table's DATE-OBS more than a day from the date of its first MJD"},
    {"TIME_NONZERO", W, "revision 2: TIME not zero"},
    {"CORRINDX_RANGE", E, "a CORRINDX below 1, or beyond NDATA with its channels"},
    {"CORRINDX_OVERLAP", E, "CORRINDX ranges that overlap in one OI_CORR"},
    {"CORR_INDEX", E, "an OI_CORR element with IINDX >= JINDX, or an index below 1 or beyond NDATA"},
    {"INSPOL_MJD_ORDER", E, "an OI_INSPOL row whose MJD_OBS is after its MJD_END"},
    {"INSPOL_INSNAME_REPEATED", E, "one INSNAME in two OI_INSPOL tables"},
    {"EMPTY_TABLE", Info, "an OIFITS table without rows"},
    {"READ_NOTE", W,
     "what the reader noted that no other rule says: bytes of a logical column that are not "
     "FITS logicals (read as false), a TDIM, TSCAL, TZERO or TNULL it ignored, bytes after "
     "the last HDU"},
};

struct Finding {
  int severity;
  const char *rule;
  int hdu;
  std::string extname, item;
  std::vector<long long> rows;
  long channel = 0;
  long long count = 0;
  std::string message;
};

// Where a repeated finding occurs: how often, its first rows (from 1) and
// the channel of its first occurrence.
struct Tally {
  long long count = 0;
  std::vector<long long> rows;
  long channel = 0;
  void hit(long long row, long channel0 = -1) {
    if (count == 0 && channel0 >= 0) channel = channel0 + 1;
    count++;
    if (rows.size() < QV_CHECK_MAX_ROWS && (rows.empty() || rows.back() != row + 1))
      rows.push_back(row + 1);
  }
};

template <typename... Args>
std::string format(const char *fmt, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// The cells of a numeric column as doubles, scaling applied; not `ok` for
// strings and bits.
struct Num {
  const void *data = nullptr;
  char type = 0;
  double scale = 1, zero = 0;
  long per = 0; // elements per row
  long long n = 0;
  bool ok = false;
  explicit Num(const qv_column *c, long long nrows) {
    if (c == nullptr) return;
    type = qv_column_type(c);
    if (type == 'A' || type == 'X') return;
    data = qv_column_data_const(c);
    scale = qv_column_scale(c);
    zero = qv_column_zero(c);
    per = qv_column_row_elems(c);
    n = nrows * per;
    ok = data != nullptr || n == 0;
  }
  bool plain_double() const { return ok && type == 'D' && scale == 1 && zero == 0; }
  double raw(long long i) const {
    switch (type) {
    case 'L':
    case 'B': return static_cast<const unsigned char *>(data)[i];
    case 'I': return static_cast<const int16_t *>(data)[i];
    case 'J': return static_cast<const int32_t *>(data)[i];
    case 'K': return static_cast<double>(static_cast<const int64_t *>(data)[i]);
    case 'E': return static_cast<const float *>(data)[i];
    case 'D': return static_cast<const double *>(data)[i];
    case 'C': return static_cast<const float *>(data)[2 * i];
    case 'M': return static_cast<const double *>(data)[2 * i];
    default: return 0;
    }
  }
  double at(long long i) const {
    double v = raw(i);
    return (type == 'L') ? v : v * scale + zero;
  }
};

// A string cell, cut at its first NUL, trailing blanks removed.
std::string cell_string(const qv_column *c, long long row) {
  long w = qv_column_repeat(c);
  const char *p = static_cast<const char *>(qv_column_data_const(c)) + row * w;
  long len = 0;
  while (len < w && p[len] != '\0') len++;
  while (len > 0 && p[len - 1] == ' ') len--;
  return std::string(p, static_cast<size_t>(len));
}

bool is_string_column(const qv_column *c) { return c != nullptr && qv_column_type(c) == 'A'; }

// A set of integers, dense where their range is small.
class IdSet {
 public:
  void build(const std::vector<long long> &ids) {
    if (ids.empty()) return;
    lo_ = *std::min_element(ids.begin(), ids.end());
    hi_ = *std::max_element(ids.begin(), ids.end());
    // Ids come from the file and may span the type: hi_ - lo_ cannot
    // overflow within these bounds.
    if (lo_ >= LLONG_MIN / 2 && hi_ <= LLONG_MAX / 2 && hi_ - lo_ < (1 << 20)) {
      dense_.assign(static_cast<size_t>(hi_ - lo_ + 1), 0);
      for (long long v : ids) dense_[static_cast<size_t>(v - lo_)] = 1;
    } else {
      sparse_.insert(ids.begin(), ids.end());
    }
  }
  bool has(long long v) const {
    if (!dense_.empty()) return v >= lo_ && v <= hi_ && dense_[static_cast<size_t>(v - lo_)];
    return sparse_.count(v) != 0;
  }

 private:
  long long lo_ = 0, hi_ = -1;
  std::vector<char> dense_;
  std::unordered_set<long long> sparse_;
};

// ---- Dates --------------------------------------------------------------

long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// MJD of a civil date at 0h.
double mjd_of(int y, int m, int d) {
  return static_cast<double>(days_from_civil(y, m, d) - days_from_civil(1858, 11, 17));
}
const double mjdFirst = mjd_of(1933, 1, 1), mjdEnd = mjd_of(2151, 1, 1);

bool digits(const std::string &s, size_t at, size_t n) {
  if (s.size() < at + n) return false;
  for (size_t i = at; i < at + n; i++)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "YYYY-MM-DD" at the start of s: its parts, or false.
bool parse_date(const std::string &s, int *y, int *m, int *d) {
  if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2))
    return false;
  *y = std::atoi(s.substr(0, 4).c_str());
  *m = std::atoi(s.substr(5, 2).c_str());
  *d = std::atoi(s.substr(8, 2).c_str());
  return *m >= 1 && *m <= 12 && *d >= 1 && *d <= 31;
}

// "Thh:mm:ss" (fraction allowed) at `at`.
bool parse_time(const std::string &s, size_t at) {
  if (s.size() < at + 9 || s[at] != 'T' || !digits(s, at + 1, 2) || s[at + 3] != ':' ||
      !digits(s, at + 4, 2) || s[at + 6] != ':' || !digits(s, at + 7, 2))
    return false;
  if (std::atoi(s.substr(at + 1, 2).c_str()) > 23 || std::atoi(s.substr(at + 4, 2).c_str()) > 59 ||
      std::atoi(s.substr(at + 7, 2).c_str()) > 60)
    return false;
  size_t i = at + 9;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  return digits(s, i + 1, s.size() - i - 1) && s.size() > i + 1;
}

// ---- Keywords -------------------------------------------------------------

// The type of a keyword's value as the card writes it: 'A' string, 'L'
// logical, 'I' integer, 'D' real, 'C' complex, 'U' no value, '?' none of
// these; 0 when the keyword is absent.
char value_type(const qv_header *h, const char *key) {
  int i = qv_header_find(h, key);
  if (i < 0) return 0;
  const char *card = qv_header_card(h, i);
  if (card == nullptr || std::strlen(card) < 10 || card[8] != '=' || card[9] != ' ') return 'U';
  const char *v = card + 10;
  while (*v == ' ') v++;
  if (*v == '\0' || *v == '/') return 'U';
  if (*v == '\'') return 'A';
  if (*v == '(') return 'C';
  size_t len = std::strcspn(v, " /");
  if (len == 1 && (*v == 'T' || *v == 'F')) return 'L';
  std::string tok(v, len);
  size_t at = (tok[0] == '+' || tok[0] == '-') ? 1 : 0;
  if (at < tok.size() && tok.find_first_not_of("0123456789", at) == std::string::npos) return 'I';
  char *end = nullptr;
  for (char &c : tok)
    if (c == 'D' || c == 'd') c = 'E';
  std::strtod(tok.c_str(), &end);
  return (end != nullptr && *end == '\0') ? 'D' : '?';
}

const char *type_words(char t) {
  switch (t) {
  case 'A': return "a string";
  case 'L': return "a logical";
  case 'I': return "an integer";
  case 'D': return "a real";
  case 'C': return "a complex";
  case 'U': return "no value";
  default: return "an unreadable value";
  }
}

bool type_fits(char want, char got) { return want == got || (want == 'D' && got == 'I'); }

std::string get_string(const qv_header *h, const char *key) {
  char value[FLEN_VALUE] = "";
  int st = 0;
  if (qv_header_get_string(h, key, value, &st) != 0) return "";
  return value;
}

const char *column_type_words(char t) {
  switch (t) {
  case 'A': return "characters";
  case 'L': return "logical";
  case 'X': return "bits";
  case 'B': return "bytes";
  case 'I': return "16-bit integer";
  case 'J': return "32-bit integer";
  case 'K': return "64-bit integer";
  case 'E': return "single precision";
  case 'D': return "double precision";
  case 'C': return "single complex";
  case 'M': return "double complex";
  default: return "unknown";
  }
}

std::string join_values(const char *const *values) {
  std::string s;
  for (int i = 0; values[i] != nullptr; i++) s += (i ? ", " : "") + std::string(values[i]);
  return s;
}

bool in_values(const char *const *values, const std::string &v) {
  for (int i = 0; values[i] != nullptr; i++)
    if (v == values[i]) return true;
  return false;
}

// ---- The checker ------------------------------------------------------------

struct CorrRange {
  long long lo, hi;
  int hdu;
  std::string item;
  long long row;
};

class Checker {
 public:
  Checker(const qv_file *file, int revision) : file_(file), rev_(revision) {}
  std::vector<Finding> run();

 private:
  const qv_file *file_;
  int rev_;
  std::vector<Finding> out_;
  IdSet targetIds_;
  bool haveTargets_ = false;
  std::map<const qv_hdu *, IdSet> stations_;
  std::map<const qv_hdu *, std::vector<CorrRange>> corrRanges_;
  std::map<std::string, int> inspolNames_;

  std::string label(int hdu) const {
    if (hdu < 0) return "";
    if (hdu == 0) return "primary header: ";
    std::string name = qv_hdu_extname(qv_file_hdu(file_, hdu));
    return (name.empty() ? std::string("HDU") : name) + " #" + std::to_string(hdu) + ": ";
  }
  Finding &add(int severity, const char *rule, int hdu, const std::string &item,
               const std::string &message) {
    Finding f;
    f.severity = severity;
    f.rule = rule;
    f.hdu = hdu;
    f.extname = hdu > 0 ? qv_hdu_extname(qv_file_hdu(file_, hdu)) : "";
    f.item = item;
    f.message = label(hdu) + message;
    out_.push_back(std::move(f));
    return out_.back();
  }
  void add(int severity, const char *rule, int hdu, const std::string &item,
           const std::string &message, const Tally &t) {
    if (t.count == 0) return;
    Finding &f = add(severity, rule, hdu, item, message);
    f.rows = t.rows;
    f.channel = t.channel;
    f.count = t.count;
  }

  void structure();
  void primary();
  void one_table(int index);
  void keywords(int index, const qv_hdu *hdu, const Table &t, int trev);
  void columns(int index, const qv_hdu *hdu, const Table &t, int trev);
  void names(int index, const qv_hdu *hdu);
  void enumerated(int index, const qv_hdu *hdu, const qv_column *col, const char *const *values);
  void unique_ids(int index, const qv_hdu *hdu, const char *name, const char *invalidRule,
                  const char *repeatedRule);
  void unique_names(int index, const qv_hdu *hdu, const char *name, const char *blankRule,
                    const char *repeatedRule);
  void target_table(int index, const qv_hdu *hdu);
  void array_table(int index, const qv_hdu *hdu);
  void wavelength_table(int index, const qv_hdu *hdu);
  void data_table(int index, const qv_hdu *hdu, int trev);
  void corr_table(int index, const qv_hdu *hdu);
  void inspol_table(int index, const qv_hdu *hdu);
  void references(int index, const qv_hdu *hdu, const char *stationKey);
  void date_obs(int index, const qv_hdu *hdu, double firstMjd);
  void corr_overlaps();
  void names_repeated();
  void multi();
  void read_notes();

  long table_nwave(const qv_hdu *hdu, std::string *source) const {
    const qv_hdu *wl = qv_hdu_wavelength(file_, hdu);
    if (wl != nullptr) {
      *source = "OI_WAVELENGTH " + quoted(get_string(qv_hdu_header_const(wl), "INSNAME"));
      return static_cast<long>(qv_hdu_nrows(wl));
    }
    *source = "its first per-channel column";
    return qv_hdu_nwave(file_, hdu);
  }
};

std::vector<Finding> Checker::run() {
  // Targets and stations first: the data tables refer to them.
  int ntarget = qv_file_count(file_, QV_OI_TARGET);
  if (ntarget > 0) {
    const qv_hdu *t = qv_file_table(file_, QV_OI_TARGET, 0);
    Num ids(qv_hdu_find_column(t, "TARGET_ID"), qv_hdu_nrows(t));
    if (ids.ok && ids.per == 1) {
      std::vector<long long> v;
      for (long long r = 0; r < ids.n; r++) v.push_back(std::llround(ids.at(r)));
      targetIds_.build(v);
      haveTargets_ = true;
    }
  }
  for (int i = 0; i < qv_file_count(file_, QV_OI_ARRAY); i++) {
    const qv_hdu *a = qv_file_table(file_, QV_OI_ARRAY, i);
    Num ids(qv_hdu_find_column(a, "STA_INDEX"), qv_hdu_nrows(a));
    if (!ids.ok || ids.per != 1) continue;
    std::vector<long long> v;
    for (long long r = 0; r < ids.n; r++) v.push_back(std::llround(ids.at(r)));
    stations_[a].build(v);
  }

  structure();
  if (rev_ == 2) primary();
  for (int i = 1; i < qv_file_nhdu(file_); i++) one_table(i);
  names_repeated();
  corr_overlaps();
  if (rev_ == 2) multi();
  read_notes();
  std::stable_sort(out_.begin(), out_.end(),
                   [](const Finding &a, const Finding &b) { return a.hdu < b.hdu; });
  return std::move(out_);
}

void Checker::structure() {
  int counts[QV_NKINDS] = {0};
  int firstTarget = 0;
  for (int i = 1; i < qv_file_nhdu(file_); i++) {
    const qv_hdu *hdu = qv_file_hdu(file_, i);
    std::string name = qv_hdu_extname(hdu);
    int kind = qv_kind_of(name.c_str());
    if (kind == QV_OTHER) {
      if (name.compare(0, 3, "OI_") == 0)
        add(W, "UNKNOWN_TABLE", i, "", "the standard defines no table " + name);
      continue;
    }
    counts[kind]++;
    if (kind == QV_OI_TARGET) {
      if (firstTarget == 0)
        firstTarget = i;
      else
        add(E, "TABLE_REPEATED", i, "",
            format("a second OI_TARGET table (the first is #%d)", firstTarget));
    }
    if (qv_hdu_kind(hdu) == QV_OTHER)
      add(E, "TABLE_LAYOUT", i, "",
          "not a binary table of fixed-width columns (variable-length arrays or an ASCII "
          "table); its content is not checked");
    const Table *t = quorvel::schema::table(kind);
    if (rev_ == 1 && !(t->defined & Rev1))
      add(E, "REV2_TABLE_IN_REV1", i, "", name + " is a table of revision 2, in a revision-1 file");
  }
  if (counts[QV_OI_TARGET] == 0) add(E, "TABLE_MISSING", -1, "OI_TARGET", "no OI_TARGET table");
  if (counts[QV_OI_WAVELENGTH] == 0)
    add(E, "TABLE_MISSING", -1, "OI_WAVELENGTH", "no OI_WAVELENGTH table");
  if (counts[QV_OI_VIS] + counts[QV_OI_VIS2] + counts[QV_OI_T3] + counts[QV_OI_FLUX] == 0)
    add(E, "TABLE_MISSING", -1, "", "no data table (OI_VIS, OI_VIS2, OI_T3 or OI_FLUX)");
  if (rev_ == 2 && counts[QV_OI_ARRAY] == 0)
    add(E, "TABLE_MISSING", -1, "OI_ARRAY", "no OI_ARRAY table, which revision 2 requires");
}

void Checker::primary() {
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(file_, 0));
  int n = 0;
  const Keyword *keys = primary_keywords(&n);
  for (int i = 0; i < n; i++) {
    const Keyword &k = keys[i];
    char got = value_type(h, k.name);
    if (got == 0) {
      if (k.required & Rev2) {
        bool insmode = std::strcmp(k.name, "INSMODE") == 0;
        add(insmode ? W : E, "PRIMARY_KEYWORD_MISSING", 0, k.name,
            std::string("mandatory keyword ") + k.name + " is missing");
      }
      continue;
    }
    if (!type_fits(k.type, got))
      add(E, "KEYWORD_TYPE", 0, k.name,
          std::string(k.name) + " should be " + type_words(k.type) + ", not " + type_words(got));
  }
  long long naxis = 0;
  int st = 0;
  if (value_type(h, "NAXIS") == 'I' && qv_header_get_long(h, "NAXIS", &naxis, &st) == 0 &&
      naxis != 0)
    add(E, "KEYWORD_VALUE", 0, "NAXIS",
        format("NAXIS = %lld: revision 2 has no data in the primary HDU (NAXIS = 0)", naxis));
  if (value_type(h, "CONTENT") == 'A') {
    std::string content = get_string(h, "CONTENT");
    if (content != "OIFITS2")
      add(E, "KEYWORD_VALUE", 0, "CONTENT",
          "CONTENT " + quoted(content) + " is not 'OIFITS2', which revision 2 requires");
  }
  if (value_type(h, "DATE") == 'A') {
    std::string date = get_string(h, "DATE");
    int y, m, d;
    if (!parse_date(date, &y, &m, &d) || !parse_time(date, 10))
      add(W, "DATE_FORMAT", 0, "DATE", "DATE " + quoted(date) + " is not YYYY-MM-DDThh:mm:ss");
  }
  if (value_type(h, "DATE-OBS") == 'A') date_obs(0, qv_file_hdu(file_, 0), NAN);
}

void Checker::one_table(int index) {
  const qv_hdu *hdu = qv_file_hdu(file_, index);
  int kind = qv_hdu_kind(hdu);
  const Table *t = quorvel::schema::table(kind);
  if (t == nullptr) return;
  // A table of revision 2 in a revision-1 file is checked as revision 2 has it.
  int trev = (t->defined & (rev_ == 1 ? Rev1 : Rev2)) ? rev_ : 2;
  keywords(index, hdu, *t, trev);
  columns(index, hdu, *t, trev);
  if (qv_hdu_nrows(hdu) == 0) add(Info, "EMPTY_TABLE", index, "", "the table has no rows");
  names(index, hdu);
  switch (kind) {
  case QV_OI_TARGET: target_table(index, hdu); break;
  case QV_OI_ARRAY: array_table(index, hdu); break;
  case QV_OI_WAVELENGTH: wavelength_table(index, hdu); break;
  case QV_OI_CORR: corr_table(index, hdu); break;
  case QV_OI_INSPOL: inspol_table(index, hdu); break;
  default:
    if (qv_kind_is_data(kind)) data_table(index, hdu, trev);
  }
}

void Checker::keywords(int index, const qv_hdu *hdu, const Table &t, int trev) {
  const qv_header *h = qv_hdu_header_const(hdu);
  unsigned bit = trev == 1 ? Rev1 : Rev2;
  for (int i = 0; i < t.nkeys; i++) {
    const Keyword &k = t.keys[i];
    char got = value_type(h, k.name);
    if (!(k.defined & bit)) {
      if (got != 0)
        add(W, "REV2_KEYWORD_IN_REV1", index, k.name,
            std::string(k.name) + " is a keyword of revision 2, in a revision-1 file");
      continue;
    }
    if (got == 0) {
      if (k.required & bit)
        add(E, "KEYWORD_MISSING", index, k.name,
            std::string("mandatory keyword ") + k.name + " is missing");
      continue;
    }
    if (!type_fits(k.type, got)) {
      add(E, "KEYWORD_TYPE", index, k.name,
          std::string(k.name) + " should be " + type_words(k.type) + ", not " + type_words(got));
      continue;
    }
    if (k.values != nullptr) {
      std::string v = get_string(h, k.name);
      bool sky1 = trev == 1 && std::strcmp(k.name, "FRAME") == 0 && v == "SKY";
      if (sky1)
        add(E, "KEYWORD_VALUE", index, k.name, "FRAME 'SKY' is a frame of revision 2 only");
      else if (!in_values(k.values, v))
        add(E, "KEYWORD_VALUE", index, k.name,
            std::string(k.name) + " " + quoted(v) + " is none of " + join_values(k.values));
    }
  }
  long long revn = 0;
  int st = 0;
  if (value_type(h, "OI_REVN") == 'I' && qv_header_get_long(h, "OI_REVN", &revn, &st) == 0 &&
      revn != t.revn[rev_])
    add(E, "OI_REVN_VALUE", index, "OI_REVN",
        format("OI_REVN = %lld, but a revision-%d file gives %s OI_REVN = %d", revn, rev_,
               t.extname, t.revn[rev_]));
}

void Checker::columns(int index, const qv_hdu *hdu, const Table &t, int trev) {
  unsigned bit = trev == 1 ? Rev1 : Rev2;
  std::string source;
  long nwave = qv_kind_is_data(t.kind) ? table_nwave(hdu, &source) : 0;
  std::string amptyp = get_string(qv_hdu_header_const(hdu), "AMPTYP");
  std::vector<const qv_column *> matched;
  for (int i = 0; i < t.ncols; i++) {
    const Column &c = t.cols[i];
    const qv_column *col = qv_hdu_find_column(hdu, c.name);
    if (col == nullptr) {
      if ((c.defined & bit) && (c.required & bit))
        add(E, "COLUMN_MISSING", index, c.name,
            std::string("mandatory column ") + c.name + " is missing");
      continue;
    }
    matched.push_back(col);
    const char *name = qv_column_name(col);
    if (!(c.defined & bit)) {
      add(W, "REV2_COLUMN_IN_REV1", index, name,
          std::string(name) + " is a column of revision 2, in a revision-1 file");
      continue;
    }
    if (strcasecmp(name, c.name) != 0 && (c.required & bit))
      add(E, "COLUMN_MISSING", index, c.name,
          std::string("mandatory column ") + c.name + " is missing; its values are in column " +
              name + ", a name that readers accept but the standard does not give");
    char type = qv_column_type(col);
    if (type != c.type) {
      add(E, "COLUMN_TYPE", index, name,
          format("%s is %c (%s); the standard's type is %c (%s)", name, type,
                 column_type_words(type), c.type, column_type_words(c.type)));
      continue;
    }
    long repeat = qv_column_repeat(col);
    switch (c.repeat) {
    case Repeat::One:
      if (repeat != 1)
        add(E, "COLUMN_REPEAT", index, name,
            format("%s holds %ld values per row; the standard's is one", name, repeat));
      break;
    case Repeat::Fixed:
      if (c.type == 'A') {
        if (c.count != 0 && repeat != c.count)
          add(W, "STRING_WIDTH", index, name,
              format("%s is %ld characters wide; the standard's width is %d", name, repeat,
                     c.count));
      } else if (repeat != c.count) {
        add(E, "COLUMN_REPEAT", index, name,
            format("%s holds %ld values per row; the standard's is %d", name, repeat, c.count));
      }
      break;
    case Repeat::NWave:
      if (nwave > 0 && repeat != nwave)
        add(E, "COLUMN_REPEAT", index, name,
            format("%s holds %ld values per row, but the table has %ld channels (%s)", name,
                   repeat, nwave, source.c_str()));
      break;
    case Repeat::NWave2: {
      long dims[3] = {0, 0, 0};
      int nd = qv_column_dims(col, dims, 3);
      bool square = nd == 0 || (nd == 2 && dims[0] == nwave && dims[1] == nwave);
      if (nwave > 0 && (repeat != nwave * nwave || !square))
        add(E, "COLUMN_REPEAT", index, name,
            format("%s holds %ld values per row; with %ld channels the standard's is %ld, "
                   "TDIM (%ld,%ld)",
                   name, repeat, nwave, nwave * nwave, nwave, nwave));
      break;
    }
    }
    std::string unit = qv_column_unit(col);
    bool needUnit = c.unitRule == Unit::Required ||
                    (c.unitRule == Unit::Data && amptyp == "correlated flux");
    if (c.unitRule == Unit::Fixed) {
      if (unit.empty())
        add(W, "UNIT_MISSING", index, name,
            std::string(name) + " has no unit; the standard's is " + c.unit);
      else if (!unit_matches(c.unit, unit.c_str()))
        add(E, "UNIT_WRONG", index, name,
            std::string(name) + " is in " + quoted(unit) + "; the standard's unit is " + c.unit);
    } else if (needUnit && unit.empty()) {
      add(E, "UNIT_REQUIRED", index, name,
          std::string(name) + " has no unit (TUNIT), which the standard requires" +
              (c.unitRule == Unit::Data ? " for correlated fluxes" : ""));
    }
    if (c.values != nullptr) enumerated(index, hdu, col, c.values);
  }
  for (int i = 0; i < qv_hdu_ncols(hdu); i++) {
    const qv_column *col = qv_hdu_column(hdu, i);
    if (std::find(matched.begin(), matched.end(), col) != matched.end()) continue;
    const char *name = qv_column_name(col);
    bool ns = strncasecmp(name, "NS_", 3) == 0;
    add(W, "UNKNOWN_COLUMN", index, name,
        std::string("column ") + name + " is not a column of " + t.extname + " in revision " +
            std::to_string(trev) +
            (ns ? "" : " (non-standard columns are best named NS_...)"));
  }
}

// A string column of enumerated values: one finding per value outside them.
void Checker::enumerated(int index, const qv_hdu *hdu, const qv_column *col,
                         const char *const *values) {
  const char *name = qv_column_name(col);
  std::map<std::string, Tally> bad;
  for (long long r = 0; r < qv_hdu_nrows(hdu); r++) {
    std::string v = cell_string(col, r);
    if (!in_values(values, v)) bad[v].hit(r);
  }
  for (auto &kv : bad) {
    // Common in files, though not a value of the standard.
    bool unknown = strcasecmp(name, "VELTYP") == 0 && kv.first == "UNKNOWN";
    add(unknown ? W : E, "COLUMN_VALUE", index, name,
        std::string(name) + " " + quoted(kv.first) + " is none of " + join_values(values),
        kv.second);
  }
}

void Checker::names(int index, const qv_hdu *hdu) {
  const qv_header *h = qv_hdu_header_const(hdu);
  int kind = qv_hdu_kind(hdu);
  struct Ref {
    const char *key;
    int kind;
    const qv_hdu *(*find)(const qv_file *, const qv_hdu *);
  };
  static const Ref refs[] = {
      {"ARRNAME", QV_OI_ARRAY,
       [](const qv_file *f, const qv_hdu *t) -> const qv_hdu * { return qv_hdu_array(f, t); }},
      {"INSNAME", QV_OI_WAVELENGTH,
       [](const qv_file *f, const qv_hdu *t) -> const qv_hdu * { return qv_hdu_wavelength(f, t); }},
      {"CORRNAME", QV_OI_CORR,
       [](const qv_file *f, const qv_hdu *t) -> const qv_hdu * { return qv_hdu_corr(f, t); }},
  };
  for (const Ref &r : refs) {
    if (value_type(h, r.key) != 'A') continue;
    std::string name = get_string(h, r.key);
    if (name.empty()) {
      add(E, "NAME_BLANK", index, r.key, std::string(r.key) + " is blank");
      continue;
    }
    // A table's own name keyword names itself.
    if (kind == r.kind) continue;
    if (r.find(file_, hdu) == nullptr)
      add(E, "NAME_UNKNOWN", index, r.key,
          std::string(r.key) + " " + quoted(name) + " names no " + qv_kind_name(r.kind) +
              " table");
  }
  if (!qv_kind_is_data(kind)) return;
  bool corrname = !get_string(h, "CORRNAME").empty();
  for (int i = 0; i < qv_hdu_ncols(hdu); i++) {
    const char *name = qv_column_name(qv_hdu_column(hdu, i));
    if (strncasecmp(name, "CORRINDX_", 9) == 0 && !corrname)
      add(E, "CORRINDX_NO_CORRNAME", index, name,
          std::string("column ") + name + " but no CORRNAME names the correlations");
  }
}

void Checker::names_repeated() {
  static const int kinds[] = {QV_OI_ARRAY, QV_OI_WAVELENGTH, QV_OI_CORR};
  for (int kind : kinds) {
    const char *key = quorvel::schema::table(kind)->nameKey;
    std::map<std::string, int> seen;
    for (int i = 0; i < qv_file_count(file_, kind); i++) {
      const qv_hdu *t = qv_file_table(file_, kind, i);
      std::string name = get_string(qv_hdu_header_const(t), key);
      if (name.empty()) continue;
      int index = qv_file_hdu_index(file_, t);
      auto it = seen.find(name);
      if (it == seen.end())
        seen[name] = index;
      else
        add(E, "NAME_REPEATED", index, key,
            format("%s %s names %s #%d already", key, quoted(name).c_str(), qv_kind_name(kind),
                   it->second));
    }
  }
}

// An index column of OI_TARGET or OI_ARRAY: each row's value at least 1,
// and on no other row.
void Checker::unique_ids(int index, const qv_hdu *hdu, const char *name, const char *invalidRule,
                         const char *repeatedRule) {
  long long nrows = qv_hdu_nrows(hdu);
  Num ids(qv_hdu_find_column(hdu, name), nrows);
  if (!ids.ok || ids.per != 1) return;
  Tally invalid;
  std::map<long long, Tally> repeated;
  std::map<long long, long long> first;
  for (long long r = 0; r < nrows; r++) {
    long long id = std::llround(ids.at(r));
    if (id < 1) invalid.hit(r);
    if (!first.emplace(id, r).second) repeated[id].hit(r);
  }
  add(E, invalidRule, index, name, std::string(name) + " below 1", invalid);
  for (auto &kv : repeated)
    add(E, repeatedRule, index, name,
        format("%s %lld is on row %lld already", name, kv.first, first[kv.first] + 1), kv.second);
}

// A name column: no blank cell, and (with a repeatedRule) no name twice.
void Checker::unique_names(int index, const qv_hdu *hdu, const char *name, const char *blankRule,
                           const char *repeatedRule) {
  const qv_column *names = qv_hdu_find_column(hdu, name);
  if (!is_string_column(names)) return;
  Tally blank;
  std::map<std::string, Tally> repeated;
  std::map<std::string, long long> first;
  for (long long r = 0; r < qv_hdu_nrows(hdu); r++) {
    std::string s = cell_string(names, r);
    if (s.empty())
      blank.hit(r);
    else if (repeatedRule != nullptr && !first.emplace(s, r).second)
      repeated[s].hit(r);
  }
  add(E, blankRule, index, name, std::string(name) + " is blank", blank);
  for (auto &kv : repeated)
    add(E, repeatedRule, index, name,
        format("%s %s is on row %lld already", name, quoted(kv.first).c_str(),
               first[kv.first] + 1),
        kv.second);
}

void Checker::target_table(int index, const qv_hdu *hdu) {
  long long nrows = qv_hdu_nrows(hdu);
  unique_ids(index, hdu, "TARGET_ID", "TARGET_ID_INVALID", "TARGET_ID_REPEATED");
  unique_names(index, hdu, "TARGET", "TARGET_NAME_BLANK", "TARGET_NAME_REPEATED");
  Num ra(qv_hdu_find_column(hdu, "RAEP0"), nrows), dec(qv_hdu_find_column(hdu, "DECEP0"), nrows);
  if (ra.ok && dec.ok && ra.per == 1 && dec.per == 1) {
    Tally zero;
    for (long long r = 0; r < nrows; r++)
      if (ra.at(r) == 0 && dec.at(r) == 0) zero.hit(r);
    add(W, "TARGET_POSITION_ZERO", index, "RAEP0", "RAEP0 and DECEP0 are both 0", zero);
  }
}

void Checker::array_table(int index, const qv_hdu *hdu) {
  long long nrows = qv_hdu_nrows(hdu);
  unique_ids(index, hdu, "STA_INDEX", "STATION_INDEX_INVALID", "STATION_INDEX_REPEATED");
  unique_names(index, hdu, "STA_NAME", "STATION_NAME_BLANK", "STATION_NAME_REPEATED");
  unique_names(index, hdu, "TEL_NAME", "STATION_NAME_BLANK", nullptr);
  Num diam(qv_hdu_find_column(hdu, "DIAMETER"), nrows);
  if (diam.ok && diam.per == 1) {
    Tally bad;
    for (long long r = 0; r < nrows; r++)
      if (!(diam.at(r) > 0)) bad.hit(r);
    add(W, "DIAMETER_NOT_POSITIVE", index, "DIAMETER", "DIAMETER is not positive", bad);
  }
  const qv_header *h = qv_hdu_header_const(hdu);
  if (get_string(h, "FRAME") == "GEOCENTRIC") {
    double x = 0, y = 0, z = 0;
    int st = 0;
    qv_header_get_double(h, "ARRAYX", &x, &st);
    qv_header_get_double(h, "ARRAYY", &y, &st);
    qv_header_get_double(h, "ARRAYZ", &z, &st);
    // The Earth's radius is 6357 to 6378 km, observatories stand up to 5 km
    // high: more than 10 km beyond that is no place on the surface.
    double r = std::sqrt(x * x + y * y + z * z);
    if (st == 0 && !(r > 6.347e6 && r < 6.393e6))
      add(W, "ARRAY_CENTER", index, "ARRAYX",
          format("the array centre (%.1f, %.1f, %.1f) m is %.0f km from the Earth's centre, "
                 "but the surface is 6357 to 6378 km from it",
                 x, y, z, r / 1000));
  }
}

void Checker::wavelength_table(int index, const qv_hdu *hdu) {
  long long nrows = qv_hdu_nrows(hdu);
  Num wave(qv_hdu_find_column(hdu, "EFF_WAVE"), nrows);
  if (wave.ok && wave.per == 1) {
    Tally bad;
    for (long long r = 0; r < nrows; r++) {
      double w = wave.at(r);
      if (!(w >= 1e-7 && w <= 2e-5)) bad.hit(r);
    }
    add(E, "EFF_WAVE_RANGE", index, "EFF_WAVE", "EFF_WAVE is outside 0.1 to 20 micrometres", bad);
  }
  Num band(qv_hdu_find_column(hdu, "EFF_BAND"), nrows);
  if (band.ok && band.per == 1) {
    Tally bad;
    for (long long r = 0; r < nrows; r++)
      if (!(band.at(r) > 0)) bad.hit(r);
    add(E, "EFF_BAND_NOT_POSITIVE", index, "EFF_BAND", "EFF_BAND is not positive", bad);
  }
}

// TARGET_ID and STA_INDEX of a data table or OI_INSPOL against OI_TARGET and
// the OI_ARRAY that the table names.
void Checker::references(int index, const qv_hdu *hdu, const char *stationKey) {
  long long nrows = qv_hdu_nrows(hdu);
  Num ids(qv_hdu_find_column(hdu, "TARGET_ID"), nrows);
  if (haveTargets_ && ids.ok && ids.per == 1) {
    std::map<long long, Tally> unknown;
    for (long long r = 0; r < nrows; r++) {
      long long id = std::llround(ids.at(r));
      if (!targetIds_.has(id)) unknown[id].hit(r);
    }
    for (auto &kv : unknown)
      add(E, "TARGET_ID_UNKNOWN", index, "TARGET_ID",
          format("TARGET_ID %lld is not in OI_TARGET", kv.first), kv.second);
  }
  Num sta(qv_hdu_find_column(hdu, "STA_INDEX"), nrows);
  if (!sta.ok || sta.per < 1) return;
  const qv_hdu *array = qv_hdu_array(file_, hdu);
  auto it = array ? stations_.find(array) : stations_.end();
  std::map<long long, Tally> unknown;
  Tally twice;
  for (long long r = 0; r < nrows; r++) {
    long long v[8];
    long per = std::min(sta.per, 8L);
    for (long k = 0; k < per; k++) {
      v[k] = std::llround(sta.at(r * sta.per + k));
      if (it != stations_.end() && !it->second.has(v[k])) unknown[v[k]].hit(r);
      for (long j = 0; j < k; j++)
        if (v[j] == v[k]) {
          twice.hit(r);
          break;
        }
    }
  }
  std::string arrname = array ? get_string(qv_hdu_header_const(array), "ARRNAME") : "";
  for (auto &kv : unknown)
    add(E, "STA_INDEX_UNKNOWN", index, stationKey,
        format("STA_INDEX %lld is not a station of OI_ARRAY %s", kv.first,
               quoted(arrname).c_str()),
        kv.second);
  add(E, "STA_INDEX_REPEATED", index, stationKey, "one station twice in a row's STA_INDEX", twice);
}

// DATE-OBS of a table (or the primary header): its form, its year, and its
// distance from the table's first MJD (NaN: none).
void Checker::date_obs(int index, const qv_hdu *hdu, double firstMjd) {
  const qv_header *h = qv_hdu_header_const(hdu);
  if (value_type(h, "DATE-OBS") != 'A') return;
  std::string date = get_string(h, "DATE-OBS");
  int y, m, d;
  bool ok = parse_date(date, &y, &m, &d) && (date.size() == 10 || parse_time(date, 10));
  if (!ok) {
    add(W, "DATE_FORMAT", index, "DATE-OBS",
        date.empty() ? std::string("DATE-OBS is blank")
                     : "DATE-OBS " + quoted(date) + " is not YYYY-MM-DD[Thh:mm:ss]");
    return;
  }
  double mjd = mjd_of(y, m, d);
  if (!(mjd >= mjdFirst && mjd < mjdEnd)) {
    add(W, "DATE_RANGE", index, "DATE-OBS",
        "DATE-OBS " + quoted(date) + " is outside the years 1933 to 2150");
    return;
  }
  if (std::isfinite(firstMjd) && std::fabs(std::floor(firstMjd) - mjd) > 1)
    add(W, "DATE_MJD_MISMATCH", index, "DATE-OBS",
        format("DATE-OBS %s is %.0f days from the first MJD (%.5f)", quoted(date).c_str(),
               std::floor(firstMjd) - mjd, firstMjd));
}

void Checker::data_table(int index, const qv_hdu *hdu, int trev) {
  long long nrows = qv_hdu_nrows(hdu);
  int kind = qv_hdu_kind(hdu);
  references(index, hdu, "STA_INDEX");

  double firstMjd = NAN;
  Num mjd(qv_hdu_find_column(hdu, "MJD"), nrows);
  if (mjd.ok && mjd.per == 1) {
    Tally out;
    for (long long r = 0; r < nrows; r++) {
      double v = mjd.at(r);
      if (!(v >= mjdFirst && v < mjdEnd))
        out.hit(r);
      else if (std::isnan(firstMjd) || v < firstMjd)
        firstMjd = v;
    }
    add(W, "DATE_RANGE", index, "MJD", "MJD is outside the years 1933 to 2150", out);
  }
  date_obs(index, hdu, firstMjd);

  if (trev == 2 && kind != QV_OI_FLUX) {
    Num time(qv_hdu_find_column(hdu, "TIME"), nrows);
    if (time.ok && time.per == 1) {
      Tally nonzero;
      for (long long r = 0; r < nrows; r++)
        if (time.at(r) != 0) nonzero.hit(r);
      add(W, "TIME_NONZERO", index, "TIME",
          "TIME is not zero (revision 2 keeps it for compatibility only, as 0)", nonzero);
    }
  }

  // Errors of unflagged points.
  const qv_column *flagCol = qv_hdu_find_column(hdu, "FLAG");
  const unsigned char *flags =
      (flagCol && qv_column_type(flagCol) == 'L')
          ? static_cast<const unsigned char *>(qv_column_data_const(flagCol))
          : nullptr;
  long nflag = flags ? qv_column_row_elems(flagCol) : 0;
  const Table *t = quorvel::schema::table(kind);
  for (int i = 0; i < t->ncols; i++) {
    const Column &c = t->cols[i];
    size_t len = std::strlen(c.name);
    if (c.repeat != Repeat::NWave || len < 3 || std::strcmp(c.name + len - 3, "ERR") != 0)
      continue;
    const qv_column *col = qv_hdu_find_column(hdu, c.name);
    Num err(col, nrows);
    if (!err.ok || err.type == 'L') continue;
    bool useFlags = flags != nullptr && nflag == err.per;
    Tally neg;
    if (err.plain_double()) {
      const double *v = static_cast<const double *>(err.data);
      for (long long k = 0; k < err.n; k++)
        if (v[k] < 0 && !(useFlags && flags[k])) neg.hit(k / err.per, static_cast<long>(k % err.per));
    } else {
      for (long long k = 0; k < err.n; k++)
        if (err.at(k) < 0 && !(useFlags && flags[k]))
          neg.hit(k / err.per, static_cast<long>(k % err.per));
    }
    add(W, "NEGATIVE_ERROR", index, qv_column_name(col),
        std::string(qv_column_name(col)) + " is negative on unflagged points", neg);
  }

  // Correlation indices: in range, and kept for the overlap check.
  const qv_hdu *corr = qv_hdu_corr(file_, hdu);
  long long ndata = 0;
  int st = 0;
  bool haveNdata = corr != nullptr && value_type(qv_hdu_header_const(corr), "NDATA") == 'I' &&
                   qv_header_get_long(qv_hdu_header_const(corr), "NDATA", &ndata, &st) == 0;
  for (int i = 0; i < qv_hdu_ncols(hdu) && corr != nullptr; i++) {
    const qv_column *col = qv_hdu_column(hdu, i);
    const char *name = qv_column_name(col);
    if (strncasecmp(name, "CORRINDX_", 9) != 0) continue;
    Num idx(col, nrows);
    if (!idx.ok || idx.per != 1) continue;
    const qv_column *target = qv_hdu_find_column(hdu, name + 9);
    long span = target ? qv_column_row_elems(target) : 1;
    Tally bad;
    std::vector<CorrRange> &ranges = corrRanges_[corr];
    for (long long r = 0; r < nrows; r++) {
      double v = idx.at(r);
      // Beyond 2^53 no OI_CORR can hold it, and lo + span stays in range.
      long long lo = (v >= 1 && v < 9e15) ? std::llround(v) : 0, hi = lo + span - 1;
      if (lo < 1 || (haveNdata && hi > ndata)) {
        bad.hit(r);
        continue;
      }
      ranges.push_back({lo, hi, index, name, r});
    }
    add(E, "CORRINDX_RANGE", index, name,
        format("%s with its %ld channels falls outside 1 to NDATA (%lld) of OI_CORR %s", name,
               span, ndata, quoted(get_string(qv_hdu_header_const(corr), "CORRNAME")).c_str()),
        bad);
  }
}

void Checker::corr_overlaps() {
  for (auto &kv : corrRanges_) {
    std::vector<CorrRange> &v = kv.second;
    std::stable_sort(v.begin(), v.end(),
                     [](const CorrRange &a, const CorrRange &b) { return a.lo < b.lo; });
    std::map<std::pair<int, std::string>, Tally> hits;
    long long maxHi = LLONG_MIN;
    for (const CorrRange &r : v) {
      if (r.lo <= maxHi) hits[{r.hdu, r.item}].hit(r.row);
      maxHi = std::max(maxHi, r.hi);
    }
    std::string corrname = quoted(get_string(qv_hdu_header_const(kv.first), "CORRNAME"));
    for (auto &h : hits)
      add(E, "CORRINDX_OVERLAP", h.first.first, h.first.second,
          h.first.second + " indexes elements of OI_CORR " + corrname +
              " that another range uses too",
          h.second);
  }
}

void Checker::corr_table(int index, const qv_hdu *hdu) {
  const qv_header *h = qv_hdu_header_const(hdu);
  long long ndata = 0;
  int st = 0;
  bool haveNdata = value_type(h, "NDATA") == 'I' && qv_header_get_long(h, "NDATA", &ndata, &st) == 0;
  long long nrows = qv_hdu_nrows(hdu);
  Num ii(qv_hdu_find_column(hdu, "IINDX"), nrows), jj(qv_hdu_find_column(hdu, "JINDX"), nrows);
  if (!ii.ok || !jj.ok || ii.per != 1 || jj.per != 1) return;
  Tally bad;
  for (long long r = 0; r < nrows; r++) {
    long long i = std::llround(ii.at(r)), j = std::llround(jj.at(r));
    if (i < 1 || i >= j || (haveNdata && j > ndata)) bad.hit(r);
  }
  add(E, "CORR_INDEX", index, "IINDX",
      format("an element not above the diagonal or outside 1 to NDATA (%lld): 1 <= IINDX < "
             "JINDX <= NDATA",
             ndata),
      bad);
}

void Checker::inspol_table(int index, const qv_hdu *hdu) {
  long long nrows = qv_hdu_nrows(hdu);
  references(index, hdu, "STA_INDEX");
  Num start(qv_hdu_find_column(hdu, "MJD_OBS"), nrows), end(qv_hdu_find_column(hdu, "MJD_END"), nrows);
  if (start.ok && end.ok && start.per == 1 && end.per == 1) {
    Tally bad;
    for (long long r = 0; r < nrows; r++)
      if (start.at(r) > end.at(r)) bad.hit(r);
    add(E, "INSPOL_MJD_ORDER", index, "MJD_OBS", "MJD_OBS is after MJD_END", bad);
  }
  const qv_column *ins = qv_hdu_find_column(hdu, "INSNAME");
  if (!is_string_column(ins)) return;
  // Each row's INSNAME gives its channel count: the repeat of the Jones
  // matrices must be that of every row.
  std::map<std::string, long> nwaveOf;
  std::map<std::string, Tally> unknown, repeated;
  std::map<std::string, Tally> wrongRepeat;
  std::set<std::string> mine;
  const qv_column *jxx = qv_hdu_find_column(hdu, "JXX");
  long repeat = jxx ? qv_column_repeat(jxx) : 0;
  for (long long r = 0; r < nrows; r++) {
    std::string name = cell_string(ins, r);
    auto it = nwaveOf.find(name);
    if (it == nwaveOf.end()) {
      const qv_hdu *wl = qv_file_find(file_, QV_OI_WAVELENGTH, name.c_str());
      it = nwaveOf.emplace(name, wl ? static_cast<long>(qv_hdu_nrows(wl)) : -1).first;
    }
    if (it->second < 0)
      unknown[name].hit(r);
    else if (jxx != nullptr && it->second != repeat)
      wrongRepeat[name].hit(r);
    mine.insert(name);
    auto seen = inspolNames_.find(name);
    if (seen != inspolNames_.end() && seen->second != index) repeated[name].hit(r);
  }
  for (const std::string &name : mine) inspolNames_.emplace(name, index);
  for (auto &kv : unknown)
    add(E, "NAME_UNKNOWN", index, "INSNAME",
        "INSNAME " + quoted(kv.first) + " names no OI_WAVELENGTH table", kv.second);
  for (auto &kv : wrongRepeat)
    add(E, "COLUMN_REPEAT", index, "JXX",
        format("JXX, JYY, JXY and JYX hold %ld values per row, but OI_WAVELENGTH %s has %ld "
               "channels",
               repeat, quoted(kv.first).c_str(), nwaveOf[kv.first]),
        kv.second);
  for (auto &kv : repeated)
    add(E, "INSPOL_INSNAME_REPEATED", index, "INSNAME",
        "INSNAME " + quoted(kv.first) + " is in OI_INSPOL #" +
            std::to_string(inspolNames_[kv.first]) + " already",
        kv.second);
}

void Checker::multi() {
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(file_, 0));
  long long ntargets = 0;
  if (qv_file_count(file_, QV_OI_TARGET) > 0)
    ntargets = qv_hdu_nrows(qv_file_table(file_, QV_OI_TARGET, 0));
  std::set<std::string> arrays;
  for (int i = 0; i < qv_file_count(file_, QV_OI_ARRAY); i++)
    arrays.insert(get_string(qv_hdu_header_const(qv_file_table(file_, QV_OI_ARRAY, i)), "ARRNAME"));
  struct Case {
    const char *key;
    long long n;
    const char *what;
  } cases[] = {{"OBJECT", ntargets, "targets"},
               {"TELESCOP", static_cast<long long>(arrays.size()), "arrays"}};
  for (const Case &c : cases) {
    if (c.n < 2 || value_type(h, c.key) != 'A') continue;
    std::string v = get_string(h, c.key);
    if (v != "MULTI")
      add(W, "PRIMARY_NOT_MULTI", 0, c.key,
          format("%s %s, but the file holds %lld %s: MULTI", c.key, quoted(v).c_str(), c.n,
                 c.what));
  }
}

// The reader's notes ("HDU n (EXTNAME): ..."), but those that the rules
// above report in their own words: columns, OI_REVN, revisions, HDUs held
// whole.
void Checker::read_notes() {
  for (int i = 0; i < qv_file_nnotes(file_); i++) {
    std::string note = qv_file_note(file_, i);
    size_t colon = note.find(": ");
    if (note.compare(0, 4, "HDU ") != 0 || colon == std::string::npos) continue;
    int hdu = std::atoi(note.c_str() + 4);
    std::string text = note.substr(colon + 2);
    bool column = text.compare(0, 7, "column ") == 0;
    if ((column && text.find("not FITS logicals") == std::string::npos) ||
        text.find("OI_REVN") != std::string::npos ||
        text.find("revision-2 table") != std::string::npos || text.compare(0, 10, "held whole") == 0)
      continue;
    if (hdu < 0 || hdu >= qv_file_nhdu(file_)) continue;
    // The column, or the keyword the note begins with (TDIM3, TSCAL2, ...).
    std::string item = column ? text.substr(7, text.find(' ', 7) - 7) : text.substr(0, text.find(' '));
    if (!column && item.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != std::string::npos)
      item.clear();
    add(W, "READ_NOTE", hdu, item, text);
  }
}

char *dup(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p == nullptr) {
    std::fputs("quorvel: out of memory\n", stderr);
    std::abort();
  }
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void append(qv_finding **findings, size_t *n, const std::vector<Finding> &add) {
  if (add.empty()) return;
  void *p = std::realloc(*findings, (*n + add.size()) * sizeof(qv_finding));
  if (p == nullptr) {
    std::fputs("quorvel: out of memory\n", stderr);
    std::abort();
  }
  *findings = static_cast<qv_finding *>(p);
  for (const Finding &f : add) {
    qv_finding &o = (*findings)[(*n)++];
    std::memset(&o, 0, sizeof o);
    o.severity = f.severity;
    o.rule = f.rule;
    o.hdu = f.hdu;
    o.extname = dup(f.extname);
    o.item = dup(f.item);
    o.nrows = static_cast<int>(std::min<size_t>(f.rows.size(), QV_CHECK_MAX_ROWS));
    for (int i = 0; i < o.nrows; i++) o.rows[i] = f.rows[i];
    o.channel = f.channel;
    o.count = f.count > 0 ? f.count : 1;
    o.message = dup(f.message);
  }
}

} // namespace

extern "C" {

int qv_check(const qv_file *file, int revision, qv_finding **out, size_t *n, int *status) {
  if (*status != 0) return *status;
  *out = nullptr;
  *n = 0;
  if (file == nullptr || revision < 0 || revision > 2) {
    *status = BAD_OPTION;
    quorvel::set_error(QV_ERROR_INVALID, 0, "qv_check: the revision must be 0 (the file's), 1 or 2");
    return *status;
  }
  try {
    Checker checker(file, revision == 0 ? qv_file_revision(file) : revision);
    append(out, n, checker.run());
  } catch (const std::bad_alloc &) {
    std::fputs("quorvel: out of memory\n", stderr);
    std::abort();
  }
  return *status;
}

int qv_check_path(const char *path, int revision, qv_finding **out, size_t *n, int *status) {
  if (*status != 0) return *status;
  *out = nullptr;
  *n = 0;
  qv_file *file = qv_file_read(path, status);
  if (file == nullptr) {
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(*status, text);
    std::string reason = text;
    if (const qv_error *e = qv_last_error()) reason += std::string(" (") + e->message + ")";
    qv_findings_add_load_failure(out, n, reason.c_str());
    return *status;
  }
  qv_check(file, revision, out, n, status);
  qv_file_free(file);
  return *status;
}

void qv_findings_add_load_failure(qv_finding **findings, size_t *n, const char *reason) {
  Finding f;
  f.severity = QV_CHECK_ERROR;
  f.rule = "FILE_LOAD";
  f.hdu = -1;
  f.message = std::string("cannot be read: ") + reason;
  append(findings, n, {f});
}

void qv_findings_free(qv_finding *findings, size_t n) {
  if (findings == nullptr) return;
  for (size_t i = 0; i < n; i++) {
    std::free(findings[i].extname);
    std::free(findings[i].item);
    std::free(findings[i].message);
  }
  std::free(findings);
}

int qv_findings_worst(const qv_finding *findings, size_t n) {
  int worst = -1;
  for (size_t i = 0; i < n; i++) worst = std::max(worst, findings[i].severity);
  return worst;
}

const char *qv_check_severity_name(int severity) {
  switch (severity) {
  case QV_CHECK_ERROR: return "error";
  case QV_CHECK_WARNING: return "warning";
  case QV_CHECK_INFO: return "info";
  default: return "";
  }
}

int qv_check_rule(int i, const char **name, int *severity, const char **description) {
  if (i < 0 || i >= static_cast<int>(sizeof rules / sizeof rules[0])) return 0;
  if (name) *name = rules[i].name;
  if (severity) *severity = rules[i].severity;
  if (description) *description = rules[i].description;
  return 1;
}

} // extern "C"
