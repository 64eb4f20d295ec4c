// Between the complete model and the revision-1 records, and between
// revisions. The records go through the bytes that the model writes, so that
// they are what read_oi_fits makes of the same file, failures included.
#include "error.hh"
#include "oiconvert.h"

#include <fitsio.h>
#include <malloc.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oiprimary.hh"
#include "oischema.hh"
#include "tables.hh"

using namespace quorvel;

namespace {

// Counts of what a conversion removed, by what it was, in first-seen order.
class Removed {
public:
  // The first sight of a name appends it to order_ and later ones only raise its count. The map
  // alone would lose the first-seen order, since it iterates by name.
  void add(const std::string &what) {
    auto it = counts_.find(what);
    if (it == counts_.end()) {
      order_.push_back(what);
      counts_[what] = 1;
    } else {
      it->second++;
    }
  }
  // One note goes out per distinct thing, not per removal: two tables of one kind removed give
  // "revision 1 has no ... table: removed (2 times)".
  void note(qv_file *file, int revision) const {
    for (const std::string &what : order_) {
      int n = counts_.at(what);
      char text[FLEN_ERRMSG * 2];
      std::snprintf(text, sizeof text, "revision %d has no %s: removed (%d %s)", revision,
                    what.c_str(), n, n == 1 ? "time" : "times");
      qv_file_add_note(file, text);
    }
  }

private:
  std::vector<std::string> order_;
  std::map<std::string, int> counts_;
};

// CFITSIO reads a new block of a memory file before it has written all of
// it; bytes it has not written are zeros, as they are in a new disk file.
void *zeroing_realloc(void *old, size_t bytes) {
  // CFITSIO's callback passes no old size, so the allocator is asked for it. A null block counts
  // as zero bytes and is cleared whole.
  size_t had = old ? malloc_usable_size(old) : 0;
  char *p = static_cast<char *>(xrealloc(old, bytes));
  if (bytes > had) memset(p + had, 0, bytes - had);
  return p;
}

int to_revision1(qv_file *file, int *status) {
  Removed removed;
  // Both this loop and the column loop run from the end, since a removal shifts the indices after
  // it. HDU 0, the primary, is handled separately below.
  for (int i = qv_file_nhdu(file) - 1; i >= 1 && *status == 0; i--) {
    qv_hdu *hdu = qv_file_hdu(file, i);
    const schema::Table *t = schema::table(qv_hdu_kind(hdu));
    // A table the schema does not know is left alone, as is an unknown column below; only what the
    // schema knows and places outside revision 1 is removed.
    if (t == nullptr) continue;
    if (!(t->defined & schema::Rev1)) {
      removed.add(std::string(t->extname) + " table");
      qv_file_remove_hdu(file, i, status);
      continue;
    }
    for (int c = qv_hdu_ncols(hdu) - 1; c >= 0 && *status == 0; c--) {
      const char *name = qv_column_name(qv_hdu_column(hdu, c));
      const schema::Column *col = schema::column(*t, name);
      if (col == nullptr || (col->defined & schema::Rev1)) continue;
      std::string what = std::string(t->extname) + " column " + col->name;
      qv_hdu_remove_column(hdu, name, status);
      removed.add(what);
    }
    qv_header *header = qv_hdu_header(hdu);
    for (int k = 0; k < t->nkeys; k++) {
      const schema::Keyword &key = t->keys[k];
      if ((key.defined & schema::Rev1) || qv_header_find(header, key.name) < 0) continue;
      qv_header_remove(header, key.name);
      removed.add(std::string(t->extname) + " keyword " + key.name);
    }
    // Rewritten only where it changes, so that an unchanged table stays so.
    long long revn = 0;
    // A local status, so that a missing or unreadable OI_REVN does not fail the conversion; it
    // counts as a value other than 1 and is rewritten.
    int st = 0;
    if (qv_header_get_long(header, "OI_REVN", &revn, &st) != 0 || revn != 1) {
      qv_header_set_long(header, "OI_REVN", 1, nullptr, status);
    }
  }
  qv_header *primary = qv_hdu_header(qv_file_hdu(file, 0));
  char content[FLEN_VALUE];
  int st = 0;
  // Only the exact value 'OIFITS2' is removed; any other CONTENT stays. The lookup again has its
  // own status, so a header without the keyword is no failure.
  if (qv_header_get_string(primary, "CONTENT", content, &st) == 0 &&
      strcmp(content, "OIFITS2") == 0) {
    qv_header_remove(primary, "CONTENT");
    removed.add("primary keyword CONTENT = 'OIFITS2'");
  } else if (st) {
  }
  // The notes are added only once every removal has succeeded, so a failed conversion reports no
  // removals.
  if (*status == 0) removed.note(file, 1);
  return *status;
}

// A note of the conversion, formatted.
void convert_note(qv_file *file, const char *format, ...) __attribute__((format(printf, 2, 3)));
void convert_note(qv_file *file, const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  qv_file_add_note(file, text);
}

// The model counts HDUs from 0 and FITS users from 1, so the primary is "HDU 1" in a note.
std::string hdu_label(const qv_file *file, const qv_hdu *hdu) {
  return "HDU " + std::to_string(qv_file_hdu_index(file, hdu) + 1) + " (" +
         qv_hdu_extname(hdu) + ")";
}

// The MJD of a DATE-OBS's day, or NaN.
double mjd_of_date(const std::string &date) {
  int y, m, d;
  // Scanning stops after the day, so a time part such as "T12:00:00" is ignored. The range check
  // on the month also keeps the month arithmetic below within its formula.
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 ||
      d > 31)
    return NAN;
  // Days from 1970-01-01 of a civil date, then MJD (40587 is that day).
  y -= m <= 2;
  // Years are counted from March here, which puts the leap day last. An era is 400 years, and the
  // 399 makes the division round down for negative years too.
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  // March is month 0 in this formula: January gives 1 + 9 = 10, and (153 * 10 + 2) / 5 = 306 days
  // lie between 1 March and 1 January.
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-01-01, y becomes 1999, era 4, yoe 399, doy 306 and doe 146037. Then 584388 + 146037 -
  // 719468 = 10957 days since 1970, and adding 40587 gives MJD 51544.
  return static_cast<double>(era * 146097 + doe - 719468 + 40587);
}

