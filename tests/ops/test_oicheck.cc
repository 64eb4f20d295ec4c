// The checker: one small file per rule that breaks that rule alone, valid
// files of both revisions without findings, the real files, and tables that
// lack or mistype the columns the rules look at.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qverror.h"
#include "fixtures.h"
#include "oicheck.h"
#include "oimodel.h"

namespace {

using fx::Col;
using fx::FitsBuilder;

// Cells written leniently: a column that is missing or of another type is
// left alone, so that one builder serves every broken layout.
int colnum(fitsfile *f, const char *col, long *repeat, int *type = nullptr) {
  // n stays 0 until CFITSIO finds the column. Its column numbers start at 1, so the callers can
  // take 0 to mean that there is nothing to write.
  int n = 0, st = 0, t = 0;
  long width = 0;
  // The type is asked for only once the name was found. The repeat count goes back to the caller,
  // who needs it to keep a write inside one row's cell.
  if (fits_get_colnum(f, CASEINSEN, const_cast<char *>(col), &n, &st) != 0 ||
      fits_get_coltype(f, n, &t, repeat, &width, &st) != 0) {
    qv_error_clear();
    return 0;
  }
  if (type) *type = t;
  return n;
}
// Values go in as doubles and CFITSIO converts them to the column's type. At most repeat of them
// are written: STA_INDEX {1, 2, 3} puts only the 1 into the 1I column of OI_FLUX, and never spills
// into the next row.
void put(fitsfile *f, const char *col, long row, std::vector<double> v) {
  long repeat = 0;
  int type = 0;
  int n = colnum(f, col, &repeat, &type);
  // CFITSIO formats numbers into a string column from an unset format.
  if (n == 0 || type == TSTRING) return;
  // The write's status stays local and is dropped, so a value the column cannot hold does not fail
  // the test here. A test that depends on a write has to check it some other way.
  int st = 0;
  fits_write_col(f, TDOUBLE, n, row, 1, std::min<long>(repeat, v.size()), v.data(), &st);
  qv_error_clear();
}
// Unlike put, this does not look at the column's type. Where a text column was retyped as D,
// CFITSIO is handed a string for a number, and whatever status comes of it is dropped.
void put_str(fitsfile *f, const char *col, long row, const char *s) {
  long repeat = 0;
  int n = colnum(f, col, &repeat);
  if (n == 0) return;
  int st = 0;
  char *p = const_cast<char *>(s);
  fits_write_col(f, TSTRING, n, row, 1, 1, &p, &st);
  qv_error_clear();
}
// Gives the first nwave flags of a row one value: 0 is stored as F and 1 as T. The smaller of
// repeat and nwave is used, so a column of fewer channels is not overrun.
void put_flags(fitsfile *f, const char *col, long row, long nwave, char value) {
  long repeat = 0;
  int n = colnum(f, col, &repeat);
  if (n == 0) return;
  std::vector<char> v(std::min(repeat, nwave), value);
  int st = 0;
  fits_write_col(f, TLOGICAL, n, row, 1, v.size(), v.data(), &st);
  qv_error_clear();
}

// The revision-2 columns spell this number out as 3D, 3L and 3C, and fill_data lists three values
// per cell, so a change here has to be made there too.
const long NW = 3;      // channels of INS_A
// With NW channels each, four rows use 12 correlation indices, which fit under the NDATA of 20
// that build writes to OI_CORR.
const long NROWS = 4;   // rows of each data table
// fill_data adds 0.01 day per row, so the four rows run from MJD0 + 0.01 to MJD0 + 0.04, inside
// the interval that build gives OI_INSPOL.
const double MJD0 = 61103.2; // 2026-03-04, the tables' DATE-OBS

// What one file holds: the standard column sets and keywords of a valid
// file of its revision, with hooks that break one thing.
struct Layout {
  // Written as OI_REVN of the target, array, wavelength and data tables. It also decides whether
  // build fills in the primary header, which it does for revision 2 only.
  int rev = 1;
  // The flux, corr and inspol sets start empty, and build leaves out a table whose set is empty,
  // so a default Layout is a plain revision-1 file of six tables.
  std::vector<Col> target = fx::target_columns(), array = fx::array_columns(),
                   wave = fx::wavelength_columns(), vis = fx::vis_columns(NW),
                   vis2 = fx::vis2_columns(NW), t3 = fx::t3_columns(NW), flux, corr, inspol;
  // Leaving a table out moves the ones after it up by one HDU, which matters to a case that
  // expects its finding in a numbered HDU.
  std::set<std::string> skip; // tables left out
  // Run after a table (by EXTNAME; "PRIMARY" for the primary header) is
  // filled: cells and keywords to break.
  std::map<std::string, std::function<void(FitsBuilder &)>> edit;
  // Runs after the last standard table, so its first HDU is number 7 in a full revision-1 file and
  // number 10 in a full revision-2 file.
  std::function<void(FitsBuilder &)> more; // extra HDUs at the end
};

// Starts from the revision-1 column sets and adds what revision 2 brings: a correlation index in
// OI_VIS2 and the three tables whose column sets are otherwise empty.
Layout rev2_layout() {
  Layout l;
  l.rev = 2;
  l.vis2.push_back({"CORRINDX_VIS2DATA", "J", ""});
  l.flux = {{"TARGET_ID", "I", ""},  {"MJD", "D", "day"},     {"INT_TIME", "D", "s"},
            {"FLUXDATA", "3D", "Jy"}, {"FLUXERR", "3D", "Jy"}, {"STA_INDEX", "1I", ""},
            {"FLAG", "3L", ""}};
  l.corr = {{"IINDX", "J", ""}, {"JINDX", "J", ""}, {"CORR", "D", ""}};
  l.inspol = {{"TARGET_ID", "I", ""}, {"INSNAME", "16A", ""}, {"MJD_OBS", "D", "day"},
              {"MJD_END", "D", "day"}, {"JXX", "3C", ""},     {"JYY", "3C", ""},
              {"JXY", "3C", ""},      {"JYX", "3C", ""},      {"STA_INDEX", "1I", ""}};
  return l;
}

// A name without an entry leaves the table valid. The edit gets the builder while the named HDU is
// still the current one, so its keywords and cells land there.
void run_edit(Layout &l, const char *name, FitsBuilder &b) {
  auto it = l.edit.find(name);
  if (it != l.edit.end()) it->second(b);
}

// Fills the table that was just created. The column names decide the values, so one function
// serves OI_VIS, OI_VIS2, OI_T3 and OI_FLUX, and put passes over the columns a table does not
// have.
void fill_data(FitsBuilder &b, const std::vector<Col> &cols, int rev) {
  fitsfile *f = b.fptr();
  b.key("OI_REVN", rev).key("DATE-OBS", "2026-03-04").key("ARRNAME", "ARR").key("INSNAME", "INS_A");
  for (long r = 1; r <= NROWS; r++) {
    // Every data row observes target 1. Target 2 is in OI_TARGET but not used, so a case can spoil
    // its TARGET_ID without also making data rows point at an unknown target.
    put(f, "TARGET_ID", r, {1});
    put(f, "TIME", r, {0});
    put(f, "MJD", r, {MJD0 + 0.01 * r});
    put(f, "INT_TIME", r, {1.5});
    for (const Col &c : cols) {
      const std::string &n = c.name;
      // The chain goes by name: FLAG is cleared, and anything with ERR in it gets small positive
      // errors, so VISAMPERR or T3PHIERR needs no entry of its own. COORD likewise covers each
      // coordinate column.
      if (n == "FLAG") put_flags(f, "FLAG", r, NW, 0);
      else if (n.find("ERR") != std::string::npos) put(f, n.c_str(), r, {0.01, 0.02, 0.03});
      else if (n == "VISAMP" || n == "VIS2DATA" || n == "T3AMP" || n == "FLUXDATA")
        put(f, n.c_str(), r, {0.5, 0.6, 0.7});
      else if (n == "VISPHI" || n == "T3PHI") put(f, n.c_str(), r, {10, 20, 30});
      else if (n.find("COORD") != std::string::npos) put(f, n.c_str(), r, {12.5 * r});
    }
    // put cuts the list to the column's repeat count, so a table gets as many of the stations 1, 2
    // and 3 as it has room for. Station 4 is left unused, free for the OI_ARRAY cases to spoil.
    put(f, "STA_INDEX", r, {1, 2, 3});
    // Each row claims NW successive indices: rows 1 to 4 start at 1, 4, 7 and 10, giving 1 to 3, 4
    // to 6, 7 to 9 and 10 to 12, with no overlap.
    put(f, "CORRINDX_VIS2DATA", r, {1.0 + NW * (r - 1)});
  }
}

// Writes the HDUs in a fixed order, which the HDU numbers expected by the tests depend on. Each
// edit runs right after its table is filled, before the next HDU is added. The Layout is taken by
// value, so the caller's stays as it was.
void build(const std::string &path, Layout l) {
  FitsBuilder b(path);
  fitsfile *f = b.fptr();
  // OBJECT is MULTI because OI_TARGET lists two targets. The cases that name a single target or
  // spoil another of these keywords start from this valid header.
  if (l.rev == 2)
    b.key("ORIGIN", "quorvel tests").key("DATE", "2026-03-05T10:00:00").key("DATE-OBS", "2026-03-04")
        .key("CONTENT", "OIFITS2").key("TELESCOP", "ARR").key("INSTRUME", "INS")
        .key("OBSERVER", "someone").key("OBJECT", "MULTI").key("INSMODE", "LOW");
  // Has to come before the first table: from then on the builder's current HDU is a table, and the
  // keywords would go there.
  run_edit(l, "PRIMARY", b);
  if (!l.skip.count("OI_TARGET")) {
    b.table("OI_TARGET", l.target, 2).key("OI_REVN", l.rev);
    for (long r = 1; r <= 2; r++) {
      put(f, "TARGET_ID", r, {double(r)});
      put_str(f, "TARGET", r, r == 1 ? "STAR_1" : "STAR_2");
      put(f, "RAEP0", r, {10.5 * r});
      put(f, "DECEP0", r, {-30.25 * r});
      put(f, "EQUINOX", r, {2000});
      put_str(f, "VELTYP", r, "LSR");
      put_str(f, "VELDEF", r, "OPTICAL");
      put_str(f, "SPECTYP", r, "G2V");
      // A text column the layout lacks is passed over, so this line serves layouts with and
      // without CATEGORY.
      put_str(f, "CATEGORY", r, "SCI");
    }
    run_edit(l, "OI_TARGET", b);
  }
  if (!l.skip.count("OI_ARRAY")) {
    // The three coordinates lie about 6377 km from the Earth's centre, near its surface. The
    // distance matters: ARRAY_CENTER is expected for a centre at 0,0,0 and for a real file at 6403
    // km.
    b.table("OI_ARRAY", l.array, 4).key("OI_REVN", l.rev).key("ARRNAME", "ARR")
        .key("FRAME", "GEOCENTRIC").key("ARRAYX", 1946494.96).key("ARRAYY", -5467600.76)
        .key("ARRAYZ", -2642669.77);
    const char *tel[] = {"T1", "T2", "T3", "T4"}, *sta[] = {"S1", "S2", "S3", "S4"};
    for (long r = 1; r <= 4; r++) {
      put_str(f, "TEL_NAME", r, tel[r - 1]);
      put_str(f, "STA_NAME", r, sta[r - 1]);
      // Stations are numbered 1 to 4 by row, so the STA_INDEX values written by fill_data and for
      // OI_INSPOL all resolve.
      put(f, "STA_INDEX", r, {double(r)});
      put(f, "DIAMETER", r, {1.8});
      put(f, "STAXYZ", r, {10.0 * r, -5.0 * r, 0.25});
    }
    run_edit(l, "OI_ARRAY", b);
  }
  if (!l.skip.count("OI_WAVELENGTH")) {
    b.table("OI_WAVELENGTH", l.wave, NW).key("OI_REVN", l.rev).key("INSNAME", "INS_A");
    for (long r = 1; r <= NW; r++) {
      // Gives 1.7, 1.8 and 1.9 micrometres, well inside the 0.1 to 20 that EFF_WAVE_RANGE accepts.
      put(f, "EFF_WAVE", r, {1.6e-6 + 0.1e-6 * r});
      put(f, "EFF_BAND", r, {5e-8});
    }
    run_edit(l, "OI_WAVELENGTH", b);
  }
  // Holds references to the column sets of l, not copies. The array's order is the order of the
  // data tables in the file.
  struct Data {
    const char *name;
    const std::vector<Col> &cols;
  } data[] = {{"OI_VIS", l.vis}, {"OI_VIS2", l.vis2}, {"OI_T3", l.t3}, {"OI_FLUX", l.flux}};
  for (const Data &d : data) {
    // An empty set means the same as a skipped name, which is how OI_FLUX stays out of revision-1
    // files.
    if (l.skip.count(d.name) || d.cols.empty()) continue;
    b.table(d.name, d.cols, NROWS);
    fill_data(b, d.cols, l.rev);
    // fill_data has just written the file's revision, which is 2 here. OI_FLUX is itself at
    // revision 1, so the keyword is set again with that value.
    if (std::string(d.name) == "OI_FLUX") b.key("OI_REVN", 1).key("CALSTAT", "C");
    // CORRNAME goes to OI_VIS2 because that is the table to which rev2_layout adds a correlation
    // index column; the index needs the name of the OI_CORR it points into.
    if (std::string(d.name) == "OI_VIS2" && l.rev == 2) b.key("CORRNAME", "CORR");
    run_edit(l, d.name, b);
  }
  if (!l.corr.empty() && !l.skip.count("OI_CORR")) {
    // Two elements, (1, 2) and (4, 9): both above the diagonal, within NDATA and of magnitude
    // below 1. The OI_CORR cases each spoil one of these properties.
    b.table("OI_CORR", l.corr, 2).key("OI_REVN", 1).key("CORRNAME", "CORR").key("NDATA", 20);
    put(f, "IINDX", 1, {1});
    put(f, "JINDX", 1, {2});
    put(f, "CORR", 1, {0.1});
    put(f, "IINDX", 2, {4});
    put(f, "JINDX", 2, {9});
    put(f, "CORR", 2, {-0.2});
    run_edit(l, "OI_CORR", b);
  }
  if (!l.inspol.empty() && !l.skip.count("OI_INSPOL")) {
    b.table("OI_INSPOL", l.inspol, 1).key("OI_REVN", 1).key("NPOL", 2).key("ARRNAME", "ARR")
        .key("ORIENT", "NORTH").key("MODEL", "ideal");
    put(f, "TARGET_ID", 1, {1});
    put_str(f, "INSNAME", 1, "INS_A");
    put(f, "MJD_OBS", 1, {MJD0});
    // Half a day from MJD0 covers the data rows, which end at MJD0 + 0.04. The coverage case
    // shortens it to MJD0 + 0.025, which leaves rows 3 and 4 of each data table outside.
    put(f, "MJD_END", 1, {MJD0 + 0.5});
    put(f, "STA_INDEX", 1, {2});
    run_edit(l, "OI_INSPOL", b);
  }
  if (l.more) l.more(b);
  // Closed before the path is handed to the checker, which opens the file afresh.
  b.close();
}

// Owns the array the checker returned. It is freed with the Found and not right after the copy
// into list, so anything the copies point into lives as long as they do. Do not copy a Found: both
// copies would free raw.
struct Found {
  std::vector<qv_finding> list;
  qv_finding *raw = nullptr;
  size_t n = 0;
  int status = 0;
  ~Found() { qv_findings_free(raw, n); }
};

// Revision 0 lets the checker decide from the file itself, while 1 or 2 imposes that revision. The
// list is filled even when status is set, because an unreadable file is reported as a finding too.
void check(const std::string &path, int revision, Found *out) {
  qv_check_path(path.c_str(), revision, &out->raw, &out->n, &out->status);
  out->list.assign(out->raw, out->raw + out->n);
}

// Puts each finding on a line with its severity, rule, HDU, item and message. Besides explaining
// failures, the text serves as a comparison of two runs, where a change of order shows as well.
std::string describe(const Found &f) {
  std::string s;
  for (const qv_finding &x : f.list)
    s += std::string("\n  ") + qv_check_severity_name(x.severity) + " " + x.rule + " hdu " +
         std::to_string(x.hdu) + " [" + x.item + "] " + x.message;
  return s.empty() ? " none" : s;
}

// Edits that break one thing each.
std::function<void(FitsBuilder &)> set_key(const char *key, const char *value) {
  // The lambda copies the pointers, not the characters, so key and value have to outlive the
  // build; the tests pass string literals.
  return [=](FitsBuilder &b) { b.key(key, value); };
}
// The C++ type of the value decides the type of the card: set_key("OI_REVN", 1) writes an integer,
// set_key("OI_REVN", "1") a string. The KEYWORD_TYPE cases depend on picking the right overload.
std::function<void(FitsBuilder &)> set_key(const char *key, int value) {
  return [=](FitsBuilder &b) { b.key(key, value); };
}
std::function<void(FitsBuilder &)> set_key(const char *key, double value) {
  return [=](FitsBuilder &b) { b.key(key, value); };
}
std::function<void(FitsBuilder &)> drop_key(const char *key) {
  return [=](FitsBuilder &b) { b.delete_key(key); };
}
// Overwrites the first cells of one row, counted from 1, after the table has its valid values. The
// vector is copied into the lambda, so a braced list at the call is enough.
std::function<void(FitsBuilder &)> cell(const char *col, long row, std::vector<double> v) {
  return [=](FitsBuilder &b) { put(b.fptr(), col, row, v); };
}
std::function<void(FitsBuilder &)> text_cell(const char *col, long row, const char *s) {
  return [=](FitsBuilder &b) { put_str(b.fptr(), col, row, s); };
}
// Works on its own copy of the columns and returns it, so calls can be nested to change two units.
// A name that is not there changes nothing.
std::vector<Col> unit_of(std::vector<Col> cols, const std::string &name, const std::string &unit) {
  for (auto &c : cols)
    if (c.name == name) c.unit = unit;
  return cols;
}

// One broken file and the one finding it has to give. The rule, HDU and item together pick out
// that finding; the severity is then compared on it.
struct Case {
  const char *label;
  std::function<Layout()> make;
  const char *rule;
  int severity;
  // -1 stands for a finding about the file as a whole, such as an absent table, which has no HDU
  // to point to.
  int hdu;
  const char *item;
  // These rules may appear but need not. A case may name its own rule here when the break also
  // shows on a second item or HDU, as with IVIS and IVISERR.
  std::set<std::string> also; // other rules the break implies
};

// HDUs of the layouts: 0 primary, 1 OI_TARGET, 2 OI_ARRAY, 3 OI_WAVELENGTH,
// 4 OI_VIS, 5 OI_VIS2, 6 OI_T3; revision 2 adds 7 OI_FLUX, 8 OI_CORR,
// 9 OI_INSPOL.
Layout r1(std::function<void(Layout &)> f) {
  Layout l;
  f(l);
  return l;
}
Layout r2(std::function<void(Layout &)> f) {
  Layout l = rev2_layout();
  f(l);
  return l;
}

const int E = QV_CHECK_ERROR, W = QV_CHECK_WARNING;

// Each entry makes its layout when make is called, not when the table is built. A new rule in the
// checker needs an entry here, or the coverage check of EachRuleOnAFileThatBreaksIt fails.
std::vector<Case> cases() {
  return {
      {"no target table", [] { return r1([](Layout &l) { l.skip = {"OI_TARGET"}; }); },
       "TABLE_MISSING", E, -1, "OI_TARGET", {}},
      {"no wavelength table", [] { return r1([](Layout &l) { l.skip = {"OI_WAVELENGTH"}; }); },
       "TABLE_MISSING", E, -1, "OI_WAVELENGTH", {"NAME_UNKNOWN"}},
      {"no data table",
       [] { return r1([](Layout &l) { l.skip = {"OI_VIS", "OI_VIS2", "OI_T3"}; }); },
       "TABLE_MISSING", E, -1, "", {}},
      {"no array in revision 2", [] { return r2([](Layout &l) { l.skip = {"OI_ARRAY"}; }); },
       "TABLE_MISSING", E, -1, "OI_ARRAY", {"NAME_UNKNOWN"}},
      {"second target table",
       [] {
         return r1([](Layout &l) {
           l.more = [](FitsBuilder &b) {
             // Without rows the second table brings no targets that could clash with the first's,
             // at the cost of EMPTY_TABLE, which the case admits.
             b.table("OI_TARGET", fx::target_columns(), 0).key("OI_REVN", 1);
           };
         });
       },
       "TABLE_REPEATED", E, 7, "", {"EMPTY_TABLE"}},
      {"ASCII table of an OIFITS name",
       [] {
         return r1([](Layout &l) {
           l.more = [](FitsBuilder &b) {
             char *ttype[] = {const_cast<char *>("TARGET_ID")}, *tform[] = {const_cast<char *>("I6")};
             int st = 0;
             // The name is that of a standard table, but the HDU is an ASCII table where a binary
             // one belongs. CFITSIO is called directly because the table needs this other type.
             fits_create_tbl(b.fptr(), ASCII_TBL, 1, 1, ttype, tform, nullptr, "OI_T3", &st);
             EXPECT_EQ(st, 0);
           };
         });
       },
       "TABLE_LAYOUT", E, 7, "", {}},
      {"OI_CORR in revision 1",
       [] {
         // Giving the revision-1 layout a corr set is enough for build to write OI_CORR, which
         // then follows the six tables as HDU 7.
         return r1([](Layout &l) { l.corr = rev2_layout().corr; });
       },
       "REV2_TABLE_IN_REV1", E, 7, "", {}},
      {"table without rows",
       [] {
         return r1([](Layout &l) {
           l.more = [](FitsBuilder &b) {
             // The names INS_A and ARR resolve to tables of the file, so the lack of rows is the
             // only thing to report.
             b.table("OI_VIS2", fx::vis2_columns(NW), 0).data_keys("INS_A", "ARR");
           };
         });
       },
       "EMPTY_TABLE", QV_CHECK_INFO, 7, "", {}},
      {"a logical that is not T, F or NUL",
       [] {
         return r1([](Layout &l) {
           l.edit["OI_VIS2"] = [](FitsBuilder &b) {
             // FLAG is the last column: its first cell ends the row.
             long width = 0;
             int st = 0;
             fits_read_key(b.fptr(), TLONG, "NAXIS1", &width, nullptr, &st);
             unsigned char x = 'X';
             // Writes the byte as it is, past the conversion to T or F. A logical takes one byte,
             // so with NW = 3 the first flag of row 2 is the third byte from the end: in a row of
             // 100 bytes, byte 98.
             fits_write_tblbytes(b.fptr(), 2, width - NW + 1, 1, &x, &st);
             EXPECT_EQ(st, 0);
           };
         });
       },
       "LOGICAL_VALUE", E, 5, "FLAG", {}},
      {"a TDIM that is no list of axes",
       [] { return r1([](Layout &l) { l.edit["OI_VIS2"] = set_key("TDIM4", "3,1"); }); },
       "READ_NOTE", W, 5, "TDIM4", {}},
      {"unknown OI_ table",
       [] {
         return r1([](Layout &l) {
           l.more = [](FitsBuilder &b) { b.table("OI_FOO", {{"X", "D", ""}}, 1); };
         });
       },
       "UNKNOWN_TABLE", W, 7, "", {}},
      {"extra column",
       [] { return r1([](Layout &l) { l.vis2.push_back({"NS_EXTRA", "D", ""}); }); },
       "UNKNOWN_COLUMN", QV_CHECK_INFO, 5, "NS_EXTRA", {}},
      {"extra column not named NS_",
       [] { return r1([](Layout &l) { l.vis2.push_back({"EXTRA", "D", ""}); }); },
       "UNKNOWN_COLUMN", W, 5, "EXTRA", {}},
      {"two columns of one name",
       [] {
         return r1([](Layout &l) {
           // The pair has different types, so the two columns cannot be taken for one. Their name
           // is not a standard one either, which is why UNKNOWN_COLUMN is admitted.
           l.vis2.push_back({"NS_X", "D", ""});
           l.vis2.push_back({"NS_X", "E", ""});
         });
       },
       "COLUMN_REPEATED", E, 5, "NS_X", {"UNKNOWN_COLUMN"}},
      {"CONTENT misspelt",
       [] { return r2([](Layout &l) { l.edit["PRIMARY"] = set_key("CONTENT", "OIFITS 2"); }); },
       "REVISION_MISMATCH", E, 0, "CONTENT", {}},
      {"no CONTENT, tables of revision 2",
       [] { return r2([](Layout &l) { l.edit["PRIMARY"] = drop_key("CONTENT"); }); },
       "REVISION_MISMATCH", E, 0, "CONTENT", {}},
      {"INSNAME on two cards",
       [] {
         return r1([](Layout &l) {
           l.edit["OI_VIS2"] = [](FitsBuilder &b) {
             int st = 0;
             // fits_write_record appends the card without looking for an earlier one of the name.
             // Setting the keyword through b.key would leave a single card and nothing to report.
             fits_write_record(b.fptr(), "INSNAME = 'INS_B   '", &st);
             EXPECT_EQ(st, 0);
           };
         });
       },
       "KEYWORD_REPEATED", E, 5, "INSNAME", {}},
      {"NAXIS2 on two cards",
       [] {
         return r1([](Layout &l) {
           l.edit["OI_T3"] = [](FitsBuilder &b) {
             int st = 0;
             // The table has 4 rows and the extra card says 1, so the header contradicts itself
             // about the table's size.
             fits_write_record(b.fptr(), "NAXIS2  =                    1", &st);
             EXPECT_EQ(st, 0);
           };
         });
       },
       "KEYWORD_REPEATED", E, 6, "NAXIS2", {}},
      {"DATE-OBS on two cards, one value",
       [] {
         return r1([](Layout &l) {
           l.edit["OI_T3"] = [](FitsBuilder &b) {
             int st = 0;
             // The added card repeats the value already there. No reader can be misled about the
             // date, and a warning is expected here in place of the error for two different
             // values.
             fits_write_record(b.fptr(), "DATE-OBS= '2026-03-04'", &st);
             EXPECT_EQ(st, 0);
           };
         });
       },
       "KEYWORD_REPEATED", W, 6, "DATE-OBS", {}},
      {"revision-2 column in revision 1",
       [] { return r1([](Layout &l) { l.array.push_back({"FOV", "D", "arcsec"}); }); },
       "REV2_COLUMN_IN_REV1", W, 2, "FOV", {}},
      {"revision-2 keyword in revision 1",
       [] { return r1([](Layout &l) { l.edit["OI_VIS"] = set_key("AMPTYP", "absolute"); }); },
       "REV2_KEYWORD_IN_REV1", QV_CHECK_INFO, 4, "AMPTYP", {}},
      {"no OBSERVER", [] { return r2([](Layout &l) { l.edit["PRIMARY"] = drop_key("OBSERVER"); }); },
       "PRIMARY_KEYWORD_MISSING", E, 0, "OBSERVER", {}},
      {"no INSMODE", [] { return r2([](Layout &l) { l.edit["PRIMARY"] = drop_key("INSMODE"); }); },
       "PRIMARY_KEYWORD_MISSING", W, 0, "INSMODE", {}},
      {"OBJECT of one of two targets",
       [] { return r2([](Layout &l) { l.edit["PRIMARY"] = set_key("OBJECT", "STAR_1"); }); },
       "PRIMARY_NOT_MULTI", W, 0, "OBJECT", {}},
      {"INSTRUME of one of two instruments",
       [] {
         return r2([](Layout &l) {
           // With a second wavelength table the file has two instruments. INSMODE is set to MULTI
           // so that INSTRUME alone is left naming one of them.
           l.edit["PRIMARY"] = set_key("INSMODE", "MULTI");
           l.more = [](FitsBuilder &b) {
             b.table("OI_WAVELENGTH", fx::wavelength_columns(), 1).key("OI_REVN", 2)
                 .key("INSNAME", "OTHER_INS");
             put(b.fptr(), "EFF_WAVE", 1, {2e-6});
             put(b.fptr(), "EFF_BAND", 1, {1e-8});
           };
         });
       },
       "PRIMARY_NOT_MULTI", W, 0, "INSTRUME", {}},
      {"primary NAXIS 1 of 0",
       [] {
         return r2([](Layout &l) {
           l.edit["PRIMARY"] = [](FitsBuilder &b) {
             long axes[1] = {0};
             int st = 0;
             // Leaves a primary array of one axis with no elements, in place of a header with no
             // axes. There is still no data, and the finding is for information only.
             fits_resize_img(b.fptr(), BYTE_IMG, 1, axes, &st);
             EXPECT_EQ(st, 0);
           };
         });
       },
       "PRIMARY_NAXIS", QV_CHECK_INFO, 0, "NAXIS", {}},
      {"MJD-OBS after MJD-END",
       [] {
         return r2([](Layout &l) {
           l.edit["PRIMARY"] = [](FitsBuilder &b) {
             // The two times are each plausible alone; what is wrong is their order, with the
             // start one day after the end.
             b.key("MJD-OBS", MJD0 + 1).key("MJD-END", MJD0);
           };
         });
       },
       "MJD_ORDER", E, 0, "MJD-OBS", {}},
      {"primary DATE-OBS a week before the data",
       [] { return r2([](Layout &l) { l.edit["PRIMARY"] = set_key("DATE-OBS", "2026-02-25"); }); },
       "DATE_MJD_MISMATCH", W, 0, "DATE-OBS", {}},
      {"no ARRNAME in revision 2",
       [] { return r2([](Layout &l) { l.edit["OI_VIS2"] = drop_key("ARRNAME"); }); },
       "KEYWORD_MISSING", E, 5, "ARRNAME", {}},
      {"no CALSTAT", [] { return r2([](Layout &l) { l.edit["OI_FLUX"] = drop_key("CALSTAT"); }); },
       "KEYWORD_MISSING", E, 7, "CALSTAT", {}},
      {"OI_REVN as a string",
       [] { return r1([](Layout &l) { l.edit["OI_VIS2"] = set_key("OI_REVN", "1"); }); },
       "KEYWORD_TYPE", E, 5, "OI_REVN", {}},
      {"NDATA as a real",
       [] { return r2([](Layout &l) { l.edit["OI_CORR"] = set_key("NDATA", 20.5); }); },
       "KEYWORD_TYPE", E, 8, "NDATA", {}},
      {"ARRAYX as a string",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = set_key("ARRAYX", "1942014.1"); }); },
       "KEYWORD_TYPE", E, 2, "ARRAYX", {}},
      {"ARRAYX written NAN, which no FITS real is",
       [] {
         return r1([](Layout &l) {
           l.edit["OI_ARRAY"] = [](FitsBuilder &b) {
             int st = 0;
             // Replaces the whole card, so that the bare word NAN stands where a number belongs.
             // ARRAY_CENTER is admitted because the centre then lacks a usable X.
             fits_update_card(b.fptr(), "ARRAYX", "ARRAYX  =                  NAN / [m]", &st);
             EXPECT_EQ(st, 0);
           };
         });
       },
       "KEYWORD_TYPE", E, 2, "ARRAYX", {"ARRAY_CENTER"}},
      {"FRAME with a blank before it",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = set_key("FRAME", " GEOCENTRIC"); }); },
       "KEYWORD_VALUE", E, 2, "FRAME", {"ARRAY_CENTER"}},
      {"FRAME SKY in revision 1",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = set_key("FRAME", "SKY"); }); },
       "KEYWORD_VALUE", E, 2, "FRAME", {}},
      {"AMPTYP capitalised",
       [] { return r2([](Layout &l) { l.edit["OI_VIS"] = set_key("AMPTYP", "Absolute"); }); },
       "KEYWORD_VALUE", E, 4, "AMPTYP", {}},
      {"CALSTAT X", [] { return r2([](Layout &l) { l.edit["OI_FLUX"] = set_key("CALSTAT", "X"); }); },
       "KEYWORD_VALUE", E, 7, "CALSTAT", {}},
      {"OI_REVN 1 in revision 2",
       [] { return r2([](Layout &l) { l.edit["OI_VIS2"] = set_key("OI_REVN", 1); }); },
       "OI_REVN_VALUE", E, 5, "OI_REVN", {}},
      {"blank INSNAME",
       [] { return r1([](Layout &l) { l.edit["OI_VIS2"] = set_key("INSNAME", ""); }); },
       "NAME_BLANK", E, 5, "INSNAME", {}},
      {"unknown INSNAME",
       [] { return r1([](Layout &l) { l.edit["OI_VIS2"] = set_key("INSNAME", "NOSUCHINS"); }); },
       "NAME_UNKNOWN", E, 5, "INSNAME", {}},
      {"unknown CORRNAME",
       [] { return r2([](Layout &l) { l.edit["OI_VIS2"] = set_key("CORRNAME", "OTHER"); }); },
       "NAME_UNKNOWN", E, 5, "CORRNAME", {}},
      {"two wavelength tables of one name",
       [] {
         return r1([](Layout &l) {
           l.more = [](FitsBuilder &b) {
             // The second table has the same INSNAME but one channel against three, so a data
             // table naming INS_A could mean either.
             b.table("OI_WAVELENGTH", fx::wavelength_columns(), 1).key("OI_REVN", 1)
                 .key("INSNAME", "INS_A");
             put(b.fptr(), "EFF_WAVE", 1, {2e-6});
             put(b.fptr(), "EFF_BAND", 1, {1e-8});
           };
         });
       },
       "NAME_REPEATED", E, 7, "INSNAME", {}},
      {"CORRINDX without CORRNAME",
       [] { return r2([](Layout &l) { l.edit["OI_VIS2"] = drop_key("CORRNAME"); }); },
       "CORRINDX_NO_CORRNAME", E, 5, "CORRINDX_VIS2DATA", {}},
      {"no VIS2ERR", [] { return r1([](Layout &l) { l.vis2 = fx::without(l.vis2, "VIS2ERR"); }); },
       "COLUMN_MISSING", E, 5, "VIS2ERR", {}},
      {"FLUX for FLUXDATA",
       [] {
         return r2([](Layout &l) {
           // Renames the column in place and keeps its type, unit and values. Just COLUMN_MISSING
           // is expected: a separate finding for the unfamiliar name FLUX would fail the case.
           for (auto &c : l.flux)
             if (c.name == "FLUXDATA") c.name = "FLUX";
         });
       },
       "COLUMN_MISSING", E, 7, "FLUXDATA", {}},
      {"TARGET_ID as J",
       [] { return r1([](Layout &l) { l.vis2 = fx::with_tform(l.vis2, "TARGET_ID", "J"); }); },
       "COLUMN_TYPE", E, 5, "TARGET_ID", {}},
      {"EFF_WAVE as D",
       [] { return r1([](Layout &l) { l.wave = fx::with_tform(l.wave, "EFF_WAVE", "D"); }); },
       "COLUMN_TYPE", E, 3, "EFF_WAVE", {}},
      {"VIS2DATA of 4 channels",
       [] { return r1([](Layout &l) { l.vis2 = fx::with_tform(l.vis2, "VIS2DATA", "4D"); }); },
       "COLUMN_REPEAT", E, 5, "VIS2DATA", {}},
      {"STA_INDEX of 3 in OI_VIS2",
       [] { return r1([](Layout &l) { l.vis2 = fx::with_tform(l.vis2, "STA_INDEX", "3I"); }); },
       "COLUMN_REPEAT", E, 5, "STA_INDEX", {}},
      {"Jones matrices of 2 channels",
       [] {
         return r2([](Layout &l) {
           // Changes JXX, JYY, JXY and JYX together. A single finding under JXX has to stand for
           // the four, as one for another item would not be admitted.
           for (auto &c : l.inspol)
             if (c.name[0] == 'J') c.tform = "2C";
         });
       },
       "COLUMN_REPEAT", E, 9, "JXX", {}},
      {"TARGET 32 wide",
       [] { return r1([](Layout &l) { l.target = fx::with_tform(l.target, "TARGET", "32A"); }); },
       "STRING_WIDTH", W, 1, "TARGET", {}},
      {"TARGET 8 wide",
       [] { return r1([](Layout &l) { l.target = fx::with_tform(l.target, "TARGET", "8A"); }); },
       "STRING_WIDTH", QV_CHECK_INFO, 1, "TARGET", {}},
      {"TIME in sec",
       [] { return r1([](Layout &l) { l.vis2 = unit_of(l.vis2, "TIME", "sec"); }); },
       "UNIT_SPELLING", QV_CHECK_INFO, 5, "TIME", {}},
      {"EFF_WAVE in meters",
       [] { return r1([](Layout &l) { l.wave = unit_of(l.wave, "EFF_WAVE", "meters"); }); },
       "UNIT_SPELLING", QV_CHECK_INFO, 3, "EFF_WAVE", {}},
      {"FLUXERR in another unit",
       [] { return r2([](Layout &l) { l.flux = unit_of(l.flux, "FLUXERR", "W/m2/m"); }); },
       "UNIT_MISMATCH", E, 7, "FLUXERR", {}},
      {"IVIS in another unit than RVIS",
       [] {
         return r2([](Layout &l) {
           // Each error column has the unit of its value, so neither pair disagrees within itself;
           // the clash is between the real and the imaginary part. The rule is admitted a second
           // time for the other imaginary column.
           for (const char *n : {"RVIS", "RVISERR"}) l.vis.push_back({n, "3D", "Jy"});
           for (const char *n : {"IVIS", "IVISERR"}) l.vis.push_back({n, "3D", "mJy"});
         });
       },
       "UNIT_MISMATCH", E, 4, "IVIS", {"UNIT_MISMATCH"}},
      {"RVIS without IVIS",
       [] {
         return r2([](Layout &l) {
           for (const char *n : {"RVIS", "RVISERR"}) l.vis.push_back({n, "3D", "Jy"});
         });
       },
       "COLUMN_PAIR", W, 4, "RVIS", {}},
      {"a visibility with a unit",
       [] { return r1([](Layout &l) { l.vis = unit_of(l.vis, "VISAMP", "Jy"); }); },
       "VISAMP_UNIT", W, 4, "VISAMP", {"UNIT_MISMATCH"}},
      {"a correlated flux in degrees",
       [] {
         return r2([](Layout &l) {
           // Value and error get the same unit, which rules out UNIT_MISMATCH. The AMPTYP set next
           // asks for a flux unit, and degrees are none.
           l.vis = unit_of(unit_of(l.vis, "VISAMP", "deg"), "VISAMPERR", "deg");
           l.edit["OI_VIS"] = set_key("AMPTYP", "correlated flux");
         });
       },
       "VISAMP_UNIT", E, 4, "VISAMP", {}},
      {"VISPHI in rad",
       [] { return r1([](Layout &l) { l.vis = unit_of(l.vis, "VISPHI", "rad"); }); },
       "UNIT_WRONG", E, 4, "VISPHI", {}},
      {"FLUXDATA without a unit",
       [] { return r2([](Layout &l) { l.flux = unit_of(l.flux, "FLUXDATA", ""); }); },
       "UNIT_REQUIRED", E, 7, "FLUXDATA", {}},
      {"correlated flux without a unit",
       [] {
         // The standard columns give VISAMP and VISAMPERR no unit, which suits a plain visibility
         // but not a correlated flux, so both columns are reported under the one rule.
         return r2([](Layout &l) { l.edit["OI_VIS"] = set_key("AMPTYP", "correlated flux"); });
       },
       "UNIT_REQUIRED", E, 4, "VISAMP", {"UNIT_REQUIRED"}},
      {"UCOORD without a unit",
       [] { return r1([](Layout &l) { l.vis2 = unit_of(l.vis2, "UCOORD", ""); }); },
       "UNIT_MISSING", W, 5, "UCOORD", {}},
      {"unknown TARGET_ID",
       [] { return r1([](Layout &l) { l.edit["OI_VIS2"] = cell("TARGET_ID", 2, {7}); }); },
       "TARGET_ID_UNKNOWN", E, 5, "TARGET_ID", {}},
      {"unknown station",
       [] { return r1([](Layout &l) { l.edit["OI_T3"] = cell("STA_INDEX", 3, {1, 2, 9}); }); },
       "STA_INDEX_UNKNOWN", E, 6, "STA_INDEX", {}},
      {"station twice",
       [] { return r1([](Layout &l) { l.edit["OI_VIS"] = cell("STA_INDEX", 1, {2, 2}); }); },
       "STA_INDEX_REPEATED", E, 4, "STA_INDEX", {}},
      {"TARGET_ID 0",
       [] { return r1([](Layout &l) { l.edit["OI_TARGET"] = cell("TARGET_ID", 2, {0}); }); },
       "TARGET_ID_INVALID", E, 1, "TARGET_ID", {}},
      {"TARGET_ID twice",
       [] { return r1([](Layout &l) { l.edit["OI_TARGET"] = cell("TARGET_ID", 2, {1}); }); },
       "TARGET_ID_REPEATED", E, 1, "TARGET_ID", {}},
      {"blank TARGET",
       [] { return r1([](Layout &l) { l.edit["OI_TARGET"] = text_cell("TARGET", 2, ""); }); },
       "TARGET_NAME_BLANK", E, 1, "TARGET", {}},
      {"TARGET twice",
       [] { return r1([](Layout &l) { l.edit["OI_TARGET"] = text_cell("TARGET", 2, "STAR_1"); }); },
       "TARGET_NAME_REPEATED", E, 1, "TARGET", {}},
      {"VELTYP FOO",
       [] { return r1([](Layout &l) { l.edit["OI_TARGET"] = text_cell("VELTYP", 1, "FOO"); }); },
       "COLUMN_VALUE", E, 1, "VELTYP", {}},
      {"VELTYP UNKNOWN",
       [] { return r1([](Layout &l) { l.edit["OI_TARGET"] = text_cell("VELTYP", 1, "UNKNOWN"); }); },
       "COLUMN_VALUE", QV_CHECK_INFO, 1, "VELTYP", {}},
      {"VELDEF with a blank before it",
       [] { return r1([](Layout &l) { l.edit["OI_TARGET"] = text_cell("VELDEF", 2, " OPTICAL"); }); },
       "COLUMN_VALUE", E, 1, "VELDEF", {}},
      {"CATEGORY XYZ",
       [] { return r2([](Layout &l) {
         // The column has to be added before text_cell can reach it, since a write to a column
         // that is not there is silently passed over.
         l.target.push_back({"CATEGORY", "3A", ""});
         l.edit["OI_TARGET"] = text_cell("CATEGORY", 2, "XYZ");
       }); },
       "COLUMN_VALUE", E, 1, "CATEGORY", {}},
      {"target at 0,0",
       [] {
         return r1([](Layout &l) {
           l.edit["OI_TARGET"] = [](FitsBuilder &b) {
             // Row 2 gets 0 in both coordinates, the look of a position never filled in. Target 2
             // has no data rows, so nothing else in the file changes.
             put(b.fptr(), "RAEP0", 2, {0});
             put(b.fptr(), "DECEP0", 2, {0});
           };
         });
       },
       "TARGET_POSITION_ZERO", W, 1, "RAEP0", {}},
      {"DECEP0 NaN",
       [] { return r1([](Layout &l) { l.edit["OI_TARGET"] = cell("DECEP0", 1, {NAN}); }); },
       "NOT_A_NUMBER", E, 1, "DECEP0", {}},
      {"MJD NaN",
       [] { return r1([](Layout &l) { l.edit["OI_VIS"] = cell("MJD", 2, {NAN}); }); },
       "NOT_A_NUMBER", E, 4, "MJD", {}},
      {"station index 0",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = cell("STA_INDEX", 4, {0}); }); },
       "STATION_INDEX_INVALID", E, 2, "STA_INDEX", {}},
      {"station index twice",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = cell("STA_INDEX", 4, {3}); }); },
       "STATION_INDEX_REPEATED", E, 2, "STA_INDEX", {}},
      {"station name twice",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = text_cell("STA_NAME", 4, "S3"); }); },
       "STATION_NAME_REPEATED", E, 2, "STA_NAME", {}},
      {"blank station name",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = text_cell("STA_NAME", 4, ""); }); },
       "STATION_NAME_BLANK", E, 2, "STA_NAME", {}},
      {"blank telescope name",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = text_cell("TEL_NAME", 4, ""); }); },
       "TEL_NAME_BLANK", W, 2, "TEL_NAME", {}},
      {"zero diameter",
       [] { return r1([](Layout &l) { l.edit["OI_ARRAY"] = cell("DIAMETER", 4, {0}); }); },
       "DIAMETER_NOT_POSITIVE", W, 2, "DIAMETER", {}},
      {"array at the Earth's centre",
       [] {
         return r1([](Layout &l) {
           l.edit["OI_ARRAY"] = [](FitsBuilder &b) {
             // The zeros are written as 0.0, which selects the overload for reals; the cards keep
             // the right type and only the position is at fault.
             b.key("ARRAYX", 0.0).key("ARRAYY", 0.0).key("ARRAYZ", 0.0);
           };
         });
       },
       "ARRAY_CENTER", W, 2, "ARRAYX", {}},
      {"EFF_WAVE of 30 micrometres",
       [] { return r1([](Layout &l) { l.edit["OI_WAVELENGTH"] = cell("EFF_WAVE", 2, {3e-5}); }); },
       "EFF_WAVE_RANGE", E, 3, "EFF_WAVE", {}},
      {"EFF_BAND of 0",
       [] { return r1([](Layout &l) { l.edit["OI_WAVELENGTH"] = cell("EFF_BAND", 1, {0}); }); },
       "EFF_BAND_NOT_POSITIVE", E, 3, "EFF_BAND", {}},
      {"negative error",
       [] { return r1([](Layout &l) { l.edit["OI_VIS2"] = cell("VIS2ERR", 2, {0.1, -0.1, 0.1}); }); },
       "NEGATIVE_ERROR", W, 5, "VIS2ERR", {}},
      {"zero error",
       [] { return r1([](Layout &l) { l.edit["OI_T3"] = cell("T3PHIERR", 2, {0.1, 0, 0.1}); }); },
       "ZERO_ERROR", W, 6, "T3PHIERR", {}},
      {"NaN value",
       [] { return r1([](Layout &l) { l.edit["OI_VIS"] = cell("VISPHI", 4, {1, 2, NAN}); }); },
       "DATA_NAN", W, 4, "VISPHI", {}},
      {"INT_TIME of 0",
       [] { return r1([](Layout &l) { l.edit["OI_VIS2"] = cell("INT_TIME", 3, {0}); }); },
       "INT_TIME_NOT_POSITIVE", W, 5, "INT_TIME", {}},
      {"DATE-OBS no day of the calendar",
       [] { return r1([](Layout &l) { l.edit["OI_VIS"] = set_key("DATE-OBS", "2026-02-30"); }); },
       "DATE_FORMAT", W, 4, "DATE-OBS", {}},
      {"DATE-OBS of another form",
       [] { return r1([](Layout &l) { l.edit["OI_VIS2"] = set_key("DATE-OBS", "04/03/26"); }); },
       "DATE_FORMAT", W, 5, "DATE-OBS", {}},
      {"blank DATE-OBS",
       [] { return r1([](Layout &l) { l.edit["OI_T3"] = set_key("DATE-OBS", ""); }); },
       "DATE_FORMAT", W, 6, "DATE-OBS", {}},
      {"primary DATE without time",
       [] { return r2([](Layout &l) { l.edit["PRIMARY"] = set_key("DATE", "2026-03-05"); }); },
       "DATE_FORMAT", W, 0, "DATE", {}},
      {"MJD in 1861",
       [] { return r1([](Layout &l) { l.edit["OI_T3"] = cell("MJD", 3, {1000}); }); },
       "DATE_RANGE", W, 6, "MJD", {}},
      {"DATE-OBS in 1900",
       [] { return r1([](Layout &l) { l.edit["OI_VIS"] = set_key("DATE-OBS", "1900-01-01"); }); },
       "DATE_RANGE", W, 4, "DATE-OBS", {}},
      {"DATE-OBS a week off",
       [] { return r1([](Layout &l) { l.edit["OI_VIS"] = set_key("DATE-OBS", "2026-03-10"); }); },
       "DATE_MJD_MISMATCH", W, 4, "DATE-OBS", {}},
      {"TIME in revision 2",
       [] { return r2([](Layout &l) { l.edit["OI_VIS"] = cell("TIME", 2, {100}); }); },
       "TIME_NONZERO", W, 4, "TIME", {}},
      {"CORRINDX beyond NDATA",
       [] { return r2([](Layout &l) { l.edit["OI_VIS2"] = cell("CORRINDX_VIS2DATA", 4, {19}); }); },
       "CORRINDX_RANGE", E, 5, "CORRINDX_VIS2DATA", {}},
      {"CORRINDX 0",
       [] { return r2([](Layout &l) { l.edit["OI_VIS2"] = cell("CORRINDX_VIS2DATA", 1, {0}); }); },
       "CORRINDX_RANGE", E, 5, "CORRINDX_VIS2DATA", {}},
      {"CORRINDX ranges overlapping",
       [] { return r2([](Layout &l) { l.edit["OI_VIS2"] = cell("CORRINDX_VIS2DATA", 2, {2}); }); },
       "CORRINDX_OVERLAP", E, 5, "CORRINDX_VIS2DATA", {}},
      {"OI_CORR element on the diagonal",
       [] { return r2([](Layout &l) { l.edit["OI_CORR"] = cell("JINDX", 2, {4}); }); },
       "CORR_INDEX", E, 8, "JINDX", {}},
      {"OI_CORR element beyond NDATA",
       [] { return r2([](Layout &l) { l.edit["OI_CORR"] = cell("JINDX", 2, {21}); }); },
       "CORR_INDEX", E, 8, "JINDX", {}},
      {"OI_CORR element at index 0",
       [] { return r2([](Layout &l) { l.edit["OI_CORR"] = cell("IINDX", 2, {0}); }); },
       "CORR_INDEX", E, 8, "IINDX", {}},
      {"OI_CORR element twice",
       [] {
         return r2([](Layout &l) {
           l.edit["OI_CORR"] = [](FitsBuilder &b) {
             // Moves the second element onto (1, 2), the place of the first. The indices stay
             // valid in themselves, so only the repetition is left to report.
             put(b.fptr(), "IINDX", 2, {1});
             put(b.fptr(), "JINDX", 2, {2});
           };
         });
       },
       "CORR_REPEATED", E, 8, "IINDX", {}},
      {"correlation above 1",
       [] { return r2([](Layout &l) { l.edit["OI_CORR"] = cell("CORR", 1, {1.5}); }); },
       "CORR_VALUE", E, 8, "CORR", {}},
      {"data outside the OI_INSPOL interval",
       [] { return r2([](Layout &l) { l.edit["OI_INSPOL"] = cell("MJD_END", 1, {MJD0 + 0.025}); }); },
       "INSPOL_MJD_COVERAGE", W, 4, "MJD", {"INSPOL_MJD_COVERAGE"}},
      {"OI_INSPOL ending before it starts",
       [] { return r2([](Layout &l) { l.edit["OI_INSPOL"] = cell("MJD_END", 1, {MJD0 - 1}); }); },
       "INSPOL_MJD_ORDER", E, 9, "MJD_OBS", {}},
      {"INSNAME in two OI_INSPOL",
       [] {
         return r2([](Layout &l) {
           l.more = [](FitsBuilder &b) {
             // A second table for INS_A in HDU 10. It describes station 1 where the first
             // describes station 2, and the instrument name appearing in two tables is still an
             // error.
             b.table("OI_INSPOL", rev2_layout().inspol, 1).key("OI_REVN", 1).key("NPOL", 2)
                 .key("ARRNAME", "ARR").key("ORIENT", "NORTH").key("MODEL", "ideal");
             put(b.fptr(), "TARGET_ID", 1, {1});
             put_str(b.fptr(), "INSNAME", 1, "INS_A");
             put(b.fptr(), "MJD_OBS", 1, {MJD0});
             put(b.fptr(), "MJD_END", 1, {MJD0 + 0.5});
             put(b.fptr(), "STA_INDEX", 1, {1});
           };
         });
       },
       "INSPOL_INSNAME_REPEATED", E, 10, "INSNAME", {}},
  };
}

