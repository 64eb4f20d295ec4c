// Filtering the complete model. The decisions on OI_TARGET, OI_ARRAY,
// OI_WAVELENGTH, OI_VIS, OI_VIS2 and OI_T3 are apply_oi_filter's (quorvel.cc)
// and must stay so: the same name tests, windows, single-precision ratios and
// "last table of a name wins" masks. What the records cannot hold (other
// columns, OI_FLUX, OI_CORR, OI_INSPOL, other HDUs, the primary header)
// follows those decisions. The input is copied and the copy cut in place.
#include "error.hh"
#include "oifilter.h"

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kNameSize = 71; // FLEN_VALUE, as in oi_filter_spec
// 180 / 3.14159: a phase error in degrees to an inverse error in radians.
constexpr double kPhaseSnrScale = 57.295827908797776;

// A broken table the selection follows: ends the filter with one line.
struct Failure {
  int status;
  std::string text;
};

[[noreturn]] void fail(int status, std::string text) { throw Failure{status, std::move(text)}; }

struct FileFree {
  void operator()(qv_file *f) const { qv_file_free(f); }
};
using FilePtr = std::unique_ptr<qv_file, FileFree>;

struct MallocFree {
  void operator()(void *p) const { std::free(p); }
};

// As apply_oi_filter: an empty filter name accepts all; else the whole
// string, case counting. The filter's field may lack its terminator.
bool name_accepts(const char *filterName, const std::string &tableName) {
  return filterName[0] == '\0' ||
         std::strncmp(filterName, tableName.c_str(), kNameSize) == 0;
}