// Whether MJD holds the instants that TIME (seconds since midnight of the
// table's DATE-OBS, or of the row's own day) gives, to a second: TIME is
// often written to the second only.
bool mjd_holds_time(const qv_hdu *hdu, long long *badRow) {
  const qv_column *tc = qv_hdu_find_column(hdu, "TIME");
  const qv_column *mc = qv_hdu_find_column(hdu, "MJD");
  std::string date;
  quorvel::primary::get_string(qv_hdu_header_const(hdu), "DATE-OBS", &date);
  // An unreadable date makes day0 NaN. Comparisons with NaN are false, so rows can then pass only
  // by the test against their own day.
  double day0 = mjd_of_date(date);
  int st = 0;
  std::unique_ptr<double, decltype(&free)> t(tc ? qv_column_to_double(tc, &st) : nullptr, free);
  std::unique_ptr<double, decltype(&free)> m(mc ? qv_column_to_double(mc, &st) : nullptr, free);
  *badRow = 0;
  // A missing column, a failed conversion or more than one value per row gives false with *badRow
  // still 0, which tells this case from a mismatch in a row.
  if (!t || !m || qv_column_row_elems(tc) != 1 || qv_column_row_elems(mc) != 1) return false;
  for (long long r = 0; r < qv_hdu_nrows(hdu); r++) {
    double time = t.get()[r], mjd = m.get()[r];
    // With DATE-OBS 2000-01-01 (51544) and MJD 51545.5, a TIME of 129600 passes the first test
    // (1.5 days) and 43200 passes the second (half a day). A NaN in either column fails both.
    bool ok = std::fabs((mjd - day0) * 86400.0 - time) <= 1.0 ||
              std::fabs((mjd - std::floor(mjd)) * 86400.0 - time) <= 1.0;
    if (!ok) {
      *badRow = r + 1;
      return false;
    }
  }
  return true;
}