// Walks the checker's own list by index until qv_check_rule returns false. Null is passed for the
// two outputs that are not needed.
std::set<std::string> all_rules() {
  std::set<std::string> s;
  const char *name;
  for (int i = 0; qv_check_rule(i, &name, nullptr, nullptr); i++) s.insert(name);
  return s;
}

TEST(Check, ValidFilesHaveNoFinding) {
  // The basis for the other tests: since the untouched layouts give no finding, whatever a changed
  // layout reports is due to the change.
  for (int rev : {1, 2}) {
    std::string path = fx::temp_path("valid" + std::to_string(rev) + ".fits");
    build(path, rev == 1 ? Layout() : rev2_layout());
    Found f;
    check(path, 0, &f);
    EXPECT_EQ(f.status, 0);
    EXPECT_TRUE(f.list.empty()) << "revision " << rev << ":" << describe(f);
  }
}

TEST(Check, EachRuleOnAFileThatBreaksIt) {
  // FILE_LOAD is counted as covered from the start, because no layout can produce it;
  // UnreadableFileIsOneFinding tests it.
  std::set<std::string> known = all_rules(), covered = {"FILE_LOAD"};
  int i = 0;
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.label);
    std::string path = fx::temp_path("case" + std::to_string(i++) + ".fits");
    build(path, c.make());
    Found f;
    check(path, 0, &f);
    ASSERT_EQ(f.status, 0);
    // Catches a misspelt rule name in the case table, which would otherwise show only as a finding
    // that never came.
    EXPECT_TRUE(known.count(c.rule)) << c.rule << " is not listed";
    int hits = 0;
    for (const qv_finding &x : f.list) {
      // Severity is left out of the match on purpose of the comparison below: a finding with the
      // wrong severity is reported as that, not as an absent one.
      if (x.rule == std::string(c.rule) && x.hdu == c.hdu && x.item == std::string(c.item)) {
        hits++;
        EXPECT_EQ(x.severity, c.severity);
        EXPECT_NE(std::string(x.message), "");
        // Findings in a table have to open with its name and HDU, as in "OI_VIS2 #5: ". Those
        // about the primary header or the whole file have no such prefix.
        if (x.hdu > 0) {
          EXPECT_EQ(std::string(x.message).find(std::string(x.extname) + " #" +
                                                std::to_string(x.hdu) + ": "),
                    0u)
              << x.message;
        }
      } else {
        // Any further finding has to be of a rule the case admits. This is what makes each file
        // break its rule alone.
        EXPECT_TRUE(c.also.count(x.rule)) << "also found:" << describe(f);
      }
    }
    // Exactly one: none means the rule missed the fault, and two mean that one fault was reported
    // twice.
    EXPECT_EQ(hits, 1) << describe(f);
    covered.insert(c.rule);
  }
  // Works from the checker's list to the cases, so a rule added there without a case here makes
  // this fail.
  for (const std::string &r : known) EXPECT_TRUE(covered.count(r)) << r << " has no case";
}

