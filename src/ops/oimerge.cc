// Merging complete models. Nothing is renamed, renumbered or matched without
// a note; nothing is written whose references do not resolve: the inputs are
// checked whole before the output is begun.
#include "error.hh"
#include "oimodel.hh"
#include "oimerge.h"

#include <fitsio.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oiconvert.h"
#include "oimodel.hh"
#include "oiprimary.hh"
#include "oischema.hh"

using namespace quorvel;


// ------------------------------------------------------------ precession

namespace {

// One arcsecond in radians: multiplying by it takes arcseconds to radians, dividing takes radians
// to arcseconds.
const double kArcsec = M_PI / (180.0 * 3600.0);

// Unit vector of a position (degrees).
void unit_vector(double ra, double dec, double v[3]) {
  double a = ra * M_PI / 180.0, d = dec * M_PI / 180.0;
  v[0] = std::cos(d) * std::cos(a);
  v[1] = std::cos(d) * std::sin(a);
  v[2] = std::sin(d);
}

// IAU 1976 precession (Lieske et al. 1977) of a unit vector from one
// equinox to another, both taken as Julian epochs. FK4's E-terms and
// equinox correction (up to about an arcsecond between B1950 and J2000) are
// not applied: targets of such catalogues may need a wider separation.
void precess(double from, double to, double v[3]) {
  // An equinox that is NaN, as match_targets gives for a table without EQUINOX, leaves the vector
  // as it is, so that the two positions are compared as they stand.
  if (from == to || !std::isfinite(from) || !std::isfinite(to)) return;
  // Julian centuries: T from J2000 to the starting equinox, t from there to the final one. From
  // 1950 to 2000, T is -0.5 and t is 0.5.
  double T = (from - 2000.0) / 100.0, t = (to - from) / 100.0;
  // The linear rate that zeta and z share, in arcseconds per century at the starting equinox.
  double w = 2306.2181 + (1.39656 - 0.000139 * T) * T;
  // Each of the three angles is a cubic in t without a constant term, so all go to zero with the
  // interval. The factor kArcsec turns them into radians.
  double zeta = (w + ((0.30188 - 0.000344 * T) + 0.017998 * t) * t) * t * kArcsec;
  double z = (w + ((1.09468 + 0.000066 * T) + 0.018203 * t) * t) * t * kArcsec;
  double theta = ((2004.3109 + (-0.85330 - 0.000217 * T) * T) +
                  ((-0.42665 - 0.000217 * T) - 0.041833 * t) * t) *
                 t * kArcsec;
  double cz = std::cos(zeta), sz = std::sin(zeta), cZ = std::cos(z), sZ = std::sin(z);
  double ct = std::cos(theta), st = std::sin(theta);
  // The product of three rotations, by zeta about the pole, by theta about the y axis and by z
  // about the new pole. It keeps lengths, so a unit vector remains one.
  double p[3][3] = {{cZ * ct * cz - sZ * sz, -cZ * ct * sz - sZ * cz, -cZ * st},
                    {sZ * ct * cz + cZ * sz, -sZ * ct * sz + cZ * cz, -sZ * st},
                    {st * cz, -st * sz, ct}};
  // The result is built apart from v, since every row of the product needs all three of the old
  // components.
  double r[3];
  for (int i = 0; i < 3; i++) r[i] = p[i][0] * v[0] + p[i][1] * v[1] + p[i][2] * v[2];
  std::memcpy(v, r, sizeof r);
}

} // namespace

// The angle between two positions in arcseconds, from 0 to 648000. A NaN coordinate makes the
// result NaN, which passes no "within the limit" test.
extern "C" double qv_target_separation(double ra1, double dec1, double equinox1, double ra2,
                                       double dec2, double equinox2) {
  double a[3], b[3];
  unit_vector(ra1, dec1, a);
  unit_vector(ra2, dec2, b);
  // The second position is carried to the equinox of the first. The angle would be the same the
  // other way round up to the precision of the precession angles.
  precess(equinox2, equinox1, b);
  // atan2 of the cross and dot products: exact at small separations.
  double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                 a[0] * b[1] - a[1] * b[0]};
  // For unit vectors these are the sine and the cosine of the angle. An arc cosine of the dot
  // product alone would lose the digits that matter for angles of about an arcsecond.
  double cross = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  return std::atan2(cross, dot) / kArcsec;
}

// ------------------------------------------------------------ merging