// Names the user types: blanks (and the underscores that pipelines put for
// them) and case do not count.
std::string loose(const char *s) {
  std::string out;
  for (; *s; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == ' ' || c == '\t' || c == '_') continue;
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

std::string label(int index, const qv_hdu *h) {
  return "HDU " + std::to_string(index) + " (" + qv_hdu_extname(h) + ")";
}

// A string keyword as the revision-1 readers take it (trailing blanks
// removed); "" when absent or not a string.
std::string header_string(const qv_hdu *h, const char *key) {
  char value[69];
  int st = 0;
  qv_header_get_string(qv_hdu_header_const(h), key, value, &st);
  return st == 0 ? std::string(value) : std::string();
}

// A column's values as doubles, borrowed when stored so, else converted.
class Doubles {
 public:
  Doubles() = default;
  explicit Doubles(const qv_column *c) {
    if (qv_column_type(c) == 'D' && qv_column_scale(c) == 1.0 && qv_column_zero(c) == 0.0) {
      data_ = static_cast<const double *>(qv_column_data_const(c));
      return;
    }
    int st = 0;
    owned_.reset(qv_column_to_double(c, &st));
    if (owned_ == nullptr) {
      fail(BAD_DATATYPE, std::string("column ") + qv_column_name(c) + " is not numeric");
    }
    data_ = owned_.get();
  }
  const double *data() const { return data_; }
  double operator[](std::size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<double, MallocFree> owned_;
  const double *data_ = nullptr;
};

// Writes an integer into cell `elem` of a numeric column, through its
// TSCAL and TZERO.
void put_integer(qv_column *c, std::size_t elem, long long value, const std::string &where) {
  double raw = (static_cast<double>(value) - qv_column_zero(c)) / qv_column_scale(c);
  void *d = qv_column_data(c);
  switch (qv_column_type(c)) {
  case 'B': static_cast<unsigned char *>(d)[elem] = static_cast<unsigned char>(raw); return;
  case 'I': static_cast<int16_t *>(d)[elem] = static_cast<int16_t>(raw); return;
  case 'J': static_cast<int32_t *>(d)[elem] = static_cast<int32_t>(raw); return;
  case 'K': static_cast<int64_t *>(d)[elem] = static_cast<int64_t>(raw); return;
  case 'E': static_cast<float *>(d)[elem] = static_cast<float>(raw); return;
  case 'D': static_cast<double *>(d)[elem] = raw; return;
  default:
    fail(BAD_DATATYPE, where + ": column " + qv_column_name(c) + " cannot hold a number");
  }
}

// What differs between the four data tables.
struct Ratio {
  const char *num; // null: the phase constant
  const char *den;
  int oi_filter_spec::*onlyIf; // null: always tested
};
struct Blank {
  const char *col;
  int oi_filter_spec::*keepIf;
};
struct DataRules {
  int kind;
  Ratio ratios[2];
  int nratios;
  Blank blanks[2];
  int nblanks;
  const char *uv[2][2]; // uv columns of the baselines tested (null: none)
  int nuv;
  int nsta; // STA_INDEX cells
};

const DataRules dataRules[] = {
    {QV_OI_VIS,
     {{"VISAMP", "VISAMPERR", nullptr}, {nullptr, "VISPHIERR", nullptr}},
     2,
     {},
     0,
     {{"UCOORD", "VCOORD"}},
     1,
     2},
    {QV_OI_VIS2, {{"VIS2DATA", "VIS2ERR", nullptr}}, 1, {}, 0, {{"UCOORD", "VCOORD"}}, 1, 2},
    {QV_OI_T3,
     {{"T3AMP", "T3AMPERR", &oi_filter_spec::accept_t3amp},
      {nullptr, "T3PHIERR", &oi_filter_spec::accept_t3phi}},
     2,
     {{"T3AMP", &oi_filter_spec::accept_t3amp}, {"T3PHI", &oi_filter_spec::accept_t3phi}},
     2,
     {{"U1COORD", "V1COORD"}, {"U2COORD", "V2COORD"}},
     2,
     3},
    {QV_OI_FLUX, {{"FLUXDATA", "FLUXERR", nullptr}}, 1, {}, 0, {}, 0, 1},
};

const DataRules *rules_of(int kind) {
  for (const DataRules &r : dataRules)
    if (r.kind == kind) return &r;
  return nullptr;
}

bool accepts_kind(const qv_filter_spec &spec, int kind) {
  switch (kind) {
  case QV_OI_VIS: return spec.oi.accept_vis != 0;
  case QV_OI_VIS2: return spec.oi.accept_vis2 != 0;
  case QV_OI_T3: return spec.oi.accept_t3amp != 0 || spec.oi.accept_t3phi != 0;
  case QV_OI_FLUX: return spec.accept_flux != 0;
  default: return false;
  }
}

// Marks the channels of one row whose ratio (num / den, or the phase
// constant / den when num is null), in single precision, lies outside the
// window; a ratio that is not a number marks nothing. Four channels at a
// time where they are contiguous: the same IEEE division, conversion and
// ordered comparisons as one at a time.
typedef double V8d __attribute__((vector_size(64)));
typedef float V8f __attribute__((vector_size(32)));
typedef int32_t V8i __attribute__((vector_size(32)));
typedef unsigned char V8c __attribute__((vector_size(8)));

// Cloned for wider vector units where the processor has them: the same
// IEEE operations, so the same flags everywhere.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void flag_ratio(const double *__restrict num, const double *__restrict den, bool all,
                const int *__restrict sel, int nsel, float lo, float hi,
                unsigned char *__restrict out) {
  int j = 0;
  if (all) {
    const V8f lo8 = {lo, lo, lo, lo, lo, lo, lo, lo}, hi8 = {hi, hi, hi, hi, hi, hi, hi, hi};
    const double c = kPhaseSnrScale;
    const V8d phase = {c, c, c, c, c, c, c, c};
    for (; j + 8 <= nsel; j += 8) {
      V8d n = phase, d;
      if (num != nullptr) std::memcpy(&n, num + j, sizeof n);
      std::memcpy(&d, den + j, sizeof d);
      V8f snr = __builtin_convertvector(n / d, V8f);
      V8i outside = ((snr < lo8) | (snr > hi8)) & 1;
      V8c bytes = __builtin_convertvector(outside, V8c), old;
      std::memcpy(&old, out + j, sizeof old);
      old |= bytes;
      std::memcpy(out + j, &old, sizeof old);
    }
  }
  for (; j < nsel; j++) {
    const int i = all ? j : sel[j];
    float snr = static_cast<float>((num != nullptr ? num[i] : kPhaseSnrScale) / den[i]);
    out[j] |= (snr < lo) | (snr > hi);
  }
}

// filter_oi_vis's baseline test: (u^2 + v^2)^0.5 by pow, both ends in.
// pow's result lies within an ulp of the square root, so a squared length
// well inside the window decides without it; only lengths near an end, and
// windows with an end that is not a finite number, take pow.
class BaselineTest {
 public:
  explicit BaselineTest(const double *range) : lo_(range[0]), hi_(range[1]) {
    if (std::isfinite(lo_) && std::isfinite(hi_) && hi_ >= 0.0 && hi_ < 1.0e150 &&
        std::fabs(lo_) < 1.0e150) {
      fast_ = true;
      sureHi_ = hi_ * hi_ * (1.0 - 1.0e-12);
      sureLo_ = lo_ <= 0.0 ? -1.0 : lo_ * lo_ * (1.0 + 1.0e-12);
    }
  }
  bool passes(double u, double v) const {
    const double s = u * u + v * v;
    if (fast_ && s >= 0.0 && s <= sureHi_ && (s >= sureLo_)) return true;
    const double length = pow(s, 0.5);
    return !(length < lo_ || length > hi_);
  }

 private:
  double lo_, hi_, sureLo_ = 0.0, sureHi_ = 0.0;
  bool fast_ = false;
};

// What becomes of one HDU of the copy.
struct Plan {
  bool remove = false;
  std::vector<unsigned char> rows;     // empty: every row stays
  std::vector<unsigned char> channels; // empty: every channel stays
  long nwave = 0;
};

// A channel mask of an instrument; null: its wavelength table was emptied.
using Mask = std::shared_ptr<const std::vector<unsigned char>>;

// Kept channels of kept rows that point into one OI_CORR.
struct CorrUse {
  qv_column *col;                 // CORRINDX_x of the copy
  std::vector<long long> rows;    // kept rows with an index
  std::vector<long long> first;   // their old index
};

struct CorrRefs {
  std::vector<long long> used; // old indices of kept elements (sorted, unique later)
  std::vector<std::pair<int, CorrUse>> uses; // HDU index, references
  std::vector<std::vector<int>> selected;    // per use: the selected channels
};

// What the primary header's summary keywords are recomputed from.
struct Extent {
  double mjdMin = INFINITY, mjdMax = -INFINITY;
  double baseMin = INFINITY, baseMax = -INFINITY;
  double waveMin = INFINITY, waveMax = -INFINITY;
  long numChan = 0;
  void mjd(double m) {
    if (std::isnan(m)) return;
    mjdMin = std::min(mjdMin, m);
    mjdMax = std::max(mjdMax, m);
  }
  // Squared lengths: the square root, monotonic, is taken at the end.
  void base(double u, double v) {
    double s = u * u + v * v;
    if (std::isnan(s)) return;
    baseMin = std::min(baseMin, s);
    baseMax = std::max(baseMax, s);
  }
  void wave(double w) {
    if (std::isnan(w)) return;
    waveMin = std::min(waveMin, w);
    waveMax = std::max(waveMax, w);
  }
};

class Filter {
 public:
  // Reads `in`, edits `out`: a copy of it, or the same model.
  Filter(const qv_file *in, qv_file *out, const qv_filter_spec &spec)
      : in_(in), spec_(spec), out_(out) {}
  void run();

 private:
  void targets(int index);
  void wavelength(int index);
  void data_table(int index);
  void inspol(int index);
  void corr_tables();
  void primary_header();
  std::set<std::pair<int, int>> station_pairs(int index, const std::string &arrname);
  const qv_column *need(int index, const char *name, long repeat);
  bool target_passes(double id) const;
  void note(int index, const std::string &text);

  const qv_file *in_;
  const qv_filter_spec &spec_;
  qv_file *out_;
  std::vector<Plan> plans_;
  std::map<std::string, Mask> masks_; // INSNAME -> mask of the last table of that name
  bool byName_ = false;
  std::string wantName_; // spec.target, loosely
  std::set<int> namedIds_; // TARGET_IDs of the targets named by spec.target
  std::map<int, CorrRefs> corr_; // OI_CORR HDU index -> what the kept data use of it
  std::map<int, std::set<std::pair<int, int>>> arrayPairs_; // OI_ARRAY index -> pairs
  Extent extent_;
  bool wantMjd_ = false, wantBase_ = false; // the primary header says them
};

void Filter::note(int index, const std::string &text) {
  qv_file_add_note(out_, (label(index, qv_file_hdu(in_, index)) + ": " + text).c_str());
}

const qv_column *Filter::need(int index, const char *name, long repeat) {
  const qv_hdu *h = qv_file_hdu(in_, index);
  const qv_column *c = qv_hdu_find_column(h, name);
  if (c == nullptr) fail(COL_NOT_FOUND, label(index, h) + ": no " + name + " column");
  if (repeat >= 0 && qv_column_row_elems(c) != repeat)
    fail(BAD_TFORM, label(index, h) + ": " + name + " has " +
                        std::to_string(qv_column_row_elems(c)) + " cells, not " +
                        std::to_string(repeat));
  return c;
}

bool Filter::target_passes(double id) const {
  int tid = static_cast<int>(id);
  if (spec_.oi.target_id >= 0 && tid != spec_.oi.target_id) return false;
  if (byName_ && namedIds_.count(tid) == 0) return false;
  return true;
}

// As filter_oi_target, after the name's choice: every row, or the last row
// of the chosen TARGET_ID renumbered 1.
void Filter::targets(int index) {
  const qv_hdu *h = qv_file_hdu(in_, index);
  const long long n = qv_hdu_nrows(h);
  if (!byName_ && spec_.oi.target_id < 0) return;
  Plan &p = plans_[index];
  p.rows.assign(n, 1);
  Doubles ids(need(index, "TARGET_ID", 1));
  const qv_column *names = byName_ ? need(index, "TARGET", -1) : nullptr;
  for (long long r = 0; r < n; r++) {
    if (names != nullptr) {
      int st = 0;
      std::unique_ptr<char, MallocFree> name(qv_column_string(names, r, &st));
      if (name == nullptr) fail(st, label(index, h) + ": TARGET unreadable");
      p.rows[r] = loose(name.get()) == wantName_;
    }
  }
  if (spec_.oi.target_id < 0) return;
  long long chosen = -1;
  for (long long r = 0; r < n; r++)
    if (p.rows[r] && static_cast<int>(ids[r]) == spec_.oi.target_id) chosen = r;
  std::fill(p.rows.begin(), p.rows.end(), 0);
  if (chosen < 0) return;
  p.rows[chosen] = 1;
  qv_column *outIds = qv_hdu_find_column(qv_file_hdu(out_, index), "TARGET_ID");
  put_integer(outIds, static_cast<std::size_t>(chosen), 1, label(index, h));
}

// As filter_all_oi_wavelength: the channels inside the window, and the mask
// that the data tables of the instrument use.
void Filter::wavelength(int index) {
  const qv_hdu *h = qv_file_hdu(in_, index);
  Plan &p = plans_[index];
  std::string ins = header_string(h, "INSNAME");
  if (!name_accepts(spec_.oi.insname, ins)) {
    p.remove = true;
    return;
  }
  const long long n = qv_hdu_nrows(h);
  Doubles waves(need(index, "EFF_WAVE", 1));
  auto mask = std::make_shared<std::vector<unsigned char>>(n);
  long long kept = 0;
  const float lo = spec_.oi.wave_range[0], hi = spec_.oi.wave_range[1];
  for (long long i = 0; i < n; i++) {
    float w = static_cast<float>(waves[i]);
    (*mask)[i] = !(w < lo || w > hi);
    kept += (*mask)[i];
  }
  if (kept == 0) {
    masks_[ins] = nullptr;
    p.remove = true;
    note(index, "INSNAME '" + ins +
                    "' has no channel in the wavelength window; removed with its data");
    return;
  }
  for (long long i = 0; i < n; i++)
    if ((*mask)[i]) extent_.wave(static_cast<float>(waves[i]));
  extent_.numChan = std::max(extent_.numChan, static_cast<long>(kept));
  if (kept < n) p.rows = *mask;
  masks_[ins] = mask;
}

// Station pairs (smaller index first) that spec.baselines names in the
// OI_ARRAY called `arrname`.
std::set<std::pair<int, int>> Filter::station_pairs(int index, const std::string &arrname) {
  const qv_hdu *h = qv_file_hdu(in_, index);
  const qv_hdu *array = arrname.empty() ? nullptr : qv_file_find(in_, QV_OI_ARRAY, arrname.c_str());
  if (array == nullptr)
    fail(BAD_HDU_NUM, label(index, h) + ": stations chosen but ARRNAME '" + arrname +
                          "' names no OI_ARRAY");
  int a = qv_file_hdu_index(in_, array);
  auto found = arrayPairs_.find(a);
  if (found != arrayPairs_.end()) return found->second;

  const long long n = qv_hdu_nrows(array);
  const qv_column *idx = need(a, "STA_INDEX", 1);
  const qv_column *sta = qv_hdu_find_column(array, "STA_NAME");
  const qv_column *tel = qv_hdu_find_column(array, "TEL_NAME");
  Doubles ids(idx);
  auto names_of = [&](const qv_column *c) {
    std::vector<std::string> v(n);
    for (long long r = 0; c != nullptr && qv_column_type(c) == 'A' && r < n; r++) {
      int st = 0;
      std::unique_ptr<char, MallocFree> s(qv_column_string(c, r, &st));
      if (s != nullptr) v[r] = loose(s.get());
    }
    return v;
  };
  std::vector<std::string> staNames = names_of(sta), telNames = names_of(tel);
  // A name is a station's, or failing that a telescope's.
  auto stations = [&](const char *name) {
    std::string want = loose(name);
    std::vector<int> out;
    for (long long r = 0; r < n; r++)
      if (staNames[r] == want) out.push_back(static_cast<int>(ids[r]));
    for (long long r = 0; out.empty() && r < n; r++)
      if (telNames[r] == want) out.push_back(static_cast<int>(ids[r]));
    return out;
  };
  std::set<std::pair<int, int>> pairs;
  for (int b = 0; b < spec_.nbaselines; b++)
    for (int s1 : stations(spec_.baselines[2 * b]))
      for (int s2 : stations(spec_.baselines[2 * b + 1]))
        pairs.insert({std::min(s1, s2), std::max(s1, s2)});
  arrayPairs_[a] = pairs;
  return pairs;
}

// As filter_all_oi_vis and filter_oi_vis (and their OI_VIS2 and OI_T3
// siblings); OI_FLUX the same way without the baseline-length test.
void Filter::data_table(int index) {
  const qv_hdu *h = qv_file_hdu(in_, index);
  qv_hdu *oh = qv_file_hdu(out_, index);
  const int kind = qv_hdu_kind(h);
  const DataRules &rules = *rules_of(kind);
  Plan &p = plans_[index];
  const std::string where = label(index, h);
  std::string ins = header_string(h, "INSNAME"), arr = header_string(h, "ARRNAME");
  if (!accepts_kind(spec_, kind) || !name_accepts(spec_.oi.insname, ins) ||
      !name_accepts(spec_.oi.arrname, arr)) {
    p.remove = true;
    return;
  }
  auto found = masks_.find(ins);
  if (found == masks_.end() && qv_hdu_nrows(h) == 0) { // nothing to lose, nothing to follow
    p.remove = true;
    return;
  }
  if (found == masks_.end())
    fail(BAD_HDU_NUM, where + ": INSNAME '" + ins + "' names no OI_WAVELENGTH");
  if (found->second == nullptr) { // the instrument's channels are all cut
    p.remove = true;
    return;
  }
  const std::vector<unsigned char> &mask = *found->second;

  const long nwave = qv_hdu_nwave(nullptr, h);
  const long long n = qv_hdu_nrows(h);
  // Channels beyond the instrument's count as not selected.
  std::vector<int> sel;
  const long masked = std::min(nwave, static_cast<long>(mask.size()));
  for (long i = 0; i < masked; i++)
    if (mask[i]) sel.push_back(static_cast<int>(i));
  const int nsel = static_cast<int>(sel.size());
  const bool allSelected = nsel == nwave;

  // TARGET_IDs are read only when a target is chosen.
  const bool anyTarget = spec_.oi.target_id < 0 && !byName_;
  const qv_column *idCol = need(index, "TARGET_ID", 1);
  Doubles ids = anyTarget ? Doubles() : Doubles(idCol), mjds(need(index, "MJD", 1));
  Doubles uv[2][2];
  for (int k = 0; k < rules.nuv; k++)
    for (int c = 0; c < 2; c++) uv[k][c] = Doubles(need(index, rules.uv[k][c], 1));
  bool tested[2];
  const double *num[2] = {nullptr, nullptr}, *den[2] = {nullptr, nullptr};
  Doubles numCols[2], denCols[2];
  for (int k = 0; k < rules.nratios; k++) {
    const Ratio &r = rules.ratios[k];
    tested[k] = r.onlyIf == nullptr || spec_.oi.*r.onlyIf;
    if (!tested[k]) continue;
    if (r.num) numCols[k] = Doubles(need(index, r.num, nwave));
    denCols[k] = Doubles(need(index, r.den, nwave));
    num[k] = r.num ? numCols[k].data() : nullptr;
    den[k] = denCols[k].data();
  }
  need(index, "FLAG", nwave);
  qv_column *flagCol = qv_hdu_find_column(oh, "FLAG");
  unsigned char *flags = static_cast<unsigned char *>(qv_column_data(flagCol));
  unsigned char *undefined =
      qv_column_undefined(flagCol) != nullptr ? qv_column_set_undefined(flagCol) : nullptr;
  // Quantities of a type not accepted are blanked as filter_oi_t3 does.
  std::vector<qv_column *> blanks;
  for (int b = 0; b < rules.nblanks; b++) {
    if (spec_.oi.*rules.blanks[b].keepIf) continue;
    need(index, rules.blanks[b].col, nwave);
    qv_column *c = qv_hdu_find_column(oh, rules.blanks[b].col);
    if (qv_column_type(c) != 'D' && qv_column_type(c) != 'E')
      fail(BAD_DATATYPE, where + ": " + rules.blanks[b].col + " cannot be blanked");
    blanks.push_back(c);
  }

  std::set<std::pair<int, int>> pairs;
  std::set<int> stationsOfPairs;
  const qv_column *staCol = nullptr;
  Doubles stas;
  if (spec_.nbaselines > 0) {
    pairs = station_pairs(index, arr);
    for (const auto &pr : pairs) {
      stationsOfPairs.insert(pr.first);
      stationsOfPairs.insert(pr.second);
    }
    staCol = qv_hdu_find_column(h, "STA_INDEX");
    if (staCol == nullptr && kind != QV_OI_FLUX) need(index, "STA_INDEX", rules.nsta);
    if (staCol != nullptr) {
      need(index, "STA_INDEX", rules.nsta);
      stas = Doubles(staCol);
    }
  }
  auto pair_in = [&](double a, double b) {
    int s1 = static_cast<int>(a), s2 = static_cast<int>(b);
    return pairs.count({std::min(s1, s2), std::max(s1, s2)}) != 0;
  };

  const bool chosenTarget = spec_.oi.target_id >= 0;
  const float snrMin = spec_.oi.snr_range[0], snrMax = spec_.oi.snr_range[1];
  const double *basRange = spec_.oi.bas_range;
  qv_column *outIds = chosenTarget ? qv_hdu_find_column(oh, "TARGET_ID") : nullptr;
  // The record tests (as filter_oi_vis), then the SNR flags, then what a
  // retained record gets.
  std::vector<unsigned char> keep(n, 0);
  long long passing = 0;
  const BaselineTest lengthTest(basRange);
  for (long long r = 0; r < n; r++) {
    if (!anyTarget && !target_passes(ids[r])) continue;
    if (mjds[r] < spec_.oi.mjd_range[0] || mjds[r] > spec_.oi.mjd_range[1]) continue;
    if (rules.nuv >= 1 && !lengthTest.passes(uv[0][0][r], uv[0][1][r])) continue;
    if (rules.nuv == 2 && !(lengthTest.passes(uv[1][0][r], uv[1][1][r]) &&
                            lengthTest.passes(uv[0][0][r] + uv[1][0][r],
                                              uv[0][1][r] + uv[1][1][r])))
      continue;
    if (spec_.nbaselines > 0) {
      const std::size_t s = static_cast<std::size_t>(r) * rules.nsta;
      bool ok;
      if (kind == QV_OI_FLUX)
        ok = staCol != nullptr && stationsOfPairs.count(static_cast<int>(stas[s])) != 0;
      else if (kind == QV_OI_T3)
        ok = pair_in(stas[s], stas[s + 1]) && pair_in(stas[s + 1], stas[s + 2]) &&
             pair_in(stas[s], stas[s + 2]);
      else
        ok = pair_in(stas[s], stas[s + 1]);
      if (!ok) continue;
    }
    keep[r] = 1;
    passing++;
  }

  // Flags: with every channel selected and most records passing, whole
  // blocks of rows at once (a record that failed is dropped anyway).
  const bool byBlocks = allSelected && 2 * passing >= n;
  const long long block = byBlocks ? std::max<long long>(1, 4096 / std::max(1L, nwave)) : 1;
  std::vector<unsigned char> outside(static_cast<std::size_t>(block) * nsel);
  for (long long r0 = 0; r0 < n; r0 += block) {
    const long long r1 = std::min(n, r0 + block);
    for (long long r = r0; r < r1; r++) {
      if (!byBlocks && !keep[r]) continue;
      const long long first = byBlocks ? r0 : r;
      const long long rows = byBlocks ? r1 - r0 : 1;
      const std::size_t base = static_cast<std::size_t>(first) * static_cast<std::size_t>(nwave);
      const int count = static_cast<int>(rows) * nsel;
      // Flags are 0 or 1: marking them in place is the same as the test's
      // "flagged if outside, else as it was", unless undefined cells must
      // learn which were marked.
      const bool inPlace = allSelected && undefined == nullptr;
      unsigned char *__restrict o = inPlace ? flags + base : outside.data();
      if (!inPlace) std::fill(o, o + count, 0);
      for (int k = 0; k < rules.nratios; k++)
        if (tested[k])
          flag_ratio(num[k] ? num[k] + base : nullptr, den[k] + base, allSelected, sel.data(),
                     count, snrMin, snrMax, o);
      if (inPlace) {
      } else if (allSelected) {
        for (int j = 0; j < count; j++) {
          flags[base + j] |= o[j];
          undefined[base + j] &= !o[j];
        }
      } else {
        for (int j = 0; j < nsel; j++) {
          if (!o[j]) continue;
          flags[base + sel[j]] = 1;
          if (undefined != nullptr) undefined[base + sel[j]] = 0;
        }
      }
      if (byBlocks) break;
    }
  }

  long long kept = 0;
  const double nanValue = 0.0 / 0.0;
  const bool eachRecord = !spec_.oi.accept_flagged || !blanks.empty() || outIds != nullptr ||
                          wantMjd_ || wantBase_;
  if (!eachRecord) kept = passing;
  for (long long r = 0; eachRecord && r < n; r++) {
    if (!keep[r]) continue;
    const std::size_t base = static_cast<std::size_t>(r) * static_cast<std::size_t>(nwave);
    if (!spec_.oi.accept_flagged) {
      bool someUnflagged = false;
      for (int j = 0; j < nsel && !someUnflagged; j++) someUnflagged = flags[base + sel[j]] == 0;
      if (!someUnflagged) {
        keep[r] = 0;
        continue;
      }
    }
    kept++;
    for (qv_column *c : blanks) {
      if (qv_column_type(c) == 'D') {
        double *d = static_cast<double *>(qv_column_data(c)) + base;
        for (int j = 0; j < nsel; j++) d[sel[j]] = nanValue;
      } else {
        float *d = static_cast<float *>(qv_column_data(c)) + base;
        for (int j = 0; j < nsel; j++) d[sel[j]] = static_cast<float>(nanValue);
      }
    }
    if (outIds != nullptr) put_integer(outIds, static_cast<std::size_t>(r), 1, where);
    if (wantMjd_) extent_.mjd(mjds[r]);
    if (!wantBase_) continue;
    if (rules.nuv >= 1) extent_.base(uv[0][0][r], uv[0][1][r]);
    if (rules.nuv == 2) {
      extent_.base(uv[1][0][r], uv[1][1][r]);
      extent_.base(uv[0][0][r] + uv[1][0][r], uv[0][1][r] + uv[1][1][r]);
    }
  }
  if (kept == 0 || nsel == 0) {
    p.remove = true;
    note(index, kept == 0 ? "no record selected; removed" : "no channel selected; removed");
    return;
  }
  if (nsel < nwave) {
    p.nwave = nwave;
    p.channels.assign(nwave, 0);
    for (int i : sel) p.channels[i] = 1;
  }

  // Correlations: the kept elements of every CORRINDX column.
  std::string corrName = header_string(h, "CORRNAME");
  const qv_hdu *corr = nullptr;
  long long ndata = 0;
  auto find_corr = [&](const qv_column *col) {
    corr = corrName.empty() ? nullptr : qv_file_find(in_, QV_OI_CORR, corrName.c_str());
    if (corr == nullptr)
      fail(BAD_HDU_NUM, where + ": " + qv_column_name(col) + " but CORRNAME '" + corrName +
                            "' names no OI_CORR");
    int st = 0;
    qv_header_get_long(qv_hdu_header_const(corr), "NDATA", &ndata, &st);
    if (st != 0) fail(st, label(qv_file_hdu_index(in_, corr), corr) + ": no integer NDATA");
  };
  for (int c = 0; c < qv_hdu_ncols(h); c++) {
    const qv_column *col = qv_hdu_column(h, c);
    if (strncasecmp(qv_column_name(col), "CORRINDX_", 9) != 0) continue;
    const char type = qv_column_type(col);
    if (qv_column_row_elems(col) != 1 || type == 'A' || type == 'L' || type == 'X')
      fail(BAD_TFORM, where + ": " + qv_column_name(col) + " is not one integer per row");
    Doubles first(col);
    long long tnull = 0;
    const bool hasNull = qv_column_tnull(col, &tnull) != 0;
    CorrUse use{qv_hdu_column(oh, c), {}, {}};
    for (long long r = 0; r < n; r++) {
      double v = first[r];
      if (!(v >= 1) || (hasNull && v == static_cast<double>(tnull))) continue; // none
      if (corr == nullptr) find_corr(col);
      if (v != std::floor(v) || v + nwave - 1 > static_cast<double>(ndata))
        fail(BAD_ELEM_NUM, where + ": " + qv_column_name(col) + " of row " +
                               std::to_string(r + 1) + " runs beyond NDATA of OI_CORR '" +
                               corrName + "'");
      if (!keep[r]) continue;
      use.rows.push_back(r);
      use.first.push_back(static_cast<long long>(v));
    }
    if (use.rows.empty()) continue;
    CorrRefs &refs = corr_[qv_file_hdu_index(in_, corr)];
    for (long long old : use.first)
      for (int i : sel) refs.used.push_back(old + i);
    refs.uses.emplace_back(index, std::move(use));
    refs.selected.push_back(sel);
  }
  if (kept < n) p.rows = std::move(keep);
  // A kept table keeps the OI_CORR it names, referenced or not.
  if (!corrName.empty()) {
    const qv_hdu *named = qv_file_find(in_, QV_OI_CORR, corrName.c_str());
    if (named != nullptr) corr_[qv_file_hdu_index(in_, named)];
  }
}

// OI_INSPOL: the rows of kept instruments (and targets), cut to their
// channels; its INSNAME is a column, so every kept row must share one cut.
void Filter::inspol(int index) {
  const qv_hdu *h = qv_file_hdu(in_, index);
  qv_hdu *oh = qv_file_hdu(out_, index);
  Plan &p = plans_[index];
  const std::string where = label(index, h);
  if (!name_accepts(spec_.oi.arrname, header_string(h, "ARRNAME"))) {
    p.remove = true;
    return;
  }
  const long long n = qv_hdu_nrows(h);
  if (n == 0) return; // nothing in it to select
  const long nwave = qv_hdu_nwave(in_, h);
  const qv_column *insCol = need(index, "INSNAME", -1);
  Doubles ids(need(index, "TARGET_ID", 1));
  qv_column *outIds = spec_.oi.target_id >= 0 ? qv_hdu_find_column(oh, "TARGET_ID") : nullptr;
  std::vector<unsigned char> keep(n, 0);
  const std::vector<unsigned char> *cut = nullptr;
  long long kept = 0;
  for (long long r = 0; r < n; r++) {
    int st = 0;
    std::unique_ptr<char, MallocFree> ins(qv_column_string(insCol, r, &st));
    if (ins == nullptr) fail(st, where + ": INSNAME unreadable");
    if (!name_accepts(spec_.oi.insname, ins.get())) continue;
    auto found = masks_.find(ins.get());
    if (found == masks_.end())
      fail(BAD_HDU_NUM, where + ": INSNAME '" + ins.get() + "' of row " + std::to_string(r + 1) +
                            " names no OI_WAVELENGTH");
    if (found->second == nullptr || !target_passes(ids[r])) continue;
    if (cut != nullptr && *cut != *found->second)
      fail(BAD_ELEM_NUM, where + ": rows of instruments whose channels are cut differently");
    cut = found->second.get();
    keep[r] = 1;
    kept++;
    if (outIds != nullptr) put_integer(outIds, static_cast<std::size_t>(r), 1, where);
  }
  long nsel = 0;
  std::vector<unsigned char> channels(nwave, 0);
  for (long i = 0; cut != nullptr && i < nwave; i++) {
    channels[i] = i < static_cast<long>(cut->size()) && (*cut)[i];
    nsel += channels[i];
  }
  if (kept == 0 || nsel == 0) {
    p.remove = true;
    note(index, kept == 0 ? "no row selected; removed" : "no channel selected; removed");
    return;
  }
  if (kept < n) p.rows = std::move(keep);
  if (nsel < nwave) {
    p.nwave = nwave;
    p.channels = std::move(channels);
  }
}

// Each OI_CORR keeps the correlations between kept elements, numbered anew
// in their old order; every kept CORRINDX follows.
void Filter::corr_tables() {
  for (int index = 1; index < qv_file_nhdu(in_); index++) {
    if (qv_hdu_kind(qv_file_hdu(in_, index)) != QV_OI_CORR) continue;
    auto found = corr_.find(index);
    if (found == corr_.end()) {
      plans_[index].remove = true;
      continue;
    }
    CorrRefs &refs = found->second;
    std::vector<long long> &used = refs.used;
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    auto renumbered = [&](long long old) -> long long {
      auto it = std::lower_bound(used.begin(), used.end(), old);
      return it != used.end() && *it == old ? (it - used.begin()) + 1 : 0;
    };
    const qv_hdu *h = qv_file_hdu(in_, index);
    qv_hdu *oh = qv_file_hdu(out_, index);
    const std::string where = label(index, h);
    for (std::size_t u = 0; u < refs.uses.size(); u++) {
      CorrUse &use = refs.uses[u].second;
      const std::vector<int> &sel = refs.selected[u];
      for (std::size_t k = 0; k < use.rows.size(); k++) {
        long long first = renumbered(use.first[k] + sel[0]);
        for (std::size_t j = 1; j < sel.size(); j++)
          if (renumbered(use.first[k] + sel[j]) != first + static_cast<long long>(j))
            fail(BAD_ELEM_NUM, label(refs.uses[u].first, qv_file_hdu(in_, refs.uses[u].first)) +
                                   ": " + qv_column_name(use.col) +
                                   " ranges overlap in OI_CORR; cannot renumber");
        put_integer(use.col, static_cast<std::size_t>(use.rows[k]), first, where);
      }
    }
    const long long n = qv_hdu_nrows(h);
    Doubles ii(need(index, "IINDX", 1)), jj(need(index, "JINDX", 1));
    qv_column *oi = qv_hdu_find_column(oh, "IINDX"), *oj = qv_hdu_find_column(oh, "JINDX");
    std::vector<unsigned char> keep(n, 0);
    long long kept = 0;
    for (long long r = 0; r < n; r++) {
      if (!(ii[r] >= 1 && jj[r] >= 1) || ii[r] != std::floor(ii[r]) || jj[r] != std::floor(jj[r]))
        continue;
      long long a = renumbered(static_cast<long long>(ii[r]));
      long long b = renumbered(static_cast<long long>(jj[r]));
      if (a == 0 || b == 0) continue;
      keep[r] = 1;
      kept++;
      put_integer(oi, static_cast<std::size_t>(r), a, where);
      put_integer(oj, static_cast<std::size_t>(r), b, where);
    }
    if (kept < n) plans_[index].rows = std::move(keep);
    int st = 0;
    qv_header_set_long(qv_hdu_header(oh), "NDATA", static_cast<long long>(used.size()), nullptr,
                       &st);
    if (st != 0) fail(st, where + ": NDATA cannot be set");
  }
}

// A keyword that says what the data hold is recomputed where the input has
// it, or removed when nothing is left for it to describe.
void set_if_present(qv_header *hdr, const char *key, bool known, double value, bool integer) {
  if (qv_header_find(hdr, key) < 0) return;
  if (!known) {
    qv_header_remove(hdr, key);
    return;
  }
  int st = 0;
  if (integer)
    qv_header_set_long(hdr, key, static_cast<long long>(value), nullptr, &st);
  else
    qv_header_set_double(hdr, key, value, nullptr, &st);
  if (st != 0) fail(st, std::string("primary header: ") + key + " cannot be set");
}

void Filter::primary_header() {
  qv_header *hdr = qv_hdu_header(qv_file_hdu(out_, 0));
  int st = 0;
  char date[32];
  std::time_t now = std::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  qv_header_set_string(hdr, "DATE", date,
                       qv_header_find(hdr, "DATE") < 0 ? "UTC date this file was written" : nullptr,
                       &st);

  const Extent &e = extent_;
  const bool anyData = e.mjdMin <= e.mjdMax;
  set_if_present(hdr, "MJD-OBS", anyData, e.mjdMin, false);
  set_if_present(hdr, "MJD-END", anyData, e.mjdMax, false);
  set_if_present(hdr, "BASE_MIN", e.baseMin <= e.baseMax, std::sqrt(e.baseMin), false);
  set_if_present(hdr, "BASE_MAX", e.baseMin <= e.baseMax, std::sqrt(e.baseMax), false);
  set_if_present(hdr, "NUM_CHAN", e.numChan > 0, static_cast<double>(e.numChan), true);
  // The standard gives WAVELMIN and WAVELMAX in nm; some writers use metres.
  // The input's own unit is kept.
  for (const char *key : {"WAVELMIN", "WAVELMAX"}) {
    double old = 0.0;
    int kst = 0;
    qv_header_get_double(hdr, key, &old, &kst);
    double scale = kst == 0 && std::fabs(old) < 1.0e-3 ? 1.0 : 1.0e9;
    double w = std::strcmp(key, "WAVELMIN") == 0 ? e.waveMin : e.waveMax;
    set_if_present(hdr, key, e.waveMin <= e.waveMax, w * scale, false);
  }

  std::unique_ptr<char, MallocFree> what(qv_filter_describe(&spec_));
  std::string text = std::string("quorvel filter: ") + what.get();
  for (char &c : text)
    if (c < ' ' || c > '~') c = '?'; // a card holds printable ASCII only
  // HISTORY cards hold 72 characters of text each.
  for (std::size_t at = 0; at < text.size(); at += 72) {
    std::string card = "HISTORY " + text.substr(at, 72);
    qv_header_insert_card(hdr, -1, card.c_str(), &st);
  }
  if (st != 0) fail(st, "primary header cannot be updated");
}

void Filter::run() {
  const int nhdu = qv_file_nhdu(in_);
  plans_.assign(nhdu, Plan());
  if (spec_.nbaselines < 0 || (spec_.nbaselines > 0 && spec_.baselines == nullptr))
    fail(BAD_ELEM_NUM, "station pairs without names");
  for (int b = 0; b < 2 * spec_.nbaselines; b++)
    if (spec_.baselines[b] == nullptr) fail(BAD_ELEM_NUM, "station pair without a name");

  const qv_header *primary = qv_hdu_header_const(qv_file_hdu(in_, 0));
  wantMjd_ = qv_header_find(primary, "MJD-OBS") >= 0 || qv_header_find(primary, "MJD-END") >= 0;
  wantBase_ = qv_header_find(primary, "BASE_MIN") >= 0 || qv_header_find(primary, "BASE_MAX") >= 0;
  byName_ = spec_.target[0] != '\0';
  if (byName_) {
    wantName_ = loose(std::string(spec_.target, strnlen(spec_.target, kNameSize)).c_str());
    for (int t = 0; t < qv_file_count(in_, QV_OI_TARGET); t++) {
      const qv_hdu *h = qv_file_table(in_, QV_OI_TARGET, t);
      int index = qv_file_hdu_index(in_, h);
      Doubles ids(need(index, "TARGET_ID", 1));
      const qv_column *names = need(index, "TARGET", -1);
      for (long long r = 0; r < qv_hdu_nrows(h); r++) {
        int st = 0;
        std::unique_ptr<char, MallocFree> name(qv_column_string(names, r, &st));
        if (name != nullptr && loose(name.get()) == wantName_)
          namedIds_.insert(static_cast<int>(ids[r]));
      }
    }
  }

  // Instruments first: the data tables of each use its mask.
  for (int i = 1; i < nhdu; i++) {
    const qv_hdu *h = qv_file_hdu(in_, i);
    switch (qv_hdu_kind(h)) {
    case QV_OI_TARGET: targets(i); break;
    case QV_OI_ARRAY:
      plans_[i].remove = !name_accepts(spec_.oi.arrname, header_string(h, "ARRNAME"));
      break;
    case QV_OI_WAVELENGTH: wavelength(i); break;
    default: break;
    }
  }
  for (int i = 1; i < nhdu; i++) {
    int kind = qv_hdu_kind(qv_file_hdu(in_, i));
    if (qv_kind_is_data(kind))
      data_table(i);
    else if (kind == QV_OI_INSPOL)
      inspol(i);
  }
  corr_tables();
  primary_header();

  int st = 0;
  for (int i = nhdu - 1; i >= 1; i--) {
    Plan &p = plans_[i];
    qv_hdu *oh = qv_file_hdu(out_, i);
    if (p.remove) {
      qv_file_remove_hdu(out_, i, &st);
    } else {
      if (!p.rows.empty()) qv_hdu_select_rows(oh, p.rows.data(), &st);
      if (!p.channels.empty()) qv_hdu_select_channels(oh, p.nwave, p.channels.data(), &st);
    }
    if (st != 0) {
      const qv_error *e = qv_last_error();
      fail(st, label(i, qv_file_hdu(in_, i)) + ": " + (e ? e->message : ""));
    }
  }
}

// Single-precision bounds with the digits a float holds, others with more.
std::string range_text(const char *what, double lo, double hi, const char *unit, bool single) {
  char buf[128];
  std::snprintf(buf, sizeof buf, single ? " %s %.7g-%.7g%s" : " %s %.12g-%.12g%s", what, lo, hi,
                unit);
  return buf;
}

// The exception barrier of both entry points.
int filter_model(const qv_file *in, qv_file *out, const qv_filter_spec *spec, int *status) {
  try {
    Filter filter(in, out, *spec);
    filter.run();
  } catch (const Failure &f) {
    *status = f.status != 0 ? f.status : BAD_DATATYPE;
    quorvel::set_error(QV_ERROR_INVALID, 0, "%s", f.text.c_str());
  } catch (const std::bad_alloc &) {
    std::fputs("quorvel: out of memory\n", stderr);
    std::abort();
  }
  return *status;
}

} // namespace