TEST(Check, MessagesSayWhatIsWrong) {
  Layout l;
  l.edit["OI_VIS2"] = set_key("INSNAME", "NOSUCHINS");
  std::string path = fx::temp_path("message.fits");
  build(path, l);
  Found f;
  check(path, 0, &f);
  ASSERT_EQ(f.list.size(), 1u) << describe(f);
  EXPECT_STREQ(f.list[0].message,
               "OI_VIS2 #5: INSNAME 'NOSUCHINS' names no OI_WAVELENGTH table; the file's are 'INS_A'");
  EXPECT_STREQ(f.list[0].extname, "OI_VIS2");
  // The fault is in a keyword, so there are no rows to list, yet it still counts as one
  // occurrence.
  EXPECT_EQ(f.list[0].nrows, 0);
  EXPECT_EQ(f.list[0].count, 1);
}

// Messages say the value found and what was expected, and where a rule has
// several conditions, which one failed.
TEST(Check, MessagesGiveTheValueFoundAndExpected) {
  // The messages are compared word for word. The numbers follow from the files: CORRINDX 2 with
  // three channels makes the range 2 to 4, and EFF_WAVE is stored in single precision, so 3e-5
  // reads back as 2.999999924e-05.
  struct Said {
    const char *label;
    std::function<Layout()> make;
    const char *rule;
    const char *message;
  } cases[] = {
      {"JINDX beyond NDATA", [] { return r2([](Layout &l) { l.edit["OI_CORR"] = cell("JINDX", 2, {21}); }); },
       "CORR_INDEX", "OI_CORR #8: JINDX is 21 (in row 2), beyond NDATA (20)"},
      {"element on the diagonal", [] { return r2([](Layout &l) { l.edit["OI_CORR"] = cell("JINDX", 2, {4}); }); },
       "CORR_INDEX",
       "OI_CORR #8: IINDX 4 is not below JINDX 4 (in row 2); OI_CORR holds the elements above the "
       "diagonal, IINDX < JINDX"},
      {"overlapping ranges",
       [] { return r2([](Layout &l) { l.edit["OI_VIS2"] = cell("CORRINDX_VIS2DATA", 2, {2}); }); },
       "CORRINDX_OVERLAP",
       "OI_VIS2 #5: CORRINDX_VIS2DATA indexes elements of OI_CORR 'CORR' that another range uses "
       "too: 2 to 4 (row 2) overlaps 1 to 3 of CORRINDX_VIS2DATA in OI_VIS2 #5, row 1; ranges do "
       "not overlap"},
      {"unknown station", [] { return r1([](Layout &l) { l.edit["OI_T3"] = cell("STA_INDEX", 3, {1, 2, 9}); }); },
       "STA_INDEX_UNKNOWN",
       "OI_T3 #6: STA_INDEX 9 is not a station of OI_ARRAY 'ARR', whose STA_INDEX are 1, 2, 3, 4"},
      {"CONTENT misspelt", [] { return r2([](Layout &l) { l.edit["PRIMARY"] = set_key("CONTENT", "OIFITS 2"); }); },
       "REVISION_MISMATCH",
       "primary header: CONTENT 'OIFITS 2' is not 'OIFITS2', so the file declares revision 1, but "
       "the OI_REVN of every table says revision 2 (OI_REVN = 2); the file is judged as revision 2"},
      {"TIME in sec", [] { return r1([](Layout &l) { l.vis2 = unit_of(l.vis2, "TIME", "sec"); }); },
       "UNIT_SPELLING", "OI_VIS2 #5: TIME is in 'sec', the unit the standard writes 's'"},
      {"MJD NaN", [] { return r1([](Layout &l) { l.edit["OI_VIS"] = cell("MJD", 2, {NAN}); }); },
       "NOT_A_NUMBER", "OI_VIS #4: MJD is NaN (in row 2); a date is expected"},
      {"EQUINOX as a string",
       [] { return r2([](Layout &l) { l.edit["PRIMARY"] = set_key("EQUINOX", "2000.0"); }); },
       "KEYWORD_TYPE", "primary header: EQUINOX is a string ('2000.0'); the standard's type is a real"},
      {"EFF_WAVE of 30 micrometres",
       [] { return r1([](Layout &l) { l.edit["OI_WAVELENGTH"] = cell("EFF_WAVE", 2, {3e-5}); }); },
       "EFF_WAVE_RANGE",
       "OI_WAVELENGTH #3: EFF_WAVE is 2.999999924e-05 m (in row 2), outside 0.1 to 20 micrometres "
       "(1e-07 to 2e-05 m)"},
  };
  int i = 0;
  for (const Said &c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = fx::temp_path("said" + std::to_string(i++) + ".fits");
    build(path, c.make());
    Found f;
    check(path, 0, &f);
    std::vector<std::string> messages;
    for (const qv_finding &x : f.list)
      if (x.rule == std::string(c.rule)) messages.push_back(x.message);
    // Comparing the whole list asks for two things at once: the exact text, and no second finding
    // of that rule.
    EXPECT_EQ(messages, std::vector<std::string>{c.message}) << describe(f);
  }
}

