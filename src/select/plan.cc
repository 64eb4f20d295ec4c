// What a selection keeps of a model: the plan per HDU. The tests of a
// window, a name, a station and a ratio are made here and nowhere else; the
// filter, the export, Python and the analysis walk the result.
#include <fitsio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "error.hh"
#include "oiselect.h"
#include "error.hh"
#include "select.hh"

namespace sel {

namespace {

// 180 / 3.14159, as the records' filter has it: a phase error in degrees to
// an inverse error in radians.
constexpr double kPhaseSnrScale = 57.295827908797776;

// The counterpart of refuse in options.cc, with a status of the caller's choice; being noreturn,
// it lets callers use a pointer right after testing it.
[[noreturn]] void fail(int status, std::string text) { throw Failure{status, std::move(text)}; }

// Lets unique_ptr release the strings of qv_column_string with free, on early returns and
// exceptions too.
struct MallocFree {
  void operator()(void *p) const { std::free(p); }
};

// Reads an unreadable cell as an empty name and drops the status. Where that must be an error,
// targets and inspol call qv_column_string themselves.
std::string cell_string(const qv_column *c, long long row) {
  int st = 0;
  std::unique_ptr<char, MallocFree> s(qv_column_string(c, row, &st));
  if (s == nullptr) {
    return "";
  }
  return s.get();
}

// A cell as an id (as_int: as the records' int fields hold it). NaN and
// values beyond the type are its smallest value, which no option or
// reference names: a hostile TZERO or a D column gives no id at all.
long long as_id(double v) {
  // The upper bound is strict because the largest long long has no exact double and 2^63 itself is
  // out of range. Fractions are cut towards zero, so 3.7 gives 3.
  return v >= -0x1p63 && v < 0x1p63 ? static_cast<long long>(v) : INT64_MIN;
}
// The same test at the limits of int: 2147483648.0 gives INT_MIN.
int as_int(double v) { return v >= -0x1p31 && v < 0x1p31 ? static_cast<int>(v) : INT_MIN; }

// Marks the channels whose ratio (num / den, or the phase constant / den
// when num is null), in single precision, lies outside [lo, hi]; a ratio
// that is not a number marks nothing. Contiguous cells eight at a time: the
// same IEEE division, conversion and comparisons as one at a time.
typedef double V8d __attribute__((vector_size(64)));
// All four vector types have eight lanes (64/8, 32/4, 32/4 and 8/1 bytes), which the lane-by-lane
// conversions below require.
typedef float V8f __attribute__((vector_size(32)));
typedef int32_t V8i __attribute__((vector_size(32)));
typedef unsigned char V8c __attribute__((vector_size(8)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
// GCC builds one copy per listed target and the loader picks one for the processor, which needs
// ELF. Elsewhere the function is compiled once, with the same results.
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void flag_contiguous(const double *__restrict num, const double *__restrict den, std::size_t count,
                     float lo, float hi, unsigned char *__restrict out) {
  // Shared by both loops: with a count of 20 the first handles 16 cells in two rounds and the
  // second the last four.
  std::size_t j = 0;
  const V8f lo8 = {lo, lo, lo, lo, lo, lo, lo, lo}, hi8 = {hi, hi, hi, hi, hi, hi, hi, hi};
  const double c = kPhaseSnrScale;
  const V8d phase = {c, c, c, c, c, c, c, c};
  for (; j + 8 <= count; j += 8) {
    // n starts as the phase constant and is overwritten only when there is a numerator column.
    V8d n = phase, d;
    if (num != nullptr) std::memcpy(&n, num + j, sizeof n);
    // memcpy loads the lanes without asking for more than the alignment of a double.
    std::memcpy(&d, den + j, sizeof d);
    // The division is done in double and only its result is rounded to float; dividing floats
    // could decide differently at a bound. The one-at-a-time forms keep the same order.
    V8f snr = __builtin_convertvector(n / d, V8f);
    // A true comparison fills its lane with ones, and the mask with 1 turns that into a flag of 0
    // or 1. NaN is neither below lo nor above hi and gives 0.
    V8i outside = ((snr < lo8) | (snr > hi8)) & 1;
    V8c bytes = __builtin_convertvector(outside, V8c), old;
    std::memcpy(&old, out + j, sizeof old);
    // Joined to the marks already there, because a table may have two ratios that write to the
    // same flags.
    old |= bytes;
    std::memcpy(out + j, &old, sizeof old);
  }
  for (; j < count; j++) {
    float snr = static_cast<float>((num != nullptr ? num[j] : kPhaseSnrScale) / den[j]);
    out[j] |= (snr < lo) | (snr > hi);
  }
}

// The pointers lead to the first cell of one record, and sel lists the channels to test; the
// others keep their marks. The arithmetic must stay that of flag_contiguous, or the verdict would
// depend on whether channels were cut.
void flag_some(const double *num, const double *den, const std::vector<int> &sel, float lo,
               float hi, unsigned char *out) {
  for (int i : sel) {
    float snr = static_cast<float>((num != nullptr ? num[i] : kPhaseSnrScale) / den[i]);
    out[i] |= (snr < lo) | (snr > hi);
  }
}

// A baseline length inside the window, both ends in. The records measure
// it by pow, the rest by sqrt. Either lies within an ulp of the true root,
// so a squared length well inside decides without it.
class LengthTest {
 public:
  LengthTest(double lo, double hi, bool byPow) : lo_(lo), hi_(hi), byPow_(byPow) {
    // The shortcut needs finite ends of a size whose squares cannot overflow: below 1e150 a square
    // stays below 1e300. Otherwise every length takes the root.
    if (std::isfinite(lo_) && std::isfinite(hi_) && hi_ >= 0.0 && hi_ < 1.0e150 &&
        std::fabs(lo_) < 1.0e150) {
      fast_ = true;
      // The limits are drawn in by a margin far above rounding error. For a window of 10 to 100,
      // u=30 and v=40 give 2500, well between about 100 and 10000, and pass at once, while exactly
      // 10000 goes on to the root. A lower end of zero or less becomes -1 so that a zero length
      // passes.
      sureHi_ = hi_ * hi_ * (1.0 - 1.0e-12);
      sureLo_ = lo_ <= 0.0 ? -1.0 : lo_ * lo_ * (1.0 + 1.0e-12);
    }
  }
  bool passes(double u, double v) const {
    const double s = u * u + v * v;
    if (fast_ && s >= 0.0 && s <= sureHi_ && s >= sureLo_) return true;
    const double length = byPow_ ? pow(s, 0.5) : std::sqrt(s);
    // Written as a negation so that a NaN length, which is neither below nor above, passes.
    return !(length < lo_ || length > hi_);
  }

 private:
  double lo_, hi_, sureLo_ = 0.0, sureHi_ = 0.0;
  bool byPow_, fast_ = false;
};

// What differs between the four data tables.
struct Ratio {
  const char *num; // null: the phase constant
  const char *den;
  // A pointer to a member, so that the constant table can name a switch which data_table then
  // reads from the selection at hand.
  bool Selection::*onlyIf; // null: always tested
};
// Lets data_table serve all four kinds with one body. nratios and nuv tell how many entries are
// filled, and nsta is the number of STA_INDEX cells each row must have.
struct DataRules {
  int kind;
  Ratio ratios[2];
  int nratios;
  // Holds the coordinates of the baselines that are stored; the third side of a triple is computed
  // from these two.
  const char *uv[2][2];
  int nuv;
  int nsta;
};

const DataRules kDataRules[] = {
    {QV_OI_VIS, {{"VISAMP", "VISAMPERR", nullptr}, {nullptr, "VISPHIERR", nullptr}}, 2,
     {{"UCOORD", "VCOORD"}}, 1, 2},
    {QV_OI_VIS2, {{"VIS2DATA", "VIS2ERR", nullptr}}, 1, {{"UCOORD", "VCOORD"}}, 1, 2},
    {QV_OI_T3,
     {{"T3AMP", "T3AMPERR", &Selection::t3amp}, {nullptr, "T3PHIERR", &Selection::t3phi}}, 2,
     {{"U1COORD", "V1COORD"}, {"U2COORD", "V2COORD"}}, 2, 3},
    {QV_OI_FLUX, {{"FLUXDATA", "FLUXERR", nullptr}}, 1, {}, 0, 1},
};

// The fallback is harmless to an unlisted kind, because accepts_kind refuses every kind outside
// this table and data_table removes the HDU before it uses the rules.
const DataRules &rules_of(int kind) {
  for (const DataRules &r : kDataRules)
    if (r.kind == kind) return r;
  return kDataRules[0];
}

// EFF_WAVE's unit in metres; a unit we do not know is taken as metres.
double to_metres(const char *unit) {
  std::string u = unit != nullptr ? unit : "";
  while (!u.empty() && u.back() == ' ') u.pop_back();
  // Only the bytes A to Z change, so the two bytes of the micro sign survive for the comparison
  // below.
  for (char &c : u) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (u == "um" || u == "micron" || u == "microns" || u == "\xc2\xb5m") return 1.0e-6;
  if (u == "nm") return 1.0e-9;
  if (u == "mm") return 1.0e-3;
  if (u == "angstrom" || u == "angstroms") return 1.0e-10;
  // Plain "m", a null unit and an empty one end here as well.
  return 1.0;
}

// An instrument's channels: those of its OI_WAVELENGTH in the window.
struct Instrument {
  // Shared so that copying an Instrument into the map does not copy its channels.
  std::shared_ptr<const std::vector<unsigned char>> mask; // null: all cut
  int hdu = -1;
  double toMetres = 1.0;
};

// Used in messages: two names give 'A', 'B' and an empty list gives the word none.
std::string quoted_list(const std::vector<std::string> &names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); i++) s += (i ? ", '" : "'") + names[i] + "'";
  return s.empty() ? "none" : s;
}

// Builds one Plan in a single call of run, which moves the result out, so an object serves once.
// The file and the selection are held by pointer and reference and must outlive it. The wavelength
// step fills instruments_ before data_table and inspol read it, and stations_ fills up as data
// tables ask for their arrays.
class Planner {
 public:
  Planner(const qv_file *f, const Selection &s) : f_(f), s_(s) {}
  Plan run();