bool all_zero(const qv_hdu *hdu, const char *name) {
  const qv_column *c = qv_hdu_find_column(hdu, name);
  // A table without the column has no times to zero or keep, so it counts as zero and
  // to_revision2() passes over it.
  if (c == nullptr) return true;
  int st = 0;
  std::unique_ptr<double, decltype(&free)> v(qv_column_to_double(c, &st), free);
  if (!v) {
    return true;
  }
  for (long long k = 0; k < qv_hdu_nrows(hdu) * qv_column_row_elems(c); k++)
    if (v.get()[k] != 0) return false;
  return true;
}

// Nothing is removed in this direction, so the loop can run forward. It sets each table's OI_REVN,
// notes what cannot be supplied, deals with TIME, and leaves the primary header to
// qv_file_complete_primary().
int to_revision2(qv_file *file, unsigned flags, int *status) {
  namespace pk = quorvel::primary;
  int timesKept = 0;
  for (int i = 1; i < qv_file_nhdu(file) && *status == 0; i++) {
    qv_hdu *hdu = qv_file_hdu(file, i);
    int kind = qv_hdu_kind(hdu);
    const schema::Table *t = schema::table(kind);
    if (t == nullptr) continue;
    qv_header *header = qv_hdu_header(hdu);
    long long revn = 0;
    int st = 0;
    qv_header_get_long(header, "OI_REVN", &revn, &st);
    // A missing or different OI_REVN marks the table as changed by this call. The mark is used
    // again below, so that converting an already converted file does not repeat the note on kept
    // TIME values.
    bool converted = st != 0 || revn != t->revn[2];
    if (converted) qv_header_set_long(header, "OI_REVN", t->revn[2], nullptr, status);
    if (!qv_kind_is_data(kind)) continue;
    std::string arrname;
    if (!pk::get_string(header, "ARRNAME", &arrname) || arrname.empty())
      convert_note(file, "%s: no ARRNAME, which revision 2 requires; none is invented",
                   hdu_label(file, hdu).c_str());
    if (kind == QV_OI_FLUX || all_zero(hdu, "TIME")) continue;
    if (flags & QV_CONVERT_ZERO_TIME) {
      long long bad = 0;
      qv_column *c = qv_hdu_find_column(hdu, "TIME");
      // The memset below clears stored values, and a stored 0 means a time of 0 only with scale 1
      // and offset 0. All-zero bytes are 0 for integer and floating-point columns alike.
      if (mjd_holds_time(hdu, &bad) && qv_column_scale(c) == 1 && qv_column_zero(c) == 0) {
        std::memset(qv_column_data(c), 0,
                    qv_hdu_nrows(hdu) * qv_column_row_elems(c) * qv_column_elem_size(c));
        convert_note(file, "%s: TIME set to zero (MJD holds the same instants)",
                     hdu_label(file, hdu).c_str());
      } else {
        convert_note(file, "%s: TIME kept: MJD does not hold the same instants (row %lld)",
                     hdu_label(file, hdu).c_str(), bad);
      }
    } else if (converted) {
      timesKept++;
    }
  }
  if (timesKept > 0)
    convert_note(file, "TIME kept as it is in %d %s (revision 2 asks for zero, but the values "
                 "may be the only copy of the times)", timesKept, timesKept == 1 ? "table" : "tables");

  // If the loop stopped on an error, this call returns that status at once and leaves the primary
  // header untouched.
  return qv_file_complete_primary(file, status);
}

// The records report on CFITSIO's stack, which is the process's, not the
// thread's: the thread's last error gets the status's own text.
void records_failure(const char *what, int status) {
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  quorvel::set_error(QV_ERROR_INVALID, 0, "%s: %s", what, text);
}

} // namespace