TEST(Check, RepeatedFindingIsReportedOnceWithItsRows) {
  Layout l;
  l.edit["OI_VIS2"] = [](FitsBuilder &b) {
    // Four rows with the same unknown target make one finding with a count of 4 and the rows 1 to
    // 4.
    for (long r = 1; r <= NROWS; r++) put(b.fptr(), "TARGET_ID", r, {9});
    // Rows 3 and 4 hold three negative errors between them, two and one. The count is of points,
    // so it is 3, while the row list names each row once.
    put(b.fptr(), "VIS2ERR", 3, {-1, 0.1, -1});
    put(b.fptr(), "VIS2ERR", 4, {0.1, -1, 0.1});
    // Flagged: not counted.
    put(b.fptr(), "VIS2ERR", 1, {-1, -1, -1});
    // Flags the whole of row 1, so its three negative errors are left out and the first one
    // reported is in row 3.
    put_flags(b.fptr(), "FLAG", 1, NW, 1);
  };
  l.edit["OI_T3"] = [](FitsBuilder &b) {
    put(b.fptr(), "TARGET_ID", 2, {8});
    put(b.fptr(), "TARGET_ID", 4, {9});
  };
  std::string path = fx::temp_path("repeated.fits");
  build(path, l);
  Found f;
  check(path, 0, &f);
  std::map<std::pair<int, std::string>, qv_finding> by;
  // Keyed by HDU and message, because a rule may report several findings in one table, as OI_T3
  // does here for the targets 8 and 9.
  for (const qv_finding &x : f.list) by[{x.hdu, x.message}] = x;
  ASSERT_EQ(f.list.size(), 4u) << describe(f);
  const qv_finding &v2 = by.at({5, "OI_VIS2 #5: TARGET_ID 9 is not in OI_TARGET, whose TARGET_IDs are 1, 2"});
  EXPECT_EQ(v2.count, NROWS);
  EXPECT_EQ(std::vector<long long>(v2.rows, v2.rows + v2.nrows),
            (std::vector<long long>{1, 2, 3, 4}));
  // Channels count from 1; 0 says that the column has no channels, as with TARGET_ID.
  EXPECT_EQ(v2.channel, 0);
  const qv_finding &neg = by.at(
      {5, "OI_VIS2 #5: VIS2ERR is -1 (first in row 3, channel 1) on an unflagged point; an error is positive"});
  EXPECT_EQ(neg.count, 3);
  EXPECT_EQ(std::vector<long long>(neg.rows, neg.rows + neg.nrows), (std::vector<long long>{3, 4}));
  EXPECT_EQ(neg.channel, 1);
  // One finding per unknown value.
  EXPECT_EQ(by.at({6, "OI_T3 #6: TARGET_ID 8 is not in OI_TARGET, whose TARGET_IDs are 1, 2"}).rows[0], 2);
  EXPECT_EQ(by.at({6, "OI_T3 #6: TARGET_ID 9 is not in OI_TARGET, whose TARGET_IDs are 1, 2"}).rows[0], 4);
}