 private:
  void refuse_unknown_names();
  void targets(int index);
  void wavelength(int index);
  void data_table(int index);
  void inspol(int index);
  const qv_column *need(int index, const char *name, long repeat);
  bool target_passes(long long id) const;
  struct Stations {
    // Each pair is stored with the smaller index first, so one lookup serves both orders.
    std::set<std::pair<long long, long long>> pairs, excludedPairs;
    // ofPairs lists the members of the wanted pairs for OI_FLUX, whose rows have a single station
    // and thus no pair to look up.
    std::set<long long> ofPairs, allowed, excluded;
  };
  const Stations &stations_of(int index, const std::string &arrname);

  const qv_file *f_;
  const Selection &s_;
  Plan p_;
  std::map<std::string, Instrument> instruments_;
  // True when no target option is given; TARGET_ID is then not tested row by row in targets and
  // data_table.
  bool anyTarget_ = true;
  // Ids found by name in the OI_TARGET tables before the HDUs are walked, because the other tables
  // refer to targets by id alone.
  std::set<long long> named_, excludedIds_;
  bool anyStation_ = false;
  std::map<int, Stations> stations_; // OI_ARRAY HDU index -> station sets
};

const qv_column *Planner::need(int index, const char *name, long repeat) {
  return need_column(f_, index, name, repeat);
}

// The tests add up: an id must be in the id list, belong to a wanted name, and not be excluded.
// Asking for id 2 and for a name that belongs only to id 3 leaves nothing.
bool Planner::target_passes(long long id) const {
  if (!s_.targetIds.empty() &&
      std::find(s_.targetIds.begin(), s_.targetIds.end(), id) == s_.targetIds.end())
    return false;
  if (!s_.targets.empty() && named_.count(id) == 0) return false;
  return excludedIds_.count(id) == 0;
}

// Every name and id of the selection must be the file's: a typing error
// would otherwise select nothing, or everything, in silence.
void Planner::refuse_unknown_names() {
  std::vector<std::string> arrays, instruments, targetList, stationList;
  std::set<std::string> stationSet, targetSet;
  std::set<long long> ids;
  for (int i = 0; i < qv_file_count(f_, QV_OI_ARRAY); i++) {
    const qv_hdu *h = qv_file_table(f_, QV_OI_ARRAY, i);
    std::string n = header_string(h, "ARRNAME");
    // ARRNAME and INSNAME are compared exactly, case included, unlike target and station names,
    // which go through loose.
    if (std::find(arrays.begin(), arrays.end(), n) == arrays.end()) arrays.push_back(n);
    for (const char *col : {"STA_NAME", "TEL_NAME"}) {
      const qv_column *c = qv_hdu_find_column(h, col);
      for (long long r = 0; c != nullptr && qv_column_type(c) == 'A' && r < qv_hdu_nrows(h); r++) {
        std::string name = cell_string(c, r);
        // The insert stands before the test of the column's first letter, so telescope names enter
        // the set and are accepted, while only station names are listed in messages.
        if (!name.empty() && stationSet.insert(loose(name)).second && col[0] == 'S')
          stationList.push_back(name);
      }
    }
  }
  for (int i = 0; i < qv_file_count(f_, QV_OI_WAVELENGTH); i++) {
    std::string n = header_string(qv_file_table(f_, QV_OI_WAVELENGTH, i), "INSNAME");
    if (std::find(instruments.begin(), instruments.end(), n) == instruments.end())
      instruments.push_back(n);
  }
  for (int t = 0; t < qv_file_count(f_, QV_OI_TARGET); t++) {
    const qv_hdu *h = qv_file_table(f_, QV_OI_TARGET, t);
    const qv_column *idc = qv_hdu_find_column(h, "TARGET_ID");
    const qv_column *names = qv_hdu_find_column(h, "TARGET");
    // Without a single id per row the table cannot tell which target is meant, so its names are
    // not gathered.
    if (idc == nullptr || qv_column_row_elems(idc) != 1) continue;
    Doubles v(idc);
    for (long long r = 0; r < qv_hdu_nrows(h); r++) {
      std::string name = names != nullptr && qv_column_type(names) == 'A' ? cell_string(names, r) : "";
      ids.insert(as_id(v[r]));
      targetSet.insert(loose(name));
      targetList.push_back(std::to_string(as_id(v[r])) + " '" + name + "'");
    }
  }
  std::string targetsText;
  for (std::size_t i = 0; i < targetList.size(); i++) targetsText += (i ? ", " : "") + targetList[i];
  if (targetsText.empty()) targetsText = "none";
  for (const std::string &n : s_.arrnames)
    if (std::find(arrays.begin(), arrays.end(), n) == arrays.end())
      fail(BAD_OPTION, "--arrname: no OI_ARRAY is named '" + n + "'; the file has " +
                           quoted_list(arrays));
  for (const std::string &n : s_.insnames)
    if (std::find(instruments.begin(), instruments.end(), n) == instruments.end())
      fail(BAD_OPTION, "--insname: no OI_WAVELENGTH is named '" + n + "'; the file has " +
                           quoted_list(instruments));
  for (long long id : s_.targetIds)
    if (ids.count(id) == 0)
      fail(BAD_OPTION, "--target-id: no target has TARGET_ID " + std::to_string(id) +
                           "; the file has " + targetsText);
  // One loop serves both lists; the address of the list tells which option to name in the message.
  for (const auto *list : {&s_.targets, &s_.excludeTargets})
    for (const std::string &n : *list)
      if (targetSet.count(loose(n)) == 0)
        fail(BAD_OPTION, std::string(list == &s_.targets ? "--target" : "--exclude-target") +
                             ": no target is named '" + n + "'; the file has " + targetsText);
  auto station = [&](const char *option, const std::string &n) {
    if (stationSet.count(loose(n)) == 0)
      fail(BAD_OPTION, std::string(option) + ": no station is named '" + n + "'; the file has " +
                           quoted_list(stationList));
  };
  for (const std::string &n : s_.stations) station("--station", n);
  for (const std::string &n : s_.excludeStations) station("--exclude-station", n);
  for (const auto &pr : s_.baselines) station("--baseline", pr.first), station("--baseline", pr.second);
  for (const auto &pr : s_.excludeBaselines)
    station("--exclude-baseline", pr.first), station("--exclude-baseline", pr.second);
}

// The records: every row, or the last row of the chosen TARGET_ID (which
// becomes 1). The rest: the rows of the targets that pass.
void Planner::targets(int index) {
  const qv_hdu *h = qv_file_hdu(f_, index);
  const long long n = qv_hdu_nrows(h);
  // rows stays empty, which stands for every row being kept.
  if (anyTarget_) return;
  HduPlan &p = p_.hdus[index];
  p.rows.assign(n, 1);
  Doubles ids(need(index, "TARGET_ID", 1));
  if (!s_.records) {
    for (long long r = 0; r < n; r++) p.rows[r] = target_passes(as_id(ids[r]));
    return;
  }
  if (!s_.targets.empty()) {
    const qv_column *names = need(index, "TARGET", -1);
    // A records selection follows the first name and, below, the first id only.
    const std::string want = loose(s_.targets[0]);
    for (long long r = 0; r < n; r++) {
      int st = 0;
      std::unique_ptr<char, MallocFree> name(qv_column_string(names, r, &st));
      // An unreadable name is an error here, since taking it as empty would drop the row in
      // silence.
      if (name == nullptr) fail(st, label(index, h) + ": TARGET unreadable");
      p.rows[r] = loose(name.get()) == want;
    }
  }
  // Selected by name alone, all rows of that name stay.
  if (s_.targetIds.empty()) return;
  long long chosen = -1;
  // Only rows that passed the name test compete, and a later match replaces an earlier one: for
  // ids 1, 2, 2 and a wanted 2 the third row is chosen. Without a match all rows end as 0.
  for (long long r = 0; r < n; r++)
    if (p.rows[r] && as_int(ids[r]) == s_.targetIds[0]) chosen = r;
  std::fill(p.rows.begin(), p.rows.end(), 0);
  if (chosen >= 0) p.rows[chosen] = 1;
}

void Planner::wavelength(int index) {
  const qv_hdu *h = qv_file_hdu(f_, index);
  HduPlan &p = p_.hdus[index];
  std::string ins = header_string(h, "INSNAME");
  if (!s_.insnames.empty() &&
      std::find(s_.insnames.begin(), s_.insnames.end(), ins) == s_.insnames.end()) {
    p.remove = true;
    return;
  }
  // The first table of a name is the instrument's, as the model has it;
  // the records' last. Either way each table is cut by its own channels.
  const bool instrumentsOwn = s_.records || instruments_.count(ins) == 0;
  const long long n = qv_hdu_nrows(h);
  const qv_column *waveCol = need(index, "EFF_WAVE", 1);
  // The records take the numbers as metres whatever the column's unit says.
  const double scale = s_.records ? 1.0 : to_metres(qv_column_unit(waveCol));
  auto mask = std::make_shared<std::vector<unsigned char>>(n, 1);
  long long kept = n;
  // Without a window the values are not read and the mask of ones stands.
  if (s_.records || s_.wave.on) {
    Doubles waves(waveCol);
    kept = 0;
    for (long long i = 0; i < n; i++) {
      // Scaled in double and then rounded, as set_option does with the limits, so a channel at
      // 2200 nm equals a limit of 2200 nm exactly and stays in. A NaN wavelength is kept, since it
      // lies on neither side.
      float w = static_cast<float>(waves[i] * scale);
      (*mask)[i] = !(w < s_.waveLo || w > s_.waveHi);
      kept += (*mask)[i];
    }
  }
  Instrument inst{mask, index, scale};
  // Also true of a table without rows. The null mask tells data_table and inspol to drop what
  // belongs to this instrument.
  if (kept == 0) {
    inst.mask = nullptr;
    p.remove = true;
    p.note = "INSNAME '" + ins + "' has no channel in the wavelength window; removed with its data";
  } else if (kept < n) {
    p.rows = *mask;
  }
  // Without records the first table of a name is entered and stays; with records each later one
  // replaces it.
  if (instrumentsOwn) instruments_[ins] = inst;
}

const Planner::Stations &Planner::stations_of(int index, const std::string &arrname) {
  const qv_hdu *h = qv_file_hdu(f_, index);
  const qv_hdu *array = arrname.empty() ? nullptr : qv_file_find(f_, QV_OI_ARRAY, arrname.c_str());
  // Station names have a meaning only within one array, so a table that names none cannot be
  // judged and the plan fails.
  if (array == nullptr)
    fail(BAD_HDU_NUM, label(index, h) + ": stations chosen but ARRNAME '" + arrname +
                          "' names no OI_ARRAY");
  // Data tables that share an array share one entry, so its names are resolved once.
  const int a = qv_file_hdu_index(f_, array);
  auto found = stations_.find(a);
  if (found != stations_.end()) return found->second;

  const long long n = qv_hdu_nrows(array);
  Doubles ids(need(a, "STA_INDEX", 1));
  // Gives one entry per row in any case; a missing or non-text column leaves them all empty, so
  // sta and tel can be indexed alike.
  auto names_of = [&](const char *col) {
    std::vector<std::string> v(n);
    const qv_column *c = qv_hdu_find_column(array, col);
    for (long long r = 0; c != nullptr && qv_column_type(c) == 'A' && r < n; r++)
      v[r] = loose(cell_string(c, r));
    return v;
  };
  const std::vector<std::string> sta = names_of("STA_NAME"), tel = names_of("TEL_NAME");
  // A name is a station's, or failing that a telescope's.
  auto named = [&](const std::string &name) {
    const std::string want = loose(name);
    std::vector<long long> out;
    for (long long r = 0; r < n; r++)
      if (sta[r] == want) out.push_back(as_id(ids[r]));
    for (long long r = 0; out.empty() && r < n; r++)
      if (tel[r] == want) out.push_back(as_id(ids[r]));
    return out;
  };
  Stations st;
  auto pairs = [&](const std::vector<std::pair<std::string, std::string>> &from,
                   std::set<std::pair<long long, long long>> &to, std::set<long long> *of) {
    for (const auto &pr : from)
      for (long long s1 : named(pr.first))
        for (long long s2 : named(pr.second)) {
          // Every station of the first name is paired with every one of the second. If the names
          // stand for 3 and 1, the entry is (1, 3), the form pair_in looks up.
          to.insert({std::min(s1, s2), std::max(s1, s2)});
          if (of != nullptr) of->insert(s1), of->insert(s2);
        }
  };
  pairs(s_.baselines, st.pairs, &st.ofPairs);
  pairs(s_.excludeBaselines, st.excludedPairs, nullptr);
  for (const std::string &name : s_.stations)
    for (long long i : named(name)) st.allowed.insert(i);
  for (const std::string &name : s_.excludeStations)
    for (long long i : named(name)) st.excluded.insert(i);
  // The assignment yields the map's own element, so the reference outlives the local st; later
  // insertions into a std::map do not move it.
  return stations_[a] = st;
}

void Planner::data_table(int index) {
  const qv_hdu *h = qv_file_hdu(f_, index);
  const int kind = qv_hdu_kind(h);
  const DataRules &rules = rules_of(kind);
  HduPlan &p = p_.hdus[index];
  const std::string ins = header_string(h, "INSNAME"), arr = header_string(h, "ARRNAME");
  // An empty list means the option was not given and accepts every name.
  auto named = [](const std::vector<std::string> &names, const std::string &name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  };
  if (!s_.accepts_kind(kind) || !named(s_.insnames, ins) || !named(s_.arrnames, arr)) {
    p.remove = true;
    return;
  }
  auto found = instruments_.find(ins);
  const long long n = qv_hdu_nrows(h);
  // With rows present, the missing instrument is an error just below.
  if (found == instruments_.end() && n == 0) { // nothing to lose, nothing to follow
    p.remove = true;
    return;
  }
  if (found == instruments_.end())
    fail(BAD_HDU_NUM, label(index, h) + ": INSNAME '" + ins + "' names no OI_WAVELENGTH");
  p.wavelength = found->second.hdu;
  p.toMetres = found->second.toMetres;
  if (found->second.mask == nullptr) { // the instrument's channels are all cut
    p.remove = true;
    return;
  }
  const std::vector<unsigned char> &mask = *found->second.mask;
  const long nwave = qv_hdu_nwave(nullptr, h);
  p.nwave = nwave;
  // Channels beyond the instrument's count as not selected.
  std::vector<int> selected;
  // Keeps the index inside the mask: with 10 data channels and a mask of 8, channels 8 and 9 are
  // left out.
  const long masked = std::min(nwave, static_cast<long>(mask.size()));
  for (long i = 0; i < masked; i++)
    if (mask[i]) selected.push_back(static_cast<int>(i));
  const int nsel = static_cast<int>(selected.size());
  const bool allSelected = nsel == nwave;

  // The records test all three windows even when none was given, so their tables must have the
  // columns these tests read.
  const bool byMjd = s_.records || s_.mjd.on, byLength = (s_.records || s_.bas.on) && rules.nuv > 0;
  const bool bySnr = s_.records || s_.snr.on;
  Doubles ids = anyTarget_ ? Doubles() : Doubles(need(index, "TARGET_ID", 1));
  // The records require the column even when no target is chosen and its values are not read.
  if (s_.records) need(index, "TARGET_ID", 1);
  Doubles mjds = byMjd ? Doubles(need(index, "MJD", 1)) : Doubles();
  Doubles uv[2][2];
  for (int k = 0; byLength && k < rules.nuv; k++)
    for (int c = 0; c < 2; c++) uv[k][c] = Doubles(need(index, rules.uv[k][c], 1));
  // The file's flags, where it has them as logicals.
  const qv_column *flagCol = qv_hdu_find_column(h, "FLAG");
  if (flagCol != nullptr) need(index, "FLAG", nwave);
  const unsigned char *fileFlags =
      flagCol != nullptr && qv_column_type(flagCol) == 'L'
          ? static_cast<const unsigned char *>(qv_column_data_const(flagCol))
          : nullptr;

  // Asked for only when a station option is given, because stations_of fails for a table without a
  // known array.
  const Stations *stations = anyStation_ ? &stations_of(index, arr) : nullptr;
  const qv_column *staCol = nullptr;
  Doubles stas;
  if (stations != nullptr) {
    staCol = qv_hdu_find_column(h, "STA_INDEX");
    // Only OI_FLUX may lack the column; for the other kinds need fails.
    if (staCol != nullptr || kind != QV_OI_FLUX) {
      staCol = need(index, "STA_INDEX", rules.nsta);
      stas = Doubles(staCol);
    }
  }
  auto pair_in = [](const std::set<std::pair<long long, long long>> &set, double a, double b) {
    long long s1 = as_id(a), s2 = as_id(b);
    return set.count({std::min(s1, s2), std::max(s1, s2)}) != 0;
  };
  auto stations_pass = [&](long long r) {
    if (staCol == nullptr) // OI_FLUX without stations: nothing to choose by
      return s_.baselines.empty() && s_.stations.empty();
    // The cells lie row after row: with three stations per row, row 2 starts at 6.
    const std::size_t at = static_cast<std::size_t>(r) * rules.nsta;
    const double *sx = stas.data() + at;
    if (!s_.baselines.empty()) {
      bool ok;
      if (kind == QV_OI_FLUX)
        ok = stations->ofPairs.count(as_id(sx[0])) != 0;
      else if (kind == QV_OI_T3)
        ok = pair_in(stations->pairs, sx[0], sx[1]) && pair_in(stations->pairs, sx[1], sx[2]) &&
             pair_in(stations->pairs, sx[0], sx[2]);
      else
        ok = pair_in(stations->pairs, sx[0], sx[1]);
      if (!ok) return false;
    }
    // Every station of the row must be allowed, and one excluded station is enough to drop it.
    for (int k = 0; k < rules.nsta; k++) {
      const long long sk = as_id(sx[k]);
      if (!s_.stations.empty() && stations->allowed.count(sk) == 0) return false;
      if (stations->excluded.count(sk) != 0) return false;
    }
    // One excluded side drops the whole triple. OI_FLUX rows have no pair and are not touched.
    if (!s_.excludeBaselines.empty() && kind != QV_OI_FLUX) {
      if (pair_in(stations->excludedPairs, sx[0], sx[1])) return false;
      if (kind == QV_OI_T3 && (pair_in(stations->excludedPairs, sx[1], sx[2]) ||
                               pair_in(stations->excludedPairs, sx[0], sx[2])))
        return false;
    }
    return true;
  };

  // Rows start as dropped and earn their 1 by getting through every test in the loop.
  std::vector<unsigned char> keep(n, 0);
  long long passing = 0;
  const LengthTest length(s_.bas.lo, s_.bas.hi, s_.records);
  for (long long r = 0; r < n; r++) {
    if (!anyTarget_ && !target_passes(as_id(ids[r]))) continue;
    // Both ends are included, and an MJD that is NaN passes, as it is neither below nor above.
    if (byMjd && (mjds[r] < s_.mjd.lo || mjds[r] > s_.mjd.hi)) continue;
    if (byLength && !length.passes(uv[0][0][r], uv[0][1][r])) continue;
    // The third side of a triple is the sum of the first two: (3,0) and (0,4) give (3,4), of
    // length 5. Under a maximum of 4.5 the stored sides pass, but the record fails.
    if (byLength && rules.nuv == 2 &&
        !(length.passes(uv[1][0][r], uv[1][1][r]) &&
          length.passes(uv[0][0][r] + uv[1][0][r], uv[0][1][r] + uv[1][1][r])))
      continue;
    if (stations != nullptr && !stations_pass(r)) continue;
    keep[r] = 1;
    passing++;
  }

  // The SNR window's flags, over the input's cells.
  if (bySnr && passing > 0 && nsel > 0) {
    const float lo = static_cast<float>(s_.snr.lo), hi = static_cast<float>(s_.snr.hi);
    // One flag per cell of the input, dropped rows included, so cell j of row r is at r * nwave +
    // j. The cast makes the product a size_t.
    p.flags.assign(static_cast<std::size_t>(n) * nwave, 0);
    for (int k = 0; k < rules.nratios; k++) {
      const Ratio &ratio = rules.ratios[k];
      // A quantity that is switched off must not flag the points of the other: without t3amp only
      // the phase ratio is tested.
      if (ratio.onlyIf != nullptr && !(s_.*ratio.onlyIf)) continue;
      Doubles num = ratio.num ? Doubles(need(index, ratio.num, nwave)) : Doubles();
      Doubles den(need(index, ratio.den, nwave));
      const double *nd = ratio.num ? num.data() : nullptr;
      if (allSelected) {
        // Records that failed are dropped anyway: one pass over all.
        flag_contiguous(nd, den.data(), static_cast<std::size_t>(n) * nwave, lo, hi,
                        p.flags.data());
        continue;
      }
      for (long long r = 0; r < n; r++) {
        // Dropped records need no flags, and only the selected channels of the rest are tested.
        if (!keep[r]) continue;
        const std::size_t base = static_cast<std::size_t>(r) * nwave;
        flag_some(nd ? nd + base : nullptr, den.data() + base, selected, lo, hi,
                  p.flags.data() + base);
      }
    }
  }

  long long kept = 0;
  for (long long r = 0; r < n; r++) {
    if (!keep[r]) continue;
    const std::size_t base = static_cast<std::size_t>(r) * nwave;
    // A record counts as all flagged when each selected channel is flagged by the file or by the
    // SNR window; cut channels have no say. The inner loop stops at the first usable one.
    if (!s_.flagged) {
      bool someUnflagged = false;
      for (int j = 0; j < nsel && !someUnflagged; j++) {
        const std::size_t c = base + selected[j];
        someUnflagged = (fileFlags == nullptr || fileFlags[c] == 0) &&
                        (p.flags.empty() || p.flags[c] == 0);
      }
      if (!someUnflagged) {
        keep[r] = 0;
        continue;
      }
    }
    kept++;
    if (!p.flags.empty())
      for (int j = 0; j < nsel; j++) {
        const std::size_t c = base + selected[j];
        // Counts only the points that the window newly flags in kept rows and selected channels,
        // not those the file had flagged already.
        p.flagged += p.flags[c] != 0 && (fileFlags == nullptr || fileFlags[c] == 0);
      }
  }
  if (kept == 0 || nsel == 0) {
    p.remove = true;
    // Cleared so that a removed table adds nothing; the plan's total is raised only after this
    // return.
    p.flags.clear();
    p.flagged = 0;
    p.note = kept == 0 ? "no record selected; removed" : "no channel selected; removed";
    return;
  }
  p_.flagged += p.flagged;
  // What marks remain would only repeat the file's flags or lie in dropped rows, so an empty
  // vector says there is nothing to add.
  if (p.flagged == 0) p.flags.clear();
  if (nsel < nwave) {
    p.channels.assign(nwave, 0);
    for (int i : selected) p.channels[i] = 1;
  }
  // Filled only when something is dropped, as empty means every row. keep is moved last, after its
  // final use.
  if (kept < n) p.rows = std::move(keep);
}

// OI_INSPOL: the rows of kept instruments and targets, cut to their
// channels; its INSNAME is a column, so every kept row must share one cut.
void Planner::inspol(int index) {
  const qv_hdu *h = qv_file_hdu(f_, index);
  HduPlan &p = p_.hdus[index];
  const std::string arr = header_string(h, "ARRNAME");
  if (!s_.arrnames.empty() &&
      std::find(s_.arrnames.begin(), s_.arrnames.end(), arr) == s_.arrnames.end()) {
    p.remove = true;
    return;
  }
  const long long n = qv_hdu_nrows(h);
  if (n == 0) return; // nothing in it to select
  const long nwave = qv_hdu_nwave(f_, h);
  const qv_column *insCol = need(index, "INSNAME", -1);
  Doubles ids(need(index, "TARGET_ID", 1));
  std::vector<unsigned char> keep(n, 0);
  const std::vector<unsigned char> *cut = nullptr;
  long long kept = 0;
  for (long long r = 0; r < n; r++) {
    int st = 0;
    std::unique_ptr<char, MallocFree> ins(qv_column_string(insCol, r, &st));
    if (ins == nullptr) fail(st, label(index, h) + ": INSNAME unreadable");
    // Stands before the lookup, so a row of an instrument that was not asked for need not name a
    // known one.
    if (!s_.insnames.empty() &&
        std::find(s_.insnames.begin(), s_.insnames.end(), ins.get()) == s_.insnames.end())
      continue;
    auto found = instruments_.find(ins.get());
    if (found == instruments_.end())
      fail(BAD_HDU_NUM, label(index, h) + ": INSNAME '" + ins.get() + "' of row " +
                            std::to_string(r + 1) + " names no OI_WAVELENGTH");
    if (found->second.mask == nullptr || !target_passes(as_id(ids[r]))) continue;
    // Compares contents, not pointers, so instruments with equal masks may share a table. The HDU
    // has one channel list for all its rows, and unequal cuts could not be expressed in it.
    if (cut != nullptr && *cut != *found->second.mask)
      fail(BAD_ELEM_NUM, label(index, h) + ": rows of instruments whose channels are cut differently");
    // A plain pointer suffices, because instruments_ owns the mask and does not change during this
    // pass.
    cut = found->second.mask.get();
    keep[r] = 1;
    kept++;
  }
  long nsel = 0;
  std::vector<unsigned char> channels(nwave, 0);
  // cut is null when no row was kept, and the loop is then skipped. Channels beyond the mask count
  // as not selected.
  for (long i = 0; cut != nullptr && i < nwave; i++) {
    channels[i] = i < static_cast<long>(cut->size()) && (*cut)[i];
    nsel += channels[i];
  }
  if (kept == 0 || nsel == 0) {
    p.remove = true;
    p.note = kept == 0 ? "no row selected; removed" : "no channel selected; removed";
    return;
  }
  if (kept < n) p.rows = std::move(keep);
  if (nsel < nwave) {
    p.nwave = nwave;
    p.channels = std::move(channels);
  }
}

Plan Planner::run() {
  const int nhdu = qv_file_nhdu(f_);
  // One entry per HDU, indexed by HDU number. Index 0 exists too, but the loops below start at 1
  // and leave it at its defaults.
  p_.hdus.assign(nhdu, HduPlan());
  // A records selection goes on with names the file lacks.
  if (!s_.records) refuse_unknown_names();
  anyTarget_ = s_.targetIds.empty() && s_.targets.empty() && s_.excludeTargets.empty();
  anyStation_ = !s_.baselines.empty() || !s_.stations.empty() || !s_.excludeStations.empty() ||
                !s_.excludeBaselines.empty();
  if (!s_.targets.empty() || !s_.excludeTargets.empty()) {
    std::set<std::string> want, unwanted;
    for (const std::string &t : s_.targets) want.insert(loose(t));
    for (const std::string &t : s_.excludeTargets) unwanted.insert(loose(t));
    for (int t = 0; t < qv_file_count(f_, QV_OI_TARGET); t++) {
      const qv_hdu *h = qv_file_table(f_, QV_OI_TARGET, t);
      const int index = qv_file_hdu_index(f_, h);
      Doubles ids(need(index, "TARGET_ID", 1));
      const qv_column *names = need(index, "TARGET", -1);
      for (long long r = 0; r < qv_hdu_nrows(h); r++) {
        int st = 0;
        std::unique_ptr<char, MallocFree> name(qv_column_string(names, r, &st));
        // A row whose name cannot be read is neither wanted nor unwanted by name.
        if (name == nullptr) continue;
        const std::string l = loose(name.get());
        // The records compare the id as an int.
        const long long id = s_.records ? as_int(ids[r]) : as_id(ids[r]);
        if (want.count(l)) named_.insert(id);
        // An id may land in both sets; target_passes then lets the exclusion win.
        if (unwanted.count(l)) excludedIds_.insert(id);
      }
    }
  }
  if (s_.records && !s_.targetIds.empty()) p_.renumberedTarget = static_cast<int>(s_.targetIds[0]);

  // Instruments first: the data tables of each use its channels.
  for (int i = 1; i < nhdu; i++) {
    const qv_hdu *h = qv_file_hdu(f_, i);
    switch (qv_hdu_kind(h)) {
    case QV_OI_TARGET: targets(i); break;
    case QV_OI_ARRAY:
      p_.hdus[i].remove = !s_.arrnames.empty() &&
                          std::find(s_.arrnames.begin(), s_.arrnames.end(),
                                    header_string(h, "ARRNAME")) == s_.arrnames.end();
      break;
    case QV_OI_WAVELENGTH: wavelength(i); break;
    default: break;
    }
  }
  // A second pass, because a data table may stand before its OI_WAVELENGTH in the file.
  for (int i = 1; i < nhdu; i++) {
    const int kind = qv_hdu_kind(qv_file_hdu(f_, i));
    if (qv_kind_is_data(kind))
      data_table(i);
    else if (kind == QV_OI_INSPOL)
      inspol(i);
  }
  // p_ is a member, so without the move the whole plan would be copied.
  return std::move(p_);
}

} // namespace

Plan plan(const qv_file *file, const Selection &s) { return Planner(file, s).run(); }

// Gives the start of the error messages, such as HDU 3 (OI_VIS2).
std::string label(int index, const qv_hdu *h) {
  return "HDU " + std::to_string(index) + " (" + qv_hdu_extname(h) + ")";
}

const qv_column *need_column(const qv_file *f, int index, const char *name, long repeat) {
  const qv_hdu *h = qv_file_hdu(f, index);
  const qv_column *c = qv_hdu_find_column(h, name);
  if (c == nullptr) fail(COL_NOT_FOUND, label(index, h) + ": no " + name + " column");
  // A negative repeat accepts any number of cells, as wanted for text columns, whose width varies.
  if (repeat >= 0 && qv_column_row_elems(c) != repeat)
    fail(BAD_TFORM, label(index, h) + ": " + name + " has " +
                        std::to_string(qv_column_row_elems(c)) + " cells, not " +
                        std::to_string(repeat));
  return c;
}

std::string header_string(const qv_hdu *h, const char *key) {
  char value[69];
  int st = 0;
  qv_header_get_string(qv_hdu_header_const(h), key, value, &st);
  // A keyword that cannot be read gives an empty text, so callers cannot tell it from one that is
  // empty.
  return st == 0 ? std::string(value) : std::string();
}

Doubles::Doubles(const qv_column *c) {
  // An unscaled column of doubles is used in place, without a copy, so the column must outlive
  // this object. Any other is converted into memory that owned_ holds.
  if (qv_column_type(c) == 'D' && qv_column_scale(c) == 1.0 && qv_column_zero(c) == 0.0) {
    data_ = static_cast<const double *>(qv_column_data_const(c));
    return;
  }
  int st = 0;
  owned_.reset(qv_column_to_double(c, &st));
  if (owned_ == nullptr)
    throw Failure{BAD_DATATYPE, std::string("column ") + qv_column_name(c) + " is not numeric"};
  data_ = owned_.get();
}

double metres_per_unit(const char *unit) { return to_metres(unit); }

} // namespace sel