namespace {

// A failure of the data, its reason on CFITSIO's stack.
struct Refused {
  // The text that reaches the user. Run puts the input's name before what survey throws, and merge
  // turns any Refused into an error message and BAD_OPTION.
  std::string why;
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A target name as name matching compares it: no blanks, one case.
std::string name_key(const std::string &name) {
  std::string k;
  // Both "alf Lyr" and "ALF LYR " become "ALFLYR". The casts are needed because isspace and
  // toupper are undefined for negative char values.
  for (char ch : name)
    if (!std::isspace(static_cast<unsigned char>(ch)))
      k += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return k;
}

// The index counts from 0 with the primary HDU first, the label from 1 as FITS users count: index
// 2 is written "HDU 3".
std::string hdu_label(const qv_file *file, const qv_hdu *hdu) {
  return "HDU " + std::to_string(qv_file_hdu_index(file, hdu) + 1) + " (" +
         qv_hdu_extname(hdu) + ")";
}

// The integer cells of a column (nrows x row_elems of them).
std::vector<long long> integers(const qv_hdu *hdu, const qv_column *c) {
  // The array comes from the C side of the model and is released with free once copied. Elements
  // lie row after row, so element e of row r is at r * row_elems + e.
  int st = 0;
  long long *v = qv_column_to_long(c, &st);
  if (v == nullptr) {
    throw Refused{std::string("column ") + qv_column_name(c) + " does not hold integers"};
  }
  std::vector<long long> out(v, v + qv_hdu_nrows(hdu) * qv_column_row_elems(c));
  free(v);
  return out;
}

// Stores an integer in an integer column's cell.
void store_integer(qv_column *c, long long k, long long value) {
  // The value is the raw cell, before TSCAL and TZERO, and is cut to the type without a check.
  // store_physical tests the range before it calls this.
  void *data = qv_column_data(c);
  switch (qv_column_type(c)) {
  case 'B': static_cast<unsigned char *>(data)[k] = static_cast<unsigned char>(value); break;
  case 'I': static_cast<int16_t *>(data)[k] = static_cast<int16_t>(value); break;
  case 'J': static_cast<int32_t *>(data)[k] = static_cast<int32_t>(value); break;
  case 'K': static_cast<int64_t *>(data)[k] = value; break;
  default: break;
  }
}

// The largest value a column of integers holds unscaled.
long long integer_limit(const qv_column *c) {
  // The 0 for other types has a use: merged_targets compares the number of targets with it, so a
  // TARGET_ID column that is not of integers refuses the first target.
  switch (qv_column_type(c)) {
  case 'B': return 255;
  case 'I': return INT16_MAX;
  case 'J': return INT32_MAX;
  case 'K': return INT64_MAX;
  default: return 0;
  }
}

bool is_integer_type(char t) { return t == 'B' || t == 'I' || t == 'J' || t == 'K'; }

// Stores the physical value v in element k of a numeric column through its
// TSCAL and TZERO; false where the column cannot hold v exactly (an integer
// column) or at all.
bool store_physical(qv_column *c, long long k, double v) {
  double scale = qv_column_scale(c), zero = qv_column_zero(c);
  // FITS defines the physical value as TZERO + TSCAL * raw, and this is its inverse. With TZERO
  // 32768 and TSCAL 1, the value 40000 is stored as 7232, which fits a 16-bit column.
  double raw = (v - zero) / scale;
  void *data = qv_column_data(c);
  switch (qv_column_type(c)) {
  // Floating columns take the nearest value they can hold; the exactness test below is for integer
  // columns.
  case 'E': static_cast<float *>(data)[k] = static_cast<float>(raw); return true;
  case 'D': static_cast<double *>(data)[k] = raw; return true;
  // A logical cell is set from the physical value itself, not from the unscaled one.
  case 'L': static_cast<unsigned char *>(data)[k] = v != 0; return true;
  case 'B': case 'I': case 'J': case 'K': {
    // The type's range; both bounds exact in a double (hi is the limit + 1).
    double hi = 2.0 * static_cast<double>(integer_limit(c) / 2 + 1);
    double lo = qv_column_type(c) == 'B' ? 0.0 : -hi;
    // Written as a negation so that NaN is refused too. It must come before llround, whose result
    // is unspecified for a value out of range.
    if (!(raw >= lo && raw < hi)) return false;
    long long n = std::llround(raw);
    // The round trip shows whether the cell gives back v exactly. At scale 1, 2.5 rounds to 3 and
    // is refused; 32767.6 passes the range test, rounds to 32768 and is refused here before it
    // could be stored.
    if (static_cast<double>(n) * scale + zero != v) return false;
    store_integer(c, k, n);
    return true;
  }
  default: return false;
  }
}

// Sets a string keyword, failing as the model does.
void set_string(qv_header *h, const char *key, const std::string &value) {
  int st = 0;
  if (qv_header_set_string(h, key, value.c_str(), nullptr, &st))
    throw Refused{std::string("cannot set ") + key + " to '" + value + "'"};
}

// One input as the merge sees it.
struct Input {
  const qv_file *file;
  // Null when the inputs are only read. Otherwise run moves or removes its extensions as it goes,
  // so pointers to its tables must not be followed after their turn.
  qv_file *consumed = nullptr; // the same file, when the merge frees what it merged
  // Used in notes and error messages and in the HISTORY cards: the name given by the caller, or
  // "input N".
  std::string name;
  const qv_hdu *targets = nullptr;   // its OI_TARGET
  std::map<long long, int> targetRow; // TARGET_ID -> row
  // name -> table, for OI_ARRAY, OI_WAVELENGTH, OI_CORR
  std::map<std::string, const qv_hdu *> tables[QV_NKINDS];
  // STA_INDEX values of each OI_ARRAY
  std::map<const qv_hdu *, std::set<long long>> stations;
  // what its names and target ids become
  std::map<std::string, std::string> rename[QV_NKINDS];
  // match_targets gives every row of OI_TARGET an entry here, and survey has checked every
  // TARGET_ID against those rows, so copy_references can look ids up with at().
  std::map<long long, long long> newId;
  // The data tables' INSNAMEs and ARRNAMEs
  std::set<std::string> insnames, arrnames;