TEST(Check, ListsAtMostTheFirstRows) {
  Layout l;
  l.edit["OI_VIS2"] = [](FitsBuilder &b) {
    int st = 0;
    // The 20 rows go in after row NROWS, so they become rows 5 to 24. The edit runs after
    // fill_data, and therefore their cells have to be filled here.
    fits_insert_rows(b.fptr(), NROWS, 20, &st);  // zeroed: TARGET_ID 0, MJD 0
    // Gives every row valid values except for TARGET_ID, which stays 0 in the new rows and is the
    // one fault left.
    for (long r = 1; r <= NROWS + 20; r++) {
      put(b.fptr(), "MJD", r, {MJD0});
      put(b.fptr(), "INT_TIME", r, {1});
      put(b.fptr(), "VIS2ERR", r, {0.1, 0.1, 0.1});
      put(b.fptr(), "STA_INDEX", r, {1, 2});
    }
    EXPECT_EQ(st, 0);
  };
  std::string path = fx::temp_path("many.fits");
  build(path, l);
  Found f;
  check(path, 0, &f);
  ASSERT_EQ(f.list.size(), 1u) << describe(f);
  EXPECT_STREQ(f.list[0].rule, "TARGET_ID_UNKNOWN");
  // The count covers all 20 rows although the list of rows stops at QV_CHECK_MAX_ROWS; the first
  // listed is row 5.
  EXPECT_EQ(f.list[0].count, 20);
  EXPECT_EQ(f.list[0].nrows, QV_CHECK_MAX_ROWS);
  EXPECT_EQ(f.list[0].rows[0], NROWS + 1);
  EXPECT_EQ(f.list[0].rows[QV_CHECK_MAX_ROWS - 1], NROWS + QV_CHECK_MAX_ROWS);
}