extern "C" {

// Fills in only what is absent or empty, except CONTENT, which is overwritten unless it is already
// 'OIFITS2'. Running it again therefore keeps the DATE and the mandatory values set the first
// time.
int qv_file_complete_primary(qv_file *file, int *status) {
  namespace pk = quorvel::primary;
  if (*status) return *status;
  qv_header *primary = qv_hdu_header(qv_file_hdu(file, 0));
  std::string content;
  if (!pk::get_string(primary, "CONTENT", &content) || content != "OIFITS2")
    qv_header_set_string(primary, "CONTENT", "OIFITS2", "OIFITS revision 2", status);
  std::string date;
  if (!pk::get_string(primary, "DATE", &date) || date.empty())
    qv_header_set_string(primary, "DATE", pk::now().c_str(), "file written (UTC)", status);
  std::vector<std::string> unknown;
  std::string fromData;
  for (int k = 0; k < pk::kMandatory && *status == 0; k++) {
    const char *key = pk::kKeywords[k];
    std::string v;
    if (pk::get_string(primary, key, &v) && !v.empty()) continue;
    // The data are asked only when the header has no value of its own. An empty answer means that
    // they do not settle it, and the key is then set to UNKNOWN and listed in the second note.
    v = pk::value(file, key);
    if (v.empty()) {
      unknown.push_back(key);
      v = "UNKNOWN";
    }
    qv_header_set_string(primary, key, v.c_str(), nullptr, status);
    // UNKNOWN is left out of this list, so that the note names only values found in the data,
    // joined as KEY = 'value' pairs.
    if (v != "UNKNOWN") fromData += (fromData.empty() ? "" : ", ") + std::string(key) + " = '" + v + "'";
  }
  if (!fromData.empty())
    convert_note(file, "primary header: %s from the data", fromData.c_str());
  if (!unknown.empty()) {
    std::string list;
    for (const std::string &u : unknown) list += (list.empty() ? "" : ", ") + u;
    convert_note(file, "primary header: %s not known: set to UNKNOWN", list.c_str());
  }
  return *status;
}

int qv_file_to_oi_fits(const qv_file *file, oi_fits *pOi, int *status) {
  if (*status) return *status;
  void *bytes = nullptr;
  size_t size = 0;
  if (qv_file_write_memory(file, &bytes, &size, status) == 0) {
    // The model wrote these bytes: their sizes agree with their headers.
    fitsfile *fptr = nullptr;
    // The file is opened read-only with no growth step and no reallocator, so the buffer stays
    // this function's own. CFITSIO reads from it directly, so it may be freed only after the
    // close.
    fits_open_memfile(&fptr, "model.fits", READONLY, &bytes, &size, 0, nullptr, status);
    if (*status == 0) {
      read_open_oi_fits(fptr, pOi, status);
      // The close has its own status: it must run even when the read failed, and its error is
      // passed on only if there was no earlier one.
      int closeStatus = 0;
      fits_close_file(fptr, &closeStatus);
      if (*status == 0) *status = closeStatus;
    }
  }
  free(bytes);
  report_failure("read_oi_fits", *status);
  if (*status) records_failure("the revision-1 records cannot be made", *status);
  return *status;
}

qv_file *qv_file_from_oi_fits(const oi_fits *pOi, int *status) {
  if (*status) return nullptr;
  size_t size = 2880 * 4;
  void *bytes = xcalloc(1, size);
  fitsfile *fptr = nullptr;
  qv_file *file = nullptr;
  // CFITSIO keeps the addresses of bytes and size and updates both as the file grows, here by 64
  // blocks of 2880 bytes at a time. Both variables must therefore outlive the open file.
  fits_create_memfile(&fptr, &bytes, &size, 2880 * 64, zeroing_realloc, status);
  if (*status == 0) {
    write_open_oi_fits(fptr, *pOi, status);
    // Closing leaves the file's bytes and their count in bytes and size.
    int closeStatus = 0;
    fits_close_file(fptr, &closeStatus);
    if (*status == 0) *status = closeStatus;
  }
  report_failure("write_oi_fits", *status);
  if (*status) records_failure("the revision-1 records cannot be written", *status);
  // Read back only after the close above, because CFITSIO may hold unwritten buffers until then.
  if (*status == 0) file = qv_file_read_memory(bytes, size, status);
  free(bytes);
  return file;
}

int qv_file_convert(qv_file *file, int revision, int *status) {
  return qv_file_convert_ex(file, revision, 0, status);
}

// The model is edited in place, so after a failure the steps already done remain. The flags matter
// only towards revision 2, and a revision other than 1 or 2 changes nothing and gives BAD_OPTION.
int qv_file_convert_ex(qv_file *file, int revision, unsigned flags, int *status) {
  if (*status) return *status;
  if (revision == 1) return to_revision1(file, status);
  if (revision == 2) return to_revision2(file, flags, status);
  quorvel::set_error(QV_ERROR_INVALID, 0, "no conversion to revision %d", revision);
  return *status = BAD_OPTION;
}

} // extern "C"