extern "C" {

void qv_filter_init(qv_filter_spec *spec) {
  init_oi_filter(&spec->oi);
  spec->target[0] = '\0';
  spec->nbaselines = 0;
  spec->baselines = nullptr;
  spec->accept_flux = 1;
}

char *qv_filter_describe(const qv_filter_spec *spec) {
  qv_filter_spec d;
  qv_filter_init(&d);
  const oi_filter_spec &f = spec->oi, &z = d.oi;
  std::string s;
  if (f.arrname[0]) s += " ARRNAME='" + std::string(f.arrname, strnlen(f.arrname, kNameSize)) + "'";
  if (f.insname[0]) s += " INSNAME='" + std::string(f.insname, strnlen(f.insname, kNameSize)) + "'";
  if (f.target_id >= 0) s += " TARGET_ID=" + std::to_string(f.target_id);
  if (spec->target[0])
    s += " TARGET='" + std::string(spec->target, strnlen(spec->target, kNameSize)) + "'";
  if (f.mjd_range[0] != z.mjd_range[0] || f.mjd_range[1] != z.mjd_range[1])
    s += range_text("MJD", f.mjd_range[0], f.mjd_range[1], "", false);
  if (f.wave_range[0] != z.wave_range[0] || f.wave_range[1] != z.wave_range[1])
    s += range_text("wavelength", static_cast<double>(f.wave_range[0]) * 1.0e9,
                    static_cast<double>(f.wave_range[1]) * 1.0e9, "nm", true);
  if (f.bas_range[0] != z.bas_range[0] || f.bas_range[1] != z.bas_range[1])
    s += range_text("baseline", f.bas_range[0], f.bas_range[1], "m", false);
  if (f.snr_range[0] != z.snr_range[0] || f.snr_range[1] != z.snr_range[1])
    s += range_text("SNR", f.snr_range[0], f.snr_range[1], "", true);
  if (spec->nbaselines > 0 && spec->baselines != nullptr) {
    s += " stations";
    for (int b = 0; b < spec->nbaselines; b++) {
      const char *s1 = spec->baselines[2 * b], *s2 = spec->baselines[2 * b + 1];
      s += std::string(b ? "," : " ") + (s1 ? s1 : "") + "-" + (s2 ? s2 : "");
    }
  }
  if (!f.accept_vis) s += " no OI_VIS";
  if (!f.accept_vis2) s += " no OI_VIS2";
  if (!f.accept_t3amp) s += " no T3AMP";
  if (!f.accept_t3phi) s += " no T3PHI";
  if (!spec->accept_flux) s += " no OI_FLUX";
  if (!f.accept_flagged) s += " no all-flagged records";
  const char *text = s.empty() ? "all data" : s.c_str() + 1;
  char *out = static_cast<char *>(std::malloc(std::strlen(text) + 1));
  if (out == nullptr) {
    std::fputs("quorvel: out of memory\n", stderr);
    std::abort();
  }
  std::strcpy(out, text);
  return out;
}

qv_file *qv_file_filter(const qv_file *file, const qv_filter_spec *spec, int *status) {
  if (*status) return nullptr;
  FilePtr out(qv_file_copy(file));
  if (filter_model(file, out.get(), spec, status)) return nullptr;
  return out.release();
}

int qv_file_filter_in_place(qv_file *file, const qv_filter_spec *spec, int *status) {
  if (*status) return *status;
  return filter_model(file, file, spec, status);
}

} // extern "C"