// A table large enough to be scanned in pieces on several threads: the
// findings are those of one pass, rows in order, the first value the first.
TEST(Check, LargeTableScannedInPieces) {
  // The columns are written whole, one call each, and in the end replace the four rows that
  // fill_data wrote.
  const long rows = 120000;
  Layout l;
  l.edit["OI_VIS2"] = [=](FitsBuilder &b) {
    int st = 0;
    fits_insert_rows(b.fptr(), NROWS, rows - NROWS, &st);
    std::vector<double> mjd(rows, MJD0), one(rows, 1.0), err(rows * NW, 0.1), sta(rows * 2);
    std::vector<short> target(rows, 1);
    // Station pairs are stored one after the other, two values per row, so every row gets the
    // stations 1 and 2.
    for (long r = 0; r < rows; r++) sta[2 * r] = 1, sta[2 * r + 1] = 2;
    // Faults near the end first, so that a join out of order would show.
    err[(rows - 2) * NW + 1] = -3;
    // The index is the zero-based row times NW plus the zero-based channel. This one is row 60001,
    // channel 3; the others are row 119999, channel 2, and row 8, channel 1.
    err[(rows / 2) * NW + 2] = -2;
    err[7 * NW] = -1;
    // NaN in the last row belongs to DATA_NAN. It must not be counted among the negative errors,
    // whose count stays 3.
    err[(rows - 1) * NW] = NAN;
    long repeat = 0;
    fits_write_col(b.fptr(), TDOUBLE, colnum(b.fptr(), "MJD", &repeat), 1, 1, rows, mjd.data(), &st);
    fits_write_col(b.fptr(), TDOUBLE, colnum(b.fptr(), "INT_TIME", &repeat), 1, 1, rows, one.data(), &st);
    fits_write_col(b.fptr(), TDOUBLE, colnum(b.fptr(), "VIS2ERR", &repeat), 1, 1, rows * NW, err.data(), &st);
    fits_write_col(b.fptr(), TDOUBLE, colnum(b.fptr(), "STA_INDEX", &repeat), 1, 1, rows * 2, sta.data(), &st);
    fits_write_col(b.fptr(), TSHORT, colnum(b.fptr(), "TARGET_ID", &repeat), 1, 1, rows, target.data(), &st);
    EXPECT_EQ(st, 0);
  };
  std::string path = fx::temp_path("large.fits");
  build(path, l);
  Found f;
  check(path, 0, &f);
  std::map<std::string, qv_finding> by;
  // Keeping one finding per rule loses nothing here, since the list is required to hold exactly
  // two and both rules are then looked up.
  for (const qv_finding &x : f.list) by[x.rule] = x;
  ASSERT_EQ(f.list.size(), 2u) << describe(f);
  const qv_finding &neg = by.at("NEGATIVE_ERROR");
  EXPECT_EQ(neg.count, 3);
  // The rows come out ascending, and the message quotes the -1 of row 8. Joining the pieces in
  // another order would put a different row and value first.
  EXPECT_EQ(std::vector<long long>(neg.rows, neg.rows + neg.nrows),
            (std::vector<long long>{8, rows / 2 + 1, rows - 1}));
  EXPECT_EQ(neg.channel, 1);
  EXPECT_NE(std::string(neg.message).find("VIS2ERR is -1 (first in row 8, channel 1)"), std::string::npos)
      << neg.message;
  EXPECT_EQ(by.at("DATA_NAN").rows[0], rows);
}