  // A string keyword of one of its HDUs, looked up once (header lookups
  // cost more than the merge of a small table); nullptr when absent or blank.
  const std::string *key(const qv_hdu *hdu, const char *keyword) const {
    auto at = keys.find({hdu, keyword});
    // A keyword that is absent or blank is remembered as well, with false, so it is not searched
    // for again. The pointer returned stays good for later calls, since map entries do not move
    // when others are added.
    if (at == keys.end()) {
      std::string v;
      bool has = primary::get_string(qv_hdu_header_const(hdu), keyword, &v) && !v.empty();
      at = keys.emplace(std::make_pair(hdu, std::string(keyword)), std::make_pair(has, v)).first;
    }
    return at->second.first ? &at->second.second : nullptr;
  }

private:
  // Mutable because a lookup through a const Input fills it. The key is the address of the HDU
  // with the keyword, and the flag tells a real value from an absent one.
  mutable std::map<std::pair<const qv_hdu *, std::string>, std::pair<bool, std::string>> keys;
};

// The kinds that other tables refer to by name. survey, match_names and copy_references all loop
// over this list, so a kind put here is checked, matched and renamed alike.
const int kNamedKinds[] = {QV_OI_ARRAY, QV_OI_WAVELENGTH, QV_OI_CORR};

// The result is used without a test for null, so each kind in kNamedKinds must have a name keyword
// in the schema.
const char *name_key_of(int kind) {
  const schema::Table *t = schema::table(kind);
  return t ? t->nameKey : nullptr;
}

// The name of a table that a data table's keyword gives, checked to resolve.
const qv_hdu *resolve(const Input &in, const qv_hdu *hdu, const char *keyword, int kind,
                      bool required) {
  // Needs the input's tables map filled already. Null comes back only for an absent keyword that
  // is not required; a name that is given must resolve even where it is optional, as CORRNAME is.
  const std::string *name = in.key(hdu, keyword);
  if (name == nullptr) {
    if (required)
      throw Refused{hdu_label(in.file, hdu) + " has no " + keyword};
    return nullptr;
  }
  const std::string &v = *name;
  auto it = in.tables[kind].find(v);
  if (it == in.tables[kind].end())
    throw Refused{hdu_label(in.file, hdu) + ": " + keyword + " '" + v + "' names no " +
                  qv_kind_name(kind) + " table"};
  return it->second;
}

// Checks that every reference of an input resolves, and gathers its names.
void survey(Input &in) {
  // The order matters: first the targets, then the named tables with their stations, then the
  // tables that refer to them. The last pass looks things up in the maps that the first two fill.
  const qv_file *f = in.file;
  int ntargets = qv_file_count(f, QV_OI_TARGET);
  if (ntargets != 1)
    throw Refused{ntargets == 0 ? "no OI_TARGET table"
                                : std::to_string(ntargets) + " OI_TARGET tables"};
  in.targets = qv_file_table(f, QV_OI_TARGET, 0);
  const qv_column *ids = qv_hdu_find_column(in.targets, "TARGET_ID");
  if (ids == nullptr) throw Refused{"OI_TARGET has no TARGET_ID column"};
  std::vector<long long> idv = integers(in.targets, ids);
  // With one element per row the position in idv is the row number, which the loop below stores in
  // targetRow.
  if (qv_column_row_elems(ids) != 1) throw Refused{"OI_TARGET's TARGET_ID is not one per row"};
  // An id given twice is refused, since a data row with that id could mean either target.
  for (size_t r = 0; r < idv.size(); r++)
    if (!in.targetRow.emplace(idv[r], static_cast<int>(r)).second)
      throw Refused{"TARGET_ID " + std::to_string(idv[r]) + " twice in OI_TARGET"};

  for (int kind : kNamedKinds)
    for (int i = 0; i < qv_file_count(f, kind); i++) {
      const qv_hdu *t = qv_file_table(f, kind, i);
      const std::string *given = in.key(t, name_key_of(kind));
      if (given == nullptr) throw Refused{hdu_label(f, t) + " has no " + name_key_of(kind)};
      // The name is what other tables refer to, so two tables of one kind with the same name in
      // one input would leave those references undecided. The same name in two inputs is settled
      // later, by match_names.
      const std::string &name = *given;
      if (!in.tables[kind].emplace(name, t).second)
        throw Refused{"two " + std::string(qv_kind_name(kind)) + " tables named '" + name + "'"};
      if (kind == QV_OI_ARRAY) {
        const qv_column *s = qv_hdu_find_column(t, "STA_INDEX");
        if (s == nullptr) throw Refused{hdu_label(f, t) + " has no STA_INDEX column"};
        std::vector<long long> v = integers(t, s);
        in.stations[t].insert(v.begin(), v.end());
      }
    }

  // Starts at 1 because index 0 is the primary HDU, which holds no table.
  for (int i = 1; i < qv_file_nhdu(f); i++) {
    const qv_hdu *hdu = qv_file_hdu(f, i);
    int kind = qv_hdu_kind(hdu);
    if (kind == QV_OTHER) {
      // Held whole, such a table's references could not be followed.
      if (qv_kind_of(qv_hdu_extname(hdu)) != QV_OTHER)
        throw Refused{hdu_label(f, hdu) + " is not a table of columns: its references cannot "
                                          "be followed"};
      // An HDU whose EXTNAME is none of the OIFITS tables is not checked further; run carries it
      // over as it is.
      continue;
    }
    if (!qv_kind_is_data(kind) && kind != QV_OI_INSPOL) continue;
    // OI_INSPOL differs from the data tables in two ways: its ARRNAME is required, and its INSNAME
    // is a column with a name for each row instead of a keyword.
    bool inspol = kind == QV_OI_INSPOL;
    if (!inspol) resolve(in, hdu, "INSNAME", QV_OI_WAVELENGTH, true);
    const qv_hdu *array = resolve(in, hdu, "ARRNAME", QV_OI_ARRAY, inspol);
    if (!inspol) {
      // Neither lookup can be null here: resolve has refused a missing INSNAME, and array is set
      // only where ARRNAME was found. primary_header uses these names for INSTRUME and TELESCOP.
      in.insnames.insert(*in.key(hdu, "INSNAME"));
      if (array) in.arrnames.insert(*in.key(hdu, "ARRNAME"));
    }
    if (kind != QV_OI_INSPOL) resolve(in, hdu, "CORRNAME", QV_OI_CORR, false);
    if (const qv_column *c = qv_hdu_find_column(hdu, "TARGET_ID"))
      for (long long id : integers(hdu, c))
        if (!in.targetRow.count(id))
          throw Refused{hdu_label(f, hdu) + ": TARGET_ID " + std::to_string(id) +
                        " is no target of OI_TARGET"};
    // Station numbers have a meaning only within an OI_ARRAY. A data table without ARRNAME has
    // none to be checked against, and its numbers are left alone.
    if (const qv_column *c = qv_hdu_find_column(hdu, "STA_INDEX"); c && array) {
      const std::set<long long> &known = in.stations.at(array);
      for (long long s : integers(hdu, c))
        if (!known.count(s))
          throw Refused{hdu_label(f, hdu) + ": STA_INDEX " + std::to_string(s) +
                        " is no station of its OI_ARRAY"};
    }
    if (inspol) {
      const qv_column *c = qv_hdu_find_column(hdu, "INSNAME");
      if (c == nullptr) throw Refused{hdu_label(f, hdu) + " has no INSNAME column"};
      // Each row must name a table. An empty cell is refused as well, because a table with a blank
      // name was refused above and "" is therefore in no map.
      for (long long r = 0; r < qv_hdu_nrows(hdu); r++) {
        int st = 0;
        std::unique_ptr<char, decltype(&free)> s(qv_column_string(c, r, &st), free);
        if (!in.tables[QV_OI_WAVELENGTH].count(s ? s.get() : ""))
          throw Refused{hdu_label(f, hdu) + ": INSNAME '" + (s ? s.get() : "") +
                        "' names no OI_WAVELENGTH table"};
      }
    }
  }
}

// ---- identical tables

bool same_double_key(const qv_header *a, const qv_header *b, const char *key) {
  // A keyword absent from both is no difference. Values are compared by their bits, so two equal
  // NaNs agree while 0 and -0 do not.
  double x = 0, y = 0;
  int sa = 0, sb = 0;
  qv_header_get_double(a, key, &x, &sa);
  qv_header_get_double(b, key, &y, &sb);
  if (sa || sb) return sa == sb;
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// The presence is compared as well as the value, so a keyword that only one header has is a
// difference even when its value is empty.
bool same_string_key(const qv_header *a, const qv_header *b, const char *key) {
  std::string x, y;
  bool ha = primary::get_string(a, key, &x), hb = primary::get_string(b, key, &y);
  return ha == hb && x == y;
}

bool same_long_key(const qv_header *a, const qv_header *b, const char *key) {
  long long x = 0, y = 0;
  int sa = 0, sb = 0;
  qv_header_get_long(a, key, &x, &sa);
  qv_header_get_long(b, key, &y, &sb);
  return sa == sb && x == y;
}

// The row count must hold for both columns; same_content has compared the two counts first. Equal
// type and repeat then make one byte count right for both.
bool same_column(const qv_column *a, const qv_column *b, long long nrows) {
  if (qv_column_type(a) != qv_column_type(b) || qv_column_repeat(a) != qv_column_repeat(b) ||
      strcmp(qv_column_unit(a), qv_column_unit(b)) != 0)
    return false;
  // The cells are compared raw further down, so scale and zero must agree for equal cells to mean
  // equal values.
  double sa = qv_column_scale(a), sb = qv_column_scale(b);
  double za = qv_column_zero(a), zb = qv_column_zero(b);
  if (std::memcmp(&sa, &sb, sizeof sa) || std::memcmp(&za, &zb, sizeof za)) return false;
  long long na = 0, nb = 0;
  if (qv_column_tnull(a, &na) != qv_column_tnull(b, &nb) || na != nb) return false;
  // No more than eight axes are asked for and compared, which is what min guards when a column
  // reports more.
  long da[8], db[8];
  int nda = qv_column_dims(a, da, 8), ndb = qv_column_dims(b, db, 8);
  if (nda != ndb || std::memcmp(da, db, sizeof(long) * std::min(nda, 8))) return false;
  size_t bytes = static_cast<size_t>(nrows) * qv_column_row_elems(a) * qv_column_elem_size(a);
  if (std::memcmp(qv_column_data_const(a), qv_column_data_const(b), bytes)) return false;
  // The mask has one byte per element, hence the division by the element size. A mask on one side
  // only counts as a difference.
  const unsigned char *ua = qv_column_undefined(a), *ub = qv_column_undefined(b);
  if ((ua == nullptr) != (ub == nullptr)) return false;
  return ua == nullptr || std::memcmp(ua, ub, bytes / qv_column_elem_size(a)) == 0;
}

// The same columns with the same values and the same defining keywords,
// bit for bit.
bool same_content(const qv_hdu *a, const qv_hdu *b, int kind) {
  // With equal column counts, finding each column of a in b is enough: the order may differ, the
  // names may not. The strcmp asks for the exact spelling whatever the lookup accepts.
  if (qv_hdu_nrows(a) != qv_hdu_nrows(b) || qv_hdu_ncols(a) != qv_hdu_ncols(b)) return false;
  for (int i = 0; i < qv_hdu_ncols(a); i++) {
    const qv_column *ca = qv_hdu_column(a, i);
    const qv_column *cb = qv_hdu_find_column(b, qv_column_name(ca));
    if (cb == nullptr || strcmp(qv_column_name(ca), qv_column_name(cb)) != 0 ||
        !same_column(ca, cb, qv_hdu_nrows(a)))
      return false;
  }
  // The table's own name is not compared here, since match_names compares only tables of one name.
  // For OI_WAVELENGTH the columns decide alone.
  const qv_header *ha = qv_hdu_header_const(a), *hb = qv_hdu_header_const(b);
  if (kind == QV_OI_ARRAY)
    return same_string_key(ha, hb, "FRAME") && same_double_key(ha, hb, "ARRAYX") &&
           same_double_key(ha, hb, "ARRAYY") && same_double_key(ha, hb, "ARRAYZ");
  if (kind == QV_OI_CORR) return same_long_key(ha, hb, "NDATA");
  return true;
}

// ---- the merge

class Merger {
public:
  // Holds the caller's inputs by reference and fills in their rename and newId maps, so the vector
  // must outlive the Merger. The options are copied.
  Merger(std::vector<Input> &inputs, const qv_merge_options &opt)
      : in_(inputs), opt_(opt) {}
  qv_file *run(int *status);

private:
  // A target of the output as the first input that had it gives it: the input, its row there, and
  // the name and position that later targets are compared with.
  struct Target {
    int input, row;
    std::string name;
    double ra, dec, equinox;
  };
  // A named table that goes into the output. The original name is what its input calls it, the
  // other what the output will call it; they differ only after a clash.
  struct Named {
    std::string original, name;
    int input;
    const qv_hdu *table;
  };

  // run calls both once every input has passed survey, and before anything is written.
  void match_targets();
  void match_names();
  void primary_header(qv_file *out, int revision);
  qv_hdu *merged_targets(qv_file *out);
  void copy_references(qv_hdu *hdu, const qv_hdu *src, const Input &in,
                       const std::string &label);
  bool unique_extver(qv_hdu *hdu, const Input &in, const std::string &label, bool noteIt);
  void note(qv_file *out, const std::string &text) { notes_.push_back(text), (void)out; }

  std::vector<Input> &in_;
  qv_merge_options opt_;
  // The place in this list fixes the number: the target at position k gets TARGET_ID k + 1.
  std::vector<Target> targets_;
  std::vector<Named> named_[QV_NKINDS];
  // Gathered during the merge and attached to the output by run once all tables are in place.
  std::vector<std::string> notes_;
  // For each upper-case EXTNAME, the EXTVERs already used in the output.
  std::map<std::string, std::set<long long>> extvers_;
};

// Suppose the first input has targets 5 and 7: they become 1 and 2. If the second input's 5
// matches target 2, its newId maps 5 to 2; if its 9 matches nothing, it is added as target 3.
void Merger::match_targets() {
  for (size_t i = 0; i < in_.size(); i++) {
    Input &in = in_[i];
    const qv_hdu *t = in.targets;
    // Gives NaN for every row when the column is missing, has several values per row or cannot be
    // converted. A row without a position then matches nothing by separation.
    auto doubles = [&](const char *col) {
      std::vector<double> v(qv_hdu_nrows(t), NAN);
      const qv_column *c = qv_hdu_find_column(t, col);
      int st = 0;
      double *d = c && qv_column_row_elems(c) == 1 ? qv_column_to_double(c, &st) : nullptr;
      if (d != nullptr) std::copy(d, d + v.size(), v.begin());
      free(d);
      return v;
    };
    std::vector<double> ra = doubles("RAEP0"), dec = doubles("DECEP0"), eq = doubles("EQUINOX");
    const qv_column *names = qv_hdu_find_column(t, "TARGET");
    const qv_column *ids = qv_hdu_find_column(t, "TARGET_ID");
    std::vector<long long> idv = integers(t, ids);
    // A file's own targets are distinct: each merged target takes at most
    // one of them.
    std::set<size_t> taken;
    for (long long r = 0; r < qv_hdu_nrows(t); r++) {
      std::string name;
      if (names != nullptr) {
        int st = 0;
        char *s = qv_column_string(names, r, &st);
        if (s) name = s;
        free(s);
      }
      size_t found = targets_.size();
      double sep = 0;
      // The first input is never matched, so its rows become the first targets in their own order.
      // merged_targets depends on this when it copies that table's rows unchanged.
      for (size_t k = 0; k < targets_.size() && i > 0; k++) {
        const Target &m = targets_[k];
        // Passes over the targets this same input has added and those that one of its earlier rows
        // has matched.
        if (m.input == static_cast<int>(i) || taken.count(k)) continue;
        if (opt_.match_by_name) {
          if (name_key(name) == name_key(m.name)) {
            found = k;
            break;
          }
          continue;
        }
        double s = qv_target_separation(m.ra, m.dec, m.equinox, ra[r], dec[r], eq[r]);
        // The first target within the limit is taken, not the nearest, so the order of the inputs
        // counts. The limit itself is included, and a NaN separation fails the test.
        if (s <= opt_.separation) {
          found = k;
          sep = s;
          break;
        }
      }
      if (found == targets_.size()) {
        targets_.push_back({static_cast<int>(i), static_cast<int>(r), name, ra[r], dec[r], eq[r]});
      } else {
        taken.insert(found);
        // A note longer than the buffer is cut by snprintf.
        char text[256];
        if (opt_.match_by_name)
          std::snprintf(text, sizeof text, "target '%s' (TARGET_ID %lld of %s) is target %zu "
                        "'%s' of %s (same name)", name.c_str(), idv[r], in.name.c_str(),
                        found + 1, targets_[found].name.c_str(),
                        in_[targets_[found].input].name.c_str());
        else
          std::snprintf(text, sizeof text, "target '%s' (TARGET_ID %lld of %s) is target %zu "
                        "'%s' of %s (%.3g arcsec apart%s)", name.c_str(), idv[r],
                        in.name.c_str(), found + 1, targets_[found].name.c_str(),
                        in_[targets_[found].input].name.c_str(), sep,
                        eq[r] != targets_[found].equinox ? ", equinoxes precessed" : "");
        notes_.push_back(text);
      }
      // A new target was appended at position found, so the same formula serves for matched and
      // new ones.
      in.newId[idv[r]] = static_cast<long long>(found) + 1;
    }
  }
}

void Merger::match_names() {
  for (int kind : kNamedKinds) {
    std::vector<Named> &merged = named_[kind];
    // Every name some input gives: a new name must be none of them.
    std::set<std::string> given;
    // Names of inputs still to come are gathered too. Otherwise an invented name such as X_1 could
    // later meet a table that has that name by itself.
    for (const Input &in : in_)
      for (auto &[name, t] : in.tables[kind]) given.insert(name), (void)t;
    // One counter per original name, running across all inputs, so a suffix already tried is not
    // tried again.
    std::map<std::string, int> suffix;
    for (size_t i = 0; i < in_.size(); i++) {
      Input &in = in_[i];
      // In file order, so that renaming follows the order of the input.
      for (int k = 0; k < qv_file_count(in.file, kind); k++) {
        const qv_hdu *t = qv_file_table(in.file, kind, k);
        std::string name = *in.key(t, name_key_of(kind));
        const Named *same = nullptr;
        bool clash = false;
        // Tables are compared by original name, and the search goes on after a clash. If input 1
        // has X, input 2 a different X renamed X_1, and input 3 the same X as input 2, the third
        // is found equal to the second and becomes X_1.
        for (const Named &m : merged) {
          if (m.original != name) continue;
          if (same_content(m.table, t, kind)) {
            same = &m;
            break;
          }
          clash = true;
        }
        // Only the rename is recorded. The table is not added to the list, which is how run knows
        // to leave it out of the output.
        if (same != nullptr) {
          in.rename[kind][name] = same->name;
          if (same->name != name)
            notes_.push_back(std::string(qv_kind_name(kind)) + " '" + name + "' of " +
                             in.name + " is '" + same->name + "' of " +
                             in_[same->input].name + " (same content)");
          continue;
        }
        std::string out = name;
        if (clash) {
          // The new name must be neither one that an input gives nor one made for an earlier
          // clash.
          std::set<std::string> used = given;
          for (const Named &m : merged) used.insert(m.name);
          do out = name + "_" + std::to_string(++suffix[name]);
          while (used.count(out));
          // A string value of 68 characters is the longest that fits one FITS card: 80 less the
          // keyword, the "= " and two quotes.
          if (out.size() > 68)
            throw Refused{in.name + ": " + qv_kind_name(kind) + " '" + name +
                          "' clashes with another of its name, and '" + out + "' is too long"};
          notes_.push_back(std::string(qv_kind_name(kind)) + " '" + name + "' of " + in.name +
                           " differs from the one of " + in_[merged.front().input].name +
                           ": renamed '" + out + "'");
        }
        merged.push_back({name, out, static_cast<int>(i), t});
        in.rename[kind][name] = out;
      }
    }
  }
}

// The merged primary header: each keyword's common value, MULTI where the
// inputs differ (the earliest DATE-OBS), DATE now, a HISTORY card per input.
void Merger::primary_header(qv_file *out, int revision) {
  qv_header *h = qv_hdu_header(qv_file_hdu(out, 0));
  // Primary headers run to thousands of cards: each is looked through once.
  std::vector<std::set<std::string>> present;
  for (const Input &in : in_)
    present.push_back(primary::keywords(qv_hdu_header_const(qv_file_hdu(in.file, 0))));
  // The list of keywords ends with a null pointer.
  for (int k = 0; primary::kKeywords[k] != nullptr; k++) {
    const char *key = primary::kKeywords[k];
    // A set keeps each distinct value once and in order. ISO dates sort as text in order of time,
    // so the first DATE-OBS is the earliest.
    std::set<std::string> values;
    for (size_t i = 0; i < in_.size(); i++) {
      // Revision 1 asks nothing of the primary header; its silence says nothing.
      std::string v;
      const Input &in = in_[i];
      bool named = strcmp(key, "INSTRUME") == 0 || strcmp(key, "TELESCOP") == 0;
      if (named && !present[i].count(key)) {
        // What primary::value says, from the names the survey gathered.
        bool ins = key[0] == 'I';
        // The data tables' names come first. Only an input whose data tables give none falls back
        // on the names of all its OI_WAVELENGTH or OI_ARRAY tables.
        std::set<std::string> names = ins ? in.insnames : in.arrnames;
        if (names.empty())
          for (auto &[name, t] : in.tables[ins ? QV_OI_WAVELENGTH : QV_OI_ARRAY])
            names.insert(name), (void)t;
        v = names.empty() ? "" : names.size() == 1 ? *names.begin() : "MULTI";
      } else {
        v = primary::value(in.file, key, &present[i]);
      }
      // An input that says nothing does not turn the others' common value into MULTI.
      if (!v.empty()) values.insert(v);
    }
    if (values.empty()) continue;
    std::string v = strcmp(key, "DATE-OBS") == 0 ? *values.begin()
                    : values.size() == 1         ? *values.begin()
                                                 : "MULTI";
    set_string(h, key, v);
  }
  (void)revision;
  set_string(h, "DATE", primary::now());
  for (size_t i = 0; i < in_.size(); i++) {
    std::string card = "HISTORY merged input " + std::to_string(i + 1) + ": " + in_[i].name;
    // A FITS card has 80 columns: a longer line keeps its first 77 characters and three dots.
    if (card.size() > 80) card = card.substr(0, 77) + "...";
    int st = 0;
    if (qv_header_insert_card(h, -1, card.c_str(), &st)) throw Refused{"cannot add HISTORY"};
  }
}

// Replaces a string column by a wider one at its place, values kept.
qv_column *widen(qv_hdu *hdu, qv_column *c, long width) {
  // Name, unit and cells are copied before the column is removed. The pointer passed in is not to
  // be used afterwards; the caller goes on with the returned one.
  std::string name = qv_column_name(c), unit = qv_column_unit(c);
  // The column must belong to this HDU, as the search ends only where it is found.
  int index = 0;
  while (qv_hdu_column(hdu, index) != c) index++;
  long long n = qv_hdu_nrows(hdu);
  long repeat = qv_column_repeat(c);
  // String cells take one byte per character, so n * repeat is the whole column.
  std::vector<char> old(static_cast<const char *>(qv_column_data_const(c)),
                        static_cast<const char *>(qv_column_data_const(c)) + n * repeat);
  int st = 0;
  qv_hdu_remove_column(hdu, name.c_str(), &st);
  qv_column *w = qv_hdu_add_column(hdu, name.c_str(), 'A', width, nullptr, 0, unit.c_str(),
                                   index, &st);
  if (st) throw Refused{"cannot widen column " + name};
  char *d = static_cast<char *>(qv_column_data(w));
  // Each old cell goes to the start of its wider one and blanks fill the rest. The width must be
  // at least the old repeat.
  for (long long r = 0; r < n; r++) {
    std::memset(d + r * width, ' ', width);
    std::memcpy(d + r * width, old.data() + r * repeat, repeat);
  }
  return w;
}

// One OI_TARGET of every target, numbered 1..N, its columns those of every
// input's OI_TARGET.
qv_hdu *Merger::merged_targets(qv_file *out) {
  // Works in three steps: the columns are settled for all inputs, then the rows are added, then
  // they are filled. Adding or widening columns first means that no cell pointer is taken before
  // the layout is final.
  int st = 0;
  qv_hdu *dst = qv_file_insert_copy(out, in_[0].targets, -1, &st);
  if (dst == nullptr) throw Refused{"cannot copy OI_TARGET"};
  // The rows of the first input, which are also its targets, as match_targets appends them all in
  // order. Rows from here on belong to later inputs.
  long long first = qv_hdu_nrows(dst);
  for (size_t i = 1; i < in_.size(); i++) {
    const qv_hdu *src = in_[i].targets;
    for (int c = 0; c < qv_hdu_ncols(src); c++) {
      const qv_column *s = qv_hdu_column(src, c);
      qv_column *d = qv_hdu_find_column(dst, qv_column_name(s));
      if (d == nullptr) {
        long dims[8];
        int nd = qv_column_dims(s, dims, 8);
        // The new column is unscaled: scaled values go in as doubles.
        char ts = qv_column_type(s);
        if (std::strchr("BIJKED", ts) && (qv_column_scale(s) != 1 || qv_column_zero(s) != 0)) ts = 'D';
        if (!qv_hdu_add_column(dst, qv_column_name(s), ts, qv_column_repeat(s),
                               dims, std::min(nd, 8), qv_column_unit(s), -1, &st))
          throw Refused{std::string("cannot add OI_TARGET column ") + qv_column_name(s)};
        continue;
      }
      char ts = qv_column_type(s), td = qv_column_type(d);
      if (ts == 'A' && td == 'A') {
        // A string column only grows, so that the longest cell of any input fits without being
        // cut. The returned pointer is not needed, since columns are looked up anew for each
        // input.
        if (qv_column_repeat(s) > qv_column_repeat(d)) widen(dst, d, qv_column_repeat(s));
        continue;
      }
      // Types may differ among numeric columns, as the values are converted below, but the number
      // of elements per row must agree.
      bool numeric = ts != 'A' && ts != 'X' && td != 'A' && td != 'X';
      if (!numeric || qv_column_row_elems(s) != qv_column_row_elems(d))
        throw Refused{in_[i].name + ": OI_TARGET column " + qv_column_name(s) + " is " +
                      std::to_string(qv_column_repeat(s)) + ts + " where " + in_[0].name +
                      " has " + std::to_string(qv_column_repeat(d)) + td};
    }
  }
  if (qv_hdu_set_nrows(dst, static_cast<long long>(targets_.size()), &st))
    throw Refused{"cannot size OI_TARGET"};

  // Rows of later inputs, cell by cell, converted where the types differ.
  for (size_t i = 1; i < in_.size(); i++) {
    const qv_hdu *src = in_[i].targets;
    for (int c = 0; c < qv_hdu_ncols(dst); c++) {
      qv_column *d = qv_hdu_column(dst, c);
      const qv_column *s = qv_hdu_find_column(src, qv_column_name(d));
      // An input without this column leaves its rows as the resizing made them.
      if (s == nullptr) continue;
      // Raw cells only where they mean the same values in both.
      long long ns = 0, nd = 0;
      double ss = qv_column_scale(s), sd_ = qv_column_scale(d), zs = qv_column_zero(s),
             zd = qv_column_zero(d);
      // Equal cells mean equal values only with the same scaling and the same TNULL: raw 5 is 5 at
      // scale 1 but 10 at scale 2. For strings the type is enough.
      bool same = qv_column_type(s) == qv_column_type(d) &&
                  (qv_column_type(d) == 'A' ||
                   (!std::memcmp(&ss, &sd_, sizeof ss) && !std::memcmp(&zs, &zd, sizeof zs) &&
                    qv_column_tnull(s, &ns) == qv_column_tnull(d, &nd) && ns == nd));
      std::unique_ptr<double, decltype(&free)> conv(nullptr, free);
      // The column is converted once, to physical values; store_physical then applies the scaling
      // of the output's column.
      if (!same) {
        conv.reset(qv_column_to_double(s, &st));
        if (!conv) throw Refused{std::string("cannot convert column ") + qv_column_name(s)};
      }
      size_t es = qv_column_elem_size(d);
      long elems = qv_column_row_elems(d);
      long selems = qv_column_row_elems(s);
      char *dd = static_cast<char *>(qv_column_data(d));
      const char *sd = static_cast<const char *>(qv_column_data_const(s));
      for (size_t k = first; k < targets_.size(); k++) {
        const Target &t = targets_[k];
        // A row is filled only from the input that first brought the target. For a matched target
        // the later input's values are not used, even where they differ.
        if (t.input != static_cast<int>(i)) continue;
        char *cell = dd + k * elems * es;
        if (same) {
          // For numbers the two sizes are equal by the check above. For strings the output's cell
          // may be wider, and blanks fill what remains.
          long n = std::min(elems, selems);
          std::memcpy(cell, sd + static_cast<size_t>(t.row) * selems * es, n * es);
          if (qv_column_type(d) == 'A') std::memset(cell + n, ' ', elems - n);
          continue;
        }
        for (long e = 0; e < elems; e++) {
          double v = conv.get()[static_cast<size_t>(t.row) * selems + e];
          // A 32-bit value of 40000, for example, does not go into an unscaled 16-bit column, and
          // the merge is refused instead of the value being changed.
          if (!store_physical(d, static_cast<long long>(k) * elems + e, v))
            throw Refused{std::string("OI_TARGET column ") + qv_column_name(d) +
                          ": a value does not fit its type"};
        }
      }
    }
  }
  qv_column *ids = qv_hdu_find_column(dst, "TARGET_ID");
  // The numbering comes last because the cells so far hold the inputs' own ids. The type sets the
  // limit: a column of bytes takes at most 255 targets.
  if (static_cast<long long>(targets_.size()) > integer_limit(ids))
    throw Refused{"too many targets for OI_TARGET's TARGET_ID column"};
  for (size_t k = 0; k < targets_.size(); k++)
    if (!store_physical(ids, static_cast<long long>(k), static_cast<double>(k + 1)))
      throw Refused{"OI_TARGET's TARGET_ID cannot hold target " + std::to_string(k + 1)};
  return dst;
}

// Follows renamed tables and renumbered targets in a copied table.
void Merger::copy_references(qv_hdu *hdu, const qv_hdu *src, const Input &in,
                             const std::string &label) {
  // Called for each OIFITS table that is carried over, the named ones included. A renamed
  // OI_WAVELENGTH gets its new name here in the same way as the tables that refer to it.
  qv_header *h = qv_hdu_header(hdu);
  for (int kind : kNamedKinds) {
    const char *key = name_key_of(kind);
    const std::string *v = in.key(src, key);
    if (v == nullptr) continue;
    auto it = in.rename[kind].find(*v);
    if (it != in.rename[kind].end() && it->second != *v) set_string(h, key, it->second);
  }
  if (qv_column *c = qv_hdu_find_column(hdu, "TARGET_ID")) {
    // All ids are read before any is written, so an exchange such as 1 to 2 and 2 to 1 is made
    // once per cell and never chained.
    std::vector<long long> ids = integers(hdu, c);
    for (size_t k = 0; k < ids.size(); k++) {
      long long to = in.newId.at(ids[k]);
      if (to == ids[k]) continue;
      // store_physical would accept floating columns too; a changed id is written only to an
      // integer column.
      if (!is_integer_type(qv_column_type(c)) || !store_physical(c, static_cast<long long>(k), static_cast<double>(to)))
        throw Refused{in.name + ": " + label + ": TARGET_ID cannot hold target " +
                      std::to_string(to)};
    }
  }
  if (qv_hdu_kind(hdu) == QV_OI_INSPOL) {
    qv_column *c = qv_hdu_find_column(hdu, "INSNAME");
    int st = 0;
    for (long long r = 0; r < qv_hdu_nrows(hdu); r++) {
      std::unique_ptr<char, decltype(&free)> s(qv_column_string(c, r, &st), free);
      // Cannot fail: survey found every cell's name among the input's OI_WAVELENGTH tables, and
      // match_names recorded a new name for each of those.
      const std::string &to = in.rename[QV_OI_WAVELENGTH].at(s.get());
      if (to == s.get()) continue;
      // A cell of 4 characters cannot hold X_SPEC, which needs 6, so the column is widened and c
      // replaced. Rows already done keep their names.
      if (static_cast<long>(to.size()) > qv_column_repeat(c))
        c = widen(hdu, c, static_cast<long>(to.size()));
      if (qv_column_set_string(c, r, to.c_str(), &st)) throw Refused{"cannot rename INSNAME"};
    }
  }
}

// An HDU keeps its EXTNAME; a repeated EXTNAME/EXTVER (absent: 1) takes a
// new EXTVER, so that FITS readers still tell the HDUs apart. Whether it did.
bool Merger::unique_extver(qv_hdu *hdu, const Input &in, const std::string &label,
                           bool noteIt) {
  std::string name = trimmed(qv_hdu_extname(hdu));
  // Without an EXTNAME there is nothing for a reader to look up, so the HDU is left alone.
  if (name.empty()) return false;
  std::string key = name;
  // Names that differ only in case count as the same EXTNAME.
  for (char &ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  long long ver = 1;
  int st = 0;
  if (qv_header_get_long(qv_hdu_header_const(hdu), "EXTVER", &ver, &st)) ver = 1;
  std::set<long long> &used = extvers_[key];
  bool renumbered = used.count(ver) > 0;
  if (renumbered) {
    // One above the highest in use, not the lowest free number: with 1 and 5 taken, a second 1
    // becomes 6. The set cannot be empty, as ver was just found in it.
    long long next = *used.rbegin() + 1;
    // A failed EXTVER lookup above leaves st set, which must not be carried into the next call.
    st = 0;
    if (qv_header_set_long(qv_hdu_header(hdu), "EXTVER", next, nullptr, &st))
      throw Refused{"cannot set EXTVER"};
    if (noteIt)
      notes_.push_back(label + " of " + in.name + ": EXTVER " +
                       std::to_string(ver) + " is taken: EXTVER " + std::to_string(next));
    ver = next;
  }
  used.insert(ver);
  return renumbered;
}

// Everything that can be decided from the inputs is decided first: all are surveyed, then targets
// and names are matched. Only then is the output created and filled, input by input in the order
// given.
qv_file *Merger::run(int *status) {
  for (Input &in : in_) {
    try {
      survey(in);
    } catch (const Refused &r) {
      throw Refused{in.name + ": " + r.why};
    }
  }
  match_targets();
  match_names();
  // The output is built at the highest revision among the inputs, so that no table has to be
  // reduced on the way. Another revision asked for is reached by a conversion at the end.
  int highest = 1;
  for (const Input &in : in_) highest = std::max(highest, qv_file_revision(in.file));
  int revision = opt_.revision ? opt_.revision : highest;

  // Owned here until release, so that a refusal or a failed call partway frees the unfinished
  // output.
  std::unique_ptr<qv_file, decltype(&qv_file_free)> out(qv_file_new(highest), qv_file_free);
  // Written, the merge never replaces one of its inputs.
  for (const Input &in : in_)
    out->sources.insert(out->sources.end(), in.file->sources.begin(), in.file->sources.end());
  primary_header(out.get(), revision);
  bool targetsPlaced = false;
  for (size_t n = 0; n < in_.size(); n++) {
    const Input &in = in_[n];
    size_t primaryBytes = 0;
    qv_hdu_raw_data(qv_file_hdu(in.file, 0), &primaryBytes);
    if (primaryBytes > 0) notes_.push_back("the primary HDU's data of " + in.name + " are not kept");
    int tablesRenumbered = 0;
    // Read once before the loop, because consuming takes HDUs away from the file as it runs.
    int nhdu = qv_file_nhdu(in.file);
    for (int i = 1; i < nhdu; i++) {
      // Consuming, each extension goes once merged: the next is always 1.
      const qv_hdu *src = qv_file_hdu(in.file, in.consumed ? 1 : i);
      // The number is the HDU's place in the input as it was given, also when earlier ones have
      // been taken away. The label is made while src still belongs to the input.
      std::string label = "HDU " + std::to_string(i + 1) + " (" + qv_hdu_extname(src) + ")";
      int kind = qv_hdu_kind(src);
      bool copy = true;
      // The one merged table goes where the first input has its OI_TARGET. It reads the OI_TARGET
      // of every input, so it must be built before any of them is removed; the later ones are then
      // just left out.
      if (kind == QV_OI_TARGET) {
        if (!targetsPlaced)
          tablesRenumbered += unique_extver(merged_targets(out.get()), in, label, false);
        targetsPlaced = true;
        copy = false;
      } else if (kind == QV_OI_ARRAY || kind == QV_OI_WAVELENGTH || kind == QV_OI_CORR) {
        // The table that brought its name: the same file given twice is two inputs.
        copy = false;
        // The list holds only the tables to be kept. One whose content equals an earlier table's
        // is not in it, so it stays out and references to it follow the rename.
        for (const Named &m : named_[kind])
          copy = copy || (m.input == static_cast<int>(n) && m.table == src);
      }
      if (copy) {
        // Consuming, the extension moves: its data are not copied.
        qv_hdu *hdu = in.consumed ? model::move_hdu(in.consumed, 1, out.get())
                                  : qv_file_insert_copy(out.get(), src, -1, status);
        if (hdu == nullptr) return nullptr;
        // OIFITS tables refer to each other by name, never by EXTVER: theirs
        // are renumbered in one line.
        if (kind != QV_OTHER) copy_references(hdu, src, in, label);
        // unique_extver stands first in the expression so that it runs for every HDU. Other HDUs
        // get a note each, while OIFITS tables are only counted for the summary below.
        tablesRenumbered += unique_extver(hdu, in, label, kind == QV_OTHER) && kind != QV_OTHER;
      }
      // A table that was not moved is removed, so that the next extension is again at index 1.
      if (in.consumed && !copy) qv_file_remove_hdu(in.consumed, 1, status);
      if (*status) return nullptr;
    }
    if (tablesRenumbered > 0)
      notes_.push_back(std::to_string(tablesRenumbered) + " OIFITS table" +
                       (tablesRenumbered == 1 ? "" : "s") + " of " + in.name +
                       " renumbered: a new EXTVER where EXTNAME and EXTVER were taken");
  }
  for (const std::string &n : notes_) qv_file_add_note(out.get(), n.c_str());
  // Revision 2 goes through the conversion even when the inputs already have it; revision 1 only
  // when some input is higher.
  if (revision == 2 || revision != highest)
    qv_file_convert_ex(out.get(), revision, opt_.convert_flags, status);
  return *status ? nullptr : out.release();
}

// The work behind both entry points. For a plain merge consumed is null; otherwise it lists the
// same files as the first argument, in the same order.
qv_file *merge(const qv_file *const *files, qv_file *const *consumed, const char *const *names,
               int n, const qv_merge_options *options, int *status) {
  // As in CFITSIO, a call with an error already in status does nothing.
  if (*status) return nullptr;
  qv_merge_options defaults;
  qv_merge_options_init(&defaults);
  const qv_merge_options &opt = options ? *options : defaults;
  // The separation test is a negation so that NaN is refused with the negative values.
  if (n < 1 || files == nullptr || (opt.revision != 0 && opt.revision != 1 && opt.revision != 2) ||
      !(opt.separation >= 0)) {
    quorvel::set_error(QV_ERROR_INVALID, 0, "qv_merge: no inputs, or a bad option");
    *status = BAD_OPTION;
    return nullptr;
  }
  std::vector<Input> inputs;
  for (int i = 0; i < n; i++) {
    Input in;
    in.file = files[i];
    in.consumed = consumed ? consumed[i] : nullptr;
    // A file listed twice would have lost its extensions by its second turn. A plain merge only
    // reads, so it accepts a repeated file.
    for (int k = 0; consumed && k < i; k++)
      if (consumed[k] == consumed[i]) {
        quorvel::set_error(QV_ERROR_INVALID, 0, "qv_merge_consume: one file given twice");
        *status = BAD_OPTION;
        return nullptr;
      }
    in.name = names && names[i] ? names[i] : "input " + std::to_string(i + 1);
    inputs.push_back(std::move(in));
  }
  // Refusals and standard exceptions end here and become an error message with a status, as they
  // must not pass through the C functions that call this.
  try {
    Merger m(inputs, opt);
    return m.run(status);
  } catch (const Refused &r) {
    quorvel::set_error(QV_ERROR_INVALID, 0, "%s", r.why.c_str());
    *status = BAD_OPTION;
    return nullptr;
  } catch (const std::exception &e) {
    quorvel::set_error(QV_ERROR_INVALID, 0, "qv_merge: %s", e.what());
    *status = BAD_OPTION;
    return nullptr;
  }
}

} // namespace

extern "C" {

void qv_merge_options_init(qv_merge_options *options) {
  // By default targets match by position within one arcsecond, and revision 0 stands for the
  // highest among the inputs.
  options->separation = 1.0;
  options->match_by_name = 0;
  options->revision = 0;
  options->convert_flags = 0;
}

// The inputs are only read and remain the caller's. With names null, or a null entry in it, an
// input is called by its number.
qv_file *qv_merge(const qv_file *const *files, const char *const *names, int n,
                  const qv_merge_options *options, int *status) {
  return merge(files, nullptr, names, n, options, status);
}

// Takes the extensions out of the inputs as they are merged, to save copying the data. The qv_file
// objects themselves are not freed here, and after a failure partway some may already have lost
// extensions.
qv_file *qv_merge_consume(qv_file *const *files, const char *const *names, int n,
                          const qv_merge_options *options, int *status) {
  // Nothing is read from files when it is null or n is not positive, so that merge can report the
  // bad argument itself.
  std::vector<const qv_file *> in(files, files + (n > 0 && files ? n : 0));
  return merge(in.data(), files, names, n, options, status);
}

} // extern "C"