struct qv_plan {
  sel::Plan p;
};

namespace {

// Gives null for a null plan and for an index outside it; each accessor below turns that into its
// own neutral answer.
const sel::HduPlan *hdu_plan(const qv_plan *plan, int hdu) {
  if (plan == nullptr || hdu < 0 || static_cast<std::size_t>(hdu) >= plan->p.hdus.size())
    return nullptr;
  return &plan->p.hdus[hdu];
}

} // namespace

extern "C" {

qv_plan *qv_selection_plan(const qv_file *file, const qv_selection *s, int *status) {
  qv_plan *plan = nullptr;
  // If planning fails, the assignment is not reached and the caller gets null along with the
  // status.
  sel::guarded(status, BAD_OPTION, [&] { plan = new qv_plan{sel::plan(file, sel::of(s))}; });
  return plan;
}

void qv_plan_free(qv_plan *plan) { delete plan; }

int qv_plan_removes(const qv_plan *plan, int hdu) {
  const sel::HduPlan *h = hdu_plan(plan, hdu);
  // An HDU the plan does not know counts as removed.
  return h == nullptr || h->remove;
}

// Null stands for every row kept, but an unknown or removed HDU can give null too, so ask
// qv_plan_removes first. The array belongs to the plan and ends with it.
const unsigned char *qv_plan_rows(const qv_plan *plan, int hdu) {
  const sel::HduPlan *h = hdu_plan(plan, hdu);
  return h == nullptr || h->rows.empty() ? nullptr : h->rows.data();
}

const unsigned char *qv_plan_channels(const qv_plan *plan, int hdu, long *nwave) {
  const sel::HduPlan *h = hdu_plan(plan, hdu);
  // Written even when the result is null.
  if (nwave != nullptr) *nwave = h != nullptr ? h->nwave : 0;
  return h == nullptr || h->channels.empty() ? nullptr : h->channels.data();
}

// Null means the plan adds no flags. Otherwise the cells follow the input's rows and channels, not
// the reduced ones.
const unsigned char *qv_plan_flags(const qv_plan *plan, int hdu) {
  const sel::HduPlan *h = hdu_plan(plan, hdu);
  return h == nullptr || h->flags.empty() ? nullptr : h->flags.data();
}

// The text is never null and belongs to the plan, except for the empty constant.
const char *qv_plan_note(const qv_plan *plan, int hdu) {
  const sel::HduPlan *h = hdu_plan(plan, hdu);
  return h == nullptr ? "" : h->note.c_str();
}

// Gives -1 and a factor of 1.0 for an HDU outside the plan; to_metres may be null.
int qv_plan_wavelength(const qv_plan *plan, int hdu, double *to_metres) {
  const sel::HduPlan *h = hdu_plan(plan, hdu);
  if (to_metres != nullptr) *to_metres = h != nullptr ? h->toMetres : 1.0;
  return h != nullptr ? h->wavelength : -1;
}

} // extern "C"