// Several keywords repeated in one header, one of them three times: one
// finding each, in the order of their second cards, naming the first two.
TEST(Check, RepeatedKeywordsOnceEachInCardOrder) {
  Layout l;
  l.edit["OI_T3"] = [](FitsBuilder &b) {
    int st = 0;
    // The second KEYB comes before the second KEYA, so KEYB is reported first although KEYA
    // appears first. The third cards, 'z' and 2, must not change the pair that a message names.
    for (const char *card : {"KEYA    = 1", "KEYB    = 'x'", "KEYB    = 'y'", "KEYA    = 1",
                             "KEYA    = 2", "NAXIS2  =                    1", "KEYB    = 'z'"})
      fits_write_record(b.fptr(), card, &st);
    EXPECT_EQ(st, 0);
  };
  std::string path = fx::temp_path("keys.fits");
  build(path, l);
  Found f;
  check(path, 0, &f);
  std::vector<std::string> said;
  // The item is put in front of the message so that the checks below can tell which keyword a
  // finding is for.
  for (const qv_finding &x : f.list)
    if (std::string(x.rule) == "KEYWORD_REPEATED") said.push_back(x.item + std::string(" ") + x.message);
  ASSERT_EQ(said.size(), 3u) << describe(f);
  // Errors first (NAXIS2 says how the table is read), then card order.
  EXPECT_NE(said[0].find("NAXIS2 "), std::string::npos) << said[0];
  EXPECT_NE(said[1].find("KEYB is on cards"), std::string::npos) << said[1];
  EXPECT_NE(said[1].find("as 'x' and as 'y'"), std::string::npos) << said[1];
  EXPECT_NE(said[2].find("KEYA is on cards"), std::string::npos) << said[2];
  // The first two KEYA cards agree, so the message says they are both 1, even though the third
  // card says 2.
  EXPECT_NE(said[2].find("both 1"), std::string::npos) << said[2];
}

// Many tables, each planned, scanned and judged on whichever thread takes
// it: every table's own fault, in its own HDU, and on one CPU the same
// findings in the same order as on all of them.
TEST(Check, ManyTablesOnOneCPUAndOnAll) {
  const long rows = 2800;
  // The extra tables follow the six of the revision-1 layout, so table k is HDU 7 + k.
  const int ntables = 32, first = 7; // after the layout's six tables
  Layout l;
  std::vector<Col> cols = l.vis2;
  // Captures by reference, which holds because build runs the function while rows, cols and the
  // other locals are still in scope.
  l.more = [&](FitsBuilder &b) {
    for (int k = 0; k < ntables; k++) {
      b.table("OI_VIS2", cols, rows);
      b.key("OI_REVN", 1).key("DATE-OBS", "2026-03-04").key("ARRNAME", "ARR").key("INSNAME", "INS_A");
      std::vector<double> mjd(rows, MJD0), one(rows, 1.0), vis(rows * NW, 0.5), err(rows * NW, 0.1),
          sta(rows * 2), target(rows, 1);
      for (long r = 0; r < rows; r++) sta[2 * r] = 1, sta[2 * r + 1] = 2;
      // Moves the fault by 37 rows from table to table; 31 * 37 is 1147, below the 2800 rows, so
      // no two tables share a position and a mix-up of tables shows.
      long at = (k * 37) % rows;
      // The three remainders combine freely. Table 0 has no fault, table 1 has a negative error in
      // row 38, and table 10 has both a negative error in row 371 and a NaN in row 2430.
      if (k % 3 == 1) err[at * NW + 1] = -1;
      if (k % 4 == 2) vis[(rows - 1 - at) * NW] = NAN;
      if (k % 5 == 3) target[at] = 9;
      // Inside this function the array named put hides the helper put; the columns are written
      // whole through CFITSIO instead.
      struct {
        const char *name;
        const std::vector<double> &v;
      } put[] = {{"MJD", mjd},     {"INT_TIME", one},    {"VIS2DATA", vis},
                 {"VIS2ERR", err}, {"STA_INDEX", sta}, {"TARGET_ID", target}};
      int st = 0;
      long repeat = 0;
      for (const auto &p : put)
        fits_write_col(b.fptr(), TDOUBLE, colnum(b.fptr(), p.name, &repeat), 1, 1,
                       static_cast<LONGLONG>(p.v.size()), const_cast<double *>(p.v.data()), &st);
      ASSERT_EQ(st, 0);
    }
  };
  std::string path = fx::temp_path("tables.fits");
  build(path, l);
  Found all;
  check(path, 0, &all);
  std::map<int, std::map<std::string, long long>> got; // HDU -> rule -> first row
  // Keeps the first row per rule, which is enough because a table has at most one fault of each
  // kind. A finding without rows is entered as 0.
  for (const qv_finding &x : all.list) got[x.hdu][x.rule] = x.nrows > 0 ? x.rows[0] : 0;
  for (int k = 0; k < ntables; k++) {
    // Repeats the arithmetic of the builder, so a change to the pattern of faults has to be made
    // in both places.
    long at = (k * 37) % rows;
    std::map<std::string, long long> want;
    if (k % 3 == 1) want["NEGATIVE_ERROR"] = at + 1;
    if (k % 4 == 2) want["DATA_NAN"] = rows - at;
    if (k % 5 == 3) want["TARGET_ID_UNKNOWN"] = at + 1;
    // For a table without faults, got creates an empty map, which equals the empty want; any
    // unexpected finding in that HDU fails the comparison.
    EXPECT_EQ(got[first + k], want) << "table " << k << describe(all);
  }
  Found alone;
  {
    // The pin lasts until the end of this block, so only the second check runs on one CPU.
    fx::PinCpus pin(1);
    ASSERT_TRUE(pin.ok);
    check(path, 0, &alone);
  }
  EXPECT_EQ(describe(alone), describe(all));
}

// Every repair of qv_fix on one file: the fixed file, read again, has no
// finding of the kinds repaired, and every value stays as it was.
TEST(Check, FixRepairsAndKeepsEveryValue) {
  // Puts eight faults into one file, each of a different rule and each one that qv_fix can repair,
  // so the number of rules, of repairs and of notes can be compared.
  Layout l = rev2_layout();
  for (auto &c : l.flux)
    if (c.name == "FLUXDATA") c.name = "FLUX";
  l.target = fx::with_tform(l.target, "TARGET", "8A");
  l.vis2 = unit_of(l.vis2, "TIME", "sec");
  l.edit["PRIMARY"] = [](FitsBuilder &b) {
    long axes[1] = {0};
    int st = 0;
    fits_resize_img(b.fptr(), BYTE_IMG, 1, axes, &st);
    b.key("CONTENT", "OIFITS 2").key("EQUINOX", "2000.0");
  };
  l.edit["OI_ARRAY"] = set_key("FRAME", " GEOCENTRIC");
  l.edit["OI_TARGET"] = text_cell("VELDEF", 2, " OPTICAL");
  std::string path = fx::temp_path("fixme.fits");
  build(path, l);
  const std::set<std::string> repaired = {"REVISION_MISMATCH", "COLUMN_MISSING", "STRING_WIDTH",
                                          "UNIT_SPELLING",     "KEYWORD_VALUE",  "KEYWORD_TYPE",
                                          "PRIMARY_NAXIS",     "COLUMN_VALUE"};
  Found before;
  check(path, 0, &before);
  std::set<std::string> found;
  for (const qv_finding &x : before.list) found.insert(x.rule);
  // Makes sure that the file shows all eight kinds and no other. Otherwise a clean result after
  // the repair could come from a fault that was never there.
  EXPECT_EQ(found, repaired) << describe(before);

  int status = 0, nfixed = 0;
  qv_file *file = qv_file_read(path.c_str(), &status);
  ASSERT_NE(file, nullptr);
  // Reading the file may already have left notes, so the count is taken first and only the
  // increase is compared with the number of repairs.
  int notes = qv_file_nnotes(file);
  EXPECT_EQ(qv_fix(file, &nfixed, &status), 0);
  EXPECT_EQ(nfixed, 8);
  EXPECT_EQ(qv_file_nnotes(file) - notes, nfixed);
  // The repaired file goes to a path of its own; the first file is kept to compare the values
  // with.
  std::string fixedPath = fx::temp_path("fixed.fits");
  qv_file_write(file, fixedPath.c_str(), 0, &status);
  ASSERT_EQ(status, 0);
  Found after;
  check(fixedPath, 0, &after);
  EXPECT_TRUE(after.list.empty()) << describe(after);

  qv_file *orig = qv_file_read(path.c_str(), &status), *again = qv_file_read(fixedPath.c_str(), &status);
  ASSERT_TRUE(orig && again);
  const qv_header *h = qv_hdu_header_const(qv_file_hdu(again, 0));
  int history = 0;
  for (int i = 0; i < qv_header_ncards(h); i++)
    history += std::string(qv_header_card(h, i)).compare(0, 29, "HISTORY quorvel-check --fix: ") == 0;
  EXPECT_EQ(history, nfixed);
  ASSERT_EQ(qv_file_nhdu(orig), qv_file_nhdu(again));
  // Starts at 1, as the primary HDU has no columns. Columns are compared by position, not by name,
  // because FLUX has been renamed FLUXDATA.
  for (int i = 1; i < qv_file_nhdu(orig); i++) {
    const qv_hdu *a = qv_file_hdu(orig, i), *b = qv_file_hdu(again, i);
    ASSERT_EQ(qv_hdu_ncols(a), qv_hdu_ncols(b));
    for (int c = 0; c < qv_hdu_ncols(a); c++) {
      const qv_column *x = qv_hdu_column(a, c), *y = qv_hdu_column(b, c);
      SCOPED_TRACE(std::string(qv_hdu_extname(a)) + " " + qv_column_name(x));
      long long rows = qv_hdu_nrows(a);
      // Text is compared cell by cell, since a widened column such as TARGET no longer has the
      // same bytes.
      for (long long r = 0; r < rows && qv_column_type(x) == 'A'; r++) {
        char *p = qv_column_string(x, r, &status), *q = qv_column_string(y, r, &status);
        std::string u = p, v = q;
        // The repair takes away leading blanks, so they are dropped from the original's text too.
        // For a cell that is empty or blank, find_first_not_of gives npos and the whole text is
        // erased.
        u.erase(0, u.find_first_not_of(' '));
        EXPECT_EQ(u, v);
        std::free(p);
        std::free(q);
      }
      if (qv_column_type(x) == 'A') continue;
      size_t bytes = qv_column_elem_size(x) * qv_column_row_elems(x) * rows;
      // Numbers are compared as raw bytes, which also catches a changed sign of zero and lets
      // equal NaNs pass.
      EXPECT_EQ(std::memcmp(qv_column_data_const(x), qv_column_data_const(y), bytes), 0);
    }
  }
  qv_file_free(orig);
  qv_file_free(again);
  // Nothing left to repair.
  EXPECT_EQ(qv_fix(file, &nfixed, &status), 0);
  EXPECT_EQ(nfixed, 0);
  qv_file_free(file);
}

// Forcing 2 on a valid revision-1 file has to bring findings, and forcing 1 has to bring none,
// which shows that the argument overrides what the file declares.
TEST(Check, ForcedRevision) {
  std::string path = fx::temp_path("forced.fits");
  build(path, Layout());
  Found f;
  check(path, 2, &f);
  std::set<std::string> rules;
  for (const qv_finding &x : f.list) rules.insert(x.rule);
  // A revision-1 file read as revision 2: no primary keywords, OI_REVN 1.
  EXPECT_TRUE(rules.count("PRIMARY_KEYWORD_MISSING")) << describe(f);
  EXPECT_TRUE(rules.count("OI_REVN_VALUE")) << describe(f);
  Found same;
  check(path, 1, &same);
  EXPECT_TRUE(same.list.empty()) << describe(same);

  qv_finding *out = nullptr;
  size_t n = 0;
  int status = 0;
  qv_file *file = qv_file_new(1);
  // A revision other than those known is refused with BAD_OPTION before any finding is handed out,
  // so out stays null and there is nothing to free.
  EXPECT_EQ(qv_check(file, 3, &out, &n, &status), BAD_OPTION);
  EXPECT_EQ(out, nullptr);
  status = 0;
  qv_error_clear();
  qv_file_free(file);
}

TEST(Check, UnreadableFileIsOneFinding) {
  std::string path = fx::temp_path("notfits.fits");
  // 3000 bytes are more than one FITS block of 2880, so the file is turned down for what it holds
  // and not for being too short.
  fx::write_bytes(path, std::vector<unsigned char>(3000, 'x'));
  for (const std::string &p : {path, fx::temp_path("missing.fits")}) {
    Found f;
    check(p, 0, &f);
    EXPECT_NE(f.status, 0);
    // An unreadable file gives both a status and a finding, so a caller that prints just the
    // findings still learns why.
    ASSERT_EQ(f.list.size(), 1u);
    EXPECT_STREQ(f.list[0].rule, "FILE_LOAD");
    EXPECT_EQ(f.list[0].severity, QV_CHECK_ERROR);
    EXPECT_EQ(f.list[0].hdu, -1);
    EXPECT_NE(std::string(f.list[0].message).find("cannot be read: "), std::string::npos);
  }
  qv_error_clear();
}

// Every standard column of every table dropped in turn, or retyped:
// the rules that look at it report what they can and read nothing beyond
// the table.
TEST(Check, TablesWithoutTheirColumns) {
  // Serves only as the list of tables and columns to go through. Each step changes a fresh layout,
  // so one dropped column never carries over to the next file.
  Layout base = rev2_layout();
  std::vector<std::pair<std::string, std::vector<Col> *>> tables = {
      {"OI_TARGET", &base.target}, {"OI_ARRAY", &base.array}, {"OI_WAVELENGTH", &base.wave},
      {"OI_VIS", &base.vis},       {"OI_VIS2", &base.vis2},   {"OI_T3", &base.t3},
      {"OI_FLUX", &base.flux},     {"OI_CORR", &base.corr},   {"OI_INSPOL", &base.inspol}};
  int n = 0;
  for (auto &t : tables) {
    for (const Col &c : *t.second) {
      // The first pass drops the column. The second keeps the name and gives it the wrong kind of
      // type: text becomes D and anything else becomes 8A.
      for (int how = 0; how < 2; how++) {
        bool text = c.tform.find('A') != std::string::npos;
        SCOPED_TRACE(t.first + " " + c.name + (how ? " retyped" : " dropped"));
        Layout l = rev2_layout();
        std::vector<Col> *cols = nullptr;
        // Finds the same table's column set inside the fresh layout, since the pointers in tables
        // lead into base.
        for (auto &u : std::vector<std::pair<std::string, std::vector<Col> *>>{
                 {"OI_TARGET", &l.target}, {"OI_ARRAY", &l.array}, {"OI_WAVELENGTH", &l.wave},
                 {"OI_VIS", &l.vis},       {"OI_VIS2", &l.vis2},   {"OI_T3", &l.t3},
                 {"OI_FLUX", &l.flux},     {"OI_CORR", &l.corr},   {"OI_INSPOL", &l.inspol}})
          if (u.first == t.first) cols = u.second;
        *cols = how ? fx::with_tform(*cols, c.name, text ? "D" : "8A")
                    : fx::without(*cols, c.name);
        std::string path = fx::temp_path("cols" + std::to_string(n++) + ".fits");
        // Works for each of these layouts because put, put_str and put_flags pass over what they
        // cannot find or, for put, a text column.
        build(path, l);
        Found f;
        check(path, 0, &f);
        ASSERT_EQ(f.status, 0);
        // These two columns may be absent without a finding, so dropping them counts as reported
        // from the outset. Retyping them still has to be reported.
        bool optional = (t.first == "OI_VIS2" && c.name == "CORRINDX_VIS2DATA") ||
                        (t.first == "OI_FLUX" && c.name == "STA_INDEX");
        bool reported = how == 0 && optional;
        // Any finding that names the column will do; which rule it comes from is left open.
        for (const qv_finding &x : f.list) reported = reported || x.item == c.name;
        EXPECT_TRUE(reported) << describe(f);
      }
    }
  }
}

// The strict counterpart of put: the column has to exist and the write has to succeed. Values go
// in as 64-bit integers, because a double cannot hold LLONG_MAX exactly and would round it up to 2
// to the power 63.
void put_ll(fitsfile *f, const char *col, long row, std::vector<long long> v) {
  long repeat = 0;
  int n = colnum(f, col, &repeat);
  ASSERT_NE(n, 0) << col;
  int st = 0;
  fits_write_col(f, TLONGLONG, n, row, 1, std::min<long>(repeat, v.size()), v.data(), &st);
  EXPECT_EQ(st, 0) << col;
}

// Indices at the ends of the 64-bit range, and reals far beyond any index:
// found wrong, never overflowing.
TEST(Check, IndicesAtTheEndsOfTheirTypes) {
  const long long lo = LLONG_MIN, hi = LLONG_MAX;
  Layout l = rev2_layout();
  // K is a 64-bit integer column, the only integer type of FITS tables wide enough for these
  // limits. The changed types are themselves reported as COLUMN_TYPE.
  l.target = fx::with_tform(l.target, "TARGET_ID", "K");
  l.array = fx::with_tform(l.array, "STA_INDEX", "K");
  l.vis2 = fx::with_tform(fx::with_tform(l.vis2, "CORRINDX_VIS2DATA", "K"), "STA_INDEX", "2K");
  l.t3 = fx::with_tform(fx::with_tform(l.t3, "TARGET_ID", "D"), "STA_INDEX", "3D");
  // With the two targets renumbered to the limits, the TARGET_ID 1 in the data rows no longer
  // names a target.
  l.edit["OI_TARGET"] = [=](FitsBuilder &b) { put_ll(b.fptr(), "TARGET_ID", 1, {lo}); put_ll(b.fptr(), "TARGET_ID", 2, {hi}); };
  l.edit["OI_ARRAY"] = [=](FitsBuilder &b) {
    put_ll(b.fptr(), "STA_INDEX", 1, {lo});
    put_ll(b.fptr(), "STA_INDEX", 4, {hi});
  };
  l.edit["OI_VIS2"] = [=](FitsBuilder &b) {
    // A range of three channels from here would end at LLONG_MAX + 2, so its end cannot be
    // computed before the start has been compared with NDATA.
    put_ll(b.fptr(), "CORRINDX_VIS2DATA", 1, {hi});
    put_ll(b.fptr(), "CORRINDX_VIS2DATA", 2, {lo});
    put_ll(b.fptr(), "STA_INDEX", 3, {hi, lo});
  };
  l.edit["OI_T3"] = [](FitsBuilder &b) {
    put(b.fptr(), "TARGET_ID", 1, {1e300});
    put(b.fptr(), "TARGET_ID", 2, {NAN});
    // None of the three converts to a 64-bit integer: 1e19 is just above the largest, about
    // 9.22e18, and in C++ such a conversion is undefined, so the value has to be tested as a real
    // first.
    put(b.fptr(), "STA_INDEX", 3, {-1e300, NAN, 1e19});
  };
  std::string path = fx::temp_path("ends.fits");
  build(path, l);
  Found f;
  check(path, 0, &f);
  ASSERT_EQ(f.status, 0);
  std::set<std::string> rules;
  for (const qv_finding &x : f.list) rules.insert(x.rule);
  // Asks for these rules at least. Other findings are allowed, as the changed types and indices
  // have further consequences.
  for (const char *r : {"COLUMN_TYPE", "TARGET_ID_UNKNOWN", "STA_INDEX_UNKNOWN", "CORRINDX_RANGE",
                        "STATION_INDEX_INVALID"})
    EXPECT_TRUE(rules.count(r)) << r << describe(f);
}

std::string data_file(const char *name) {
  const char *dir = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(dir ? dir : "..") + "/tests/data/" + name;
}

// What the checker finds on real files, each finding confirmed by reading
// the files independently (astropy): the count of findings per rule, and
// the findings that matter most.
TEST(Check, RealFiles) {
  struct File {
    const char *name;
    // Holds the number of findings per rule, not of rows. Whole maps are compared, so a rule that
    // is not listed must not appear at all.
    std::map<std::string, int> rules;
  } files[] = {
      // VELTYP 'UNKNOWN'; AMPTYP and PHITYP in OI_VIS; VISDATA and VISERR.
      {"amber-rev1.fits", {{"COLUMN_VALUE", 1}, {"REV2_KEYWORD_IN_REV1", 2}, {"UNKNOWN_COLUMN", 2}}},
      // TEL_NAME 3A, STA_NAME 2A, TARGET 8A, VELTYP, VELDEF and SPECTYP 7A;
      // ARRAYX..Z 6403 km from the centre; TIME in seconds in the six
      // OI_VIS, OI_VIS2, OI_T3; FLUX for FLUXDATA in both OI_FLUX; NDIT,
      // NVALID and the rest.
      {"gravity-rev2.fits",
       {{"STRING_WIDTH", 6}, {"ARRAY_CENTER", 1}, {"COLUMN_VALUE", 1}, {"TIME_NONZERO", 6},
        {"COLUMN_MISSING", 2}, {"UNKNOWN_COLUMN", 37}}},
      // TARGET and SPECTYP 32A; VELTYP 'UNKNOWN'; four zero diameters; the
      // array centre at 0,0,0; T3AMP and T3AMPERR NaN on unflagged points.
      {"wide-strings-rev2.fits",
       {{"STRING_WIDTH", 2}, {"COLUMN_VALUE", 1}, {"DIAMETER_NOT_POSITIVE", 1},
        {"ARRAY_CENTER", 1}, {"DATA_NAN", 2}}},
  };
  for (const File &file : files) {
    SCOPED_TRACE(file.name);
    Found f;
    check(data_file(file.name), 0, &f);
    ASSERT_EQ(f.status, 0);
    std::map<std::string, int> rules;
    for (const qv_finding &x : f.list) rules[x.rule]++;
    EXPECT_EQ(rules, file.rules) << describe(f);
  }
  // The counts above do not say where a finding lies, so the file is checked again for the HDUs of
  // its two OI_FLUX tables.
  Found gravity;
  check(data_file("gravity-rev2.fits"), 0, &gravity);
  std::vector<int> fluxdata;
  for (const qv_finding &x : gravity.list)
    if (std::string(x.rule) == "COLUMN_MISSING") {
      EXPECT_STREQ(x.item, "FLUXDATA");
      EXPECT_STREQ(x.extname, "OI_FLUX");
      fluxdata.push_back(x.hdu);
    }
  EXPECT_EQ(fluxdata, (std::vector<int>{8, 12}));
  Found wide;
  check(data_file("wide-strings-rev2.fits"), 0, &wide);
  for (const qv_finding &x : wide.list)
    if (std::string(x.rule) == "DIAMETER_NOT_POSITIVE") {
      // Four stations without a diameter make one finding that lists four rows, which is why the
      // map above has 1 for this rule.
      EXPECT_EQ(x.count, 4);
      EXPECT_EQ(std::vector<long long>(x.rows, x.rows + x.nrows), (std::vector<long long>{1, 2, 3, 4}));
    }
}

TEST(Check, SampleHasNoError) {
  Found f;
  check(std::string(std::getenv("QUORVEL_SOURCE_DIR") ? std::getenv("QUORVEL_SOURCE_DIR") : "..") +
            "/examples/sample.fits",
        0, &f);
  EXPECT_EQ(f.status, 0);
  // The sample may have warnings and notes for information; the worst severity just has to stay
  // below an error.
  EXPECT_LT(qv_findings_worst(f.raw, f.n), QV_CHECK_ERROR) << describe(f);
}

} // namespace
