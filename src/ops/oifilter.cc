// Filtering the complete model: the selection's plan (src/select) carried
// out on a copy of the file, or on the file itself. What the selection
// decides is not decided here; what follows from it is: flags set, the
// quantities not accepted blanked, OI_CORR renumbered with every CORRINDX,
// the chosen target renumbered under the records' rules, and the primary
// header's summary keywords.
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

#include "error.hh"
#include "select.hh"

namespace {

constexpr std::size_t kNameSize = 71; // FLEN_VALUE, as in oi_filter_spec

// A broken table the selection follows: ends the filter with one line.
using Failure = sel::Failure;
using sel::Doubles;
using sel::header_string;
using sel::label;

// The exception is turned into a status and an error text by sel::guarded() in filter_model(), or
// by the handler in filter_records(). Code that calls this must run inside one of the two.
[[noreturn]] void fail(int status, std::string text) { throw Failure{status, std::move(text)}; }

struct FileFree {
  void operator()(qv_file *f) const { qv_file_free(f); }
};
using FilePtr = std::unique_ptr<qv_file, FileFree>;

// Writes an integer into cell `elem` of a numeric column, through its
// TSCAL and TZERO.
void put_integer(qv_column *c, std::size_t elem, long long value, const std::string &where) {
  // The inverse of value = raw * TSCAL + TZERO. With TSCAL 1 and TZERO 32768, the usual form of
  // unsigned 16-bit integers, the value 1 is stored as -32767.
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

// The uv columns whose baselines the primary header's BASE_MIN and
// BASE_MAX describe.
struct Baselines {
  // uv[k] names the u and v columns of baseline k, and nuv says how many k are filled. A triangle
  // stores two baselines; its third is their sum and is computed by the users of this table.
  int kind;
  const char *uv[2][2];
  int nuv;
};
const Baselines kBaselines[] = {
    {QV_OI_VIS, {{"UCOORD", "VCOORD"}}, 1},
    {QV_OI_VIS2, {{"UCOORD", "VCOORD"}}, 1},
    {QV_OI_T3, {{"U1COORD", "V1COORD"}, {"U2COORD", "V2COORD"}}, 2},
    {QV_OI_FLUX, {}, 0},
};

const Baselines &baselines_of(int kind) {
  for (const Baselines &b : kBaselines)
    if (b.kind == kind) return b;
  // The last entry has no uv columns, so a kind not listed adds no baselines. The index is fixed:
  // an entry added before it would change this fallback.
  return kBaselines[3];
}

// Kept channels of kept rows that point into one OI_CORR.
struct CorrUse {
  qv_column *col;                 // CORRINDX_x of the copy
  // rows and first run in parallel: first[k] is the index that row rows[k] had in the input's
  // numbering.
  std::vector<long long> rows;    // kept rows with an index
  std::vector<long long> first;   // their old index
};

struct CorrRefs {
  // One entry gathers the references of every data table that names the same OI_CORR. uses and
  // selected are filled together and share an index, and used may hold duplicates until
  // corr_tables() sorts it.
  std::vector<long long> used; // old indices of kept elements (sorted, unique later)
  std::vector<std::pair<int, CorrUse>> uses; // HDU index, references
  std::vector<std::vector<int>> selected;    // per use: the selected channels
};

// What the primary header's summary keywords are recomputed from.
struct Extent {
  // The infinities make an empty range have min > max, which is how update_primary() sees that
  // nothing was found. NaN is skipped, so a blank value neither fills nor spoils a range.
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
    // For u = 30 and v = 40 this is 2500, and update_primary() later writes 50.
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
  Filter(const qv_file *in, qv_file *out, const sel::Selection &s)
      : in_(in), s_(s), out_(out) {}
  void run();

 private:
  void targets(int index);
  void wavelength(int index);
  void data_table(int index);
  void inspol(int index);
  void corr_tables();
  void primary_header();
  const qv_column *need(int index, const char *name, long repeat);
  void note(int index, const std::string &text);

  const qv_file *in_;
  const sel::Selection &s_;
  qv_file *out_;
  // Made in run() and then completed by corr_tables(), which decides which OI_CORR tables and
  // which of their rows stay.
  sel::Plan plan_;
  std::map<int, CorrRefs> corr_; // OI_CORR HDU index -> what the kept data use of it
  Extent extent_;
  // Set from the input's primary header before the data tables are visited. Where both are false,
  // MJD and the uv columns are not read at all.
  bool wantMjd_ = false, wantBase_ = false; // the primary header says them
};

void Filter::note(int index, const std::string &text) {
  qv_file_add_note(out_, (label(index, qv_file_hdu(in_, index)) + ": " + text).c_str());
}

const qv_column *Filter::need(int index, const char *name, long repeat) {
  return sel::need_column(in_, index, name, repeat);
}

// Under the records' rules the one target chosen becomes 1.
void Filter::targets(int index) {
  const sel::HduPlan &p = plan_.hdus[index];
  // A negative renumberedTarget means that the target keeps its number, so there is nothing to
  // write.
  if (plan_.renumberedTarget < 0 || p.remove) return;
  const long long n = qv_hdu_nrows(qv_file_hdu(in_, index));
  qv_column *outIds = qv_hdu_find_column(qv_file_hdu(out_, index), "TARGET_ID");
  // Rows that the plan drops keep their old number here; run() removes them afterwards.
  for (long long r = 0; r < n; r++)
    if (p.keeps_row(r))
      put_integer(outIds, static_cast<std::size_t>(r), 1, label(index, qv_file_hdu(in_, index)));
}

// What the primary header's WAVELMIN, WAVELMAX and NUM_CHAN say.
void Filter::wavelength(int index) {
  const sel::HduPlan &p = plan_.hdus[index];
  if (p.remove) return;
  const qv_hdu *h = qv_file_hdu(in_, index);
  const long long n = qv_hdu_nrows(h);
  Doubles waves(need(index, "EFF_WAVE", 1));
  long kept = 0;
  for (long long i = 0; i < n; i++) {
    if (!p.keeps_row(i)) continue;
    // Narrowed to float just as in extent_of(), so that both ways of computing WAVELMIN and
    // WAVELMAX agree for the same channels.
    extent_.wave(static_cast<float>(waves[i]));
    kept++;
  }
  // NUM_CHAN is the largest number of kept channels in one table, not the sum: tables with 5 and
  // 40 channels give 40.
  extent_.numChan = std::max(extent_.numChan, kept);
}

// Edits one data table in out_ at its full size and collects what later steps need: the ranges for
// the primary header, and the OI_CORR elements in use. The OI_CORR elements are only recorded
// here, since their new numbers depend on every data table.
void Filter::data_table(int index) {
  const sel::HduPlan &p = plan_.hdus[index];
  if (p.remove) return;
  const qv_hdu *h = qv_file_hdu(in_, index);
  qv_hdu *oh = qv_file_hdu(out_, index);
  const int kind = qv_hdu_kind(h);
  const std::string where = label(index, h);
  const long nwave = qv_hdu_nwave(nullptr, h);
  const long long n = qv_hdu_nrows(h);
  std::vector<int> sel;
  // sel lists the kept channels by their old, 0-based numbers. Blanking and correlations both use
  // it, because the arrays still have all nwave channels at this point.
  for (long i = 0; i < nwave; i++)
    if (p.keeps_channel(i)) sel.push_back(static_cast<int>(i));
  const int nsel = static_cast<int>(sel.size());

  if (s_.records) need(index, "FLAG", nwave);
  if (!p.flags.empty()) {
    qv_column *flagCol = qv_hdu_find_column(oh, "FLAG");
    if (flagCol == nullptr || qv_column_type(flagCol) != 'L')
      fail(BAD_DATATYPE, where + ": no logical FLAG column for the SNR window's flags");
    unsigned char *flags = static_cast<unsigned char *>(qv_column_data(flagCol));
    // The writable map is asked for only where the column already has undefined cells, so a column
    // without any does not gain a map.
    unsigned char *undefined =
        qv_column_undefined(flagCol) != nullptr ? qv_column_set_undefined(flagCol) : nullptr;
    const std::size_t cells = static_cast<std::size_t>(n) * nwave;
    const unsigned char *set = p.flags.data();
    // The plan's flags cover n * nwave cells, row after row. They are ORed in, so a flag set in
    // the input stays set.
    for (std::size_t c = 0; c < cells; c++) flags[c] |= set[c];
    // A cell that has just been flagged now has a value, so its undefined mark is cleared; the
    // other marks stay.
    for (std::size_t c = 0; undefined != nullptr && c < cells; c++) undefined[c] &= !set[c];
  }
  // Quantities of a type not accepted are blanked as filter_oi_t3 does.
  std::vector<qv_column *> blanks;
  if (kind == QV_OI_T3)
    for (const char *col : {"T3AMP", "T3PHI"}) {
      if (s_.accepts(kind, col)) continue;
      need(index, col, nwave);
      qv_column *c = qv_hdu_find_column(oh, col);
      // Blanking writes NaN, which only the floating-point types can hold.
      if (qv_column_type(c) != 'D' && qv_column_type(c) != 'E')
        fail(BAD_DATATYPE, where + ": " + col + " cannot be blanked");
      blanks.push_back(c);
    }
  const Baselines &b = baselines_of(kind);
  Doubles mjds = wantMjd_ ? Doubles(need(index, "MJD", 1)) : Doubles();
  Doubles uv[2][2];
  for (int k = 0; wantBase_ && k < b.nuv; k++)
    for (int c = 0; c < 2; c++) uv[k][c] = Doubles(need(index, b.uv[k][c], 1));
  qv_column *outIds =
      plan_.renumberedTarget >= 0 ? qv_hdu_find_column(oh, "TARGET_ID") : nullptr;
  const double nanValue = 0.0 / 0.0;
  // The row loop is skipped when there is nothing to blank, renumber or measure.
  const bool eachRecord = !blanks.empty() || outIds != nullptr || wantMjd_ || wantBase_;
  for (long long r = 0; eachRecord && r < n; r++) {
    if (!p.keeps_row(r)) continue;
    // Cells lie row after row, so with 10 channels row 3 starts at cell 30.
    const std::size_t base = static_cast<std::size_t>(r) * static_cast<std::size_t>(nwave);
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
    if (b.nuv >= 1) extent_.base(uv[0][0][r], uv[0][1][r]);
    if (b.nuv == 2) {
      extent_.base(uv[1][0][r], uv[1][1][r]);
      // The third side of the triangle is the sum of the two stored ones: (30, 0) and (0, 40) give
      // (30, 40), of length 50.
      extent_.base(uv[0][0][r] + uv[1][0][r], uv[0][1][r] + uv[1][1][r]);
    }
  }

  // Correlations: the kept elements of every CORRINDX column.
  std::string corrName = header_string(h, "CORRNAME");
  const qv_hdu *corr = nullptr;
  long long ndata = 0;
  // Looked up only when a row really holds an index, so a wrong CORRNAME does no harm in a table
  // that uses no correlations. The result then serves all CORRINDX columns of the table.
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
      // Written as a negation so that NaN is caught together with 0 and negative values. These,
      // and the column's TNULL, mean that the row has no correlations.
      if (!(v >= 1) || (hasNull && v == static_cast<double>(tnull))) continue; // none
      if (corr == nullptr) find_corr(col);
      // A row takes the nwave elements from v on. With NDATA 100 and 10 channels, 91 is the last
      // index allowed, as it ends at 100. The test comes before keeps_row(), so a bad index in a
      // dropped row also ends the filter.
      if (v != std::floor(v) || v + nwave - 1 > static_cast<double>(ndata))
        fail(BAD_ELEM_NUM, where + ": " + qv_column_name(col) + " of row " +
                               std::to_string(r + 1) + " runs beyond NDATA of OI_CORR '" +
                               corrName + "'");
      if (!p.keeps_row(r)) continue;
      use.rows.push_back(r);
      use.first.push_back(static_cast<long long>(v));
    }
    if (use.rows.empty()) continue;
    CorrRefs &refs = corr_[qv_file_hdu_index(in_, corr)];
    // Channel 0 is element `old` itself: index 11 with channels 2 and 3 kept marks elements 13 and
    // 14 as used.
    for (long long old : use.first)
      for (int i : sel) refs.used.push_back(old + i);
    refs.uses.emplace_back(index, std::move(use));
    refs.selected.push_back(sel);
  }
  // A kept table keeps the OI_CORR it names, referenced or not.
  if (!corrName.empty()) {
    const qv_hdu *named = qv_file_find(in_, QV_OI_CORR, corrName.c_str());
    // The subscript creates an empty entry if there is none, and that entry alone makes
    // corr_tables() keep the table.
    if (named != nullptr) corr_[qv_file_hdu_index(in_, named)];
  }
}

// OI_INSPOL: under the records' rules its rows of the chosen target become 1.
void Filter::inspol(int index) {
  const sel::HduPlan &p = plan_.hdus[index];
  if (p.remove || plan_.renumberedTarget < 0) return;
  const qv_hdu *h = qv_file_hdu(in_, index);
  qv_column *outIds = qv_hdu_find_column(qv_file_hdu(out_, index), "TARGET_ID");
  // Unlike in targets(), a table without TARGET_ID is passed over here.
  if (outIds == nullptr) return;
  for (long long r = 0; r < qv_hdu_nrows(h); r++)
    if (p.keeps_row(r)) put_integer(outIds, static_cast<std::size_t>(r), 1, label(index, h));
}

// Each OI_CORR keeps the correlations between kept elements, numbered anew
// in their old order; every kept CORRINDX follows.
void Filter::corr_tables() {
  // This needs the references from all data tables, so run() calls it after the last of them.
  // Numbering earlier would give indices that a later table could still shift.
  for (int index = 1; index < qv_file_nhdu(in_); index++) {
    if (qv_hdu_kind(qv_file_hdu(in_, index)) != QV_OI_CORR) continue;
    auto found = corr_.find(index);
    if (found == corr_.end()) {
      // No kept data table names this OI_CORR, so it goes as a whole.
      plan_.hdus[index].remove = true;
      continue;
    }
    CorrRefs &refs = found->second;
    std::vector<long long> &used = refs.used;
    std::sort(used.begin(), used.end());
    // Several tables or rows may point at the same element, which must get one number only.
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // The new number is the 1-based place in the sorted list, or 0 for an element that is not
    // kept. With used = {13, 14, 20}, 14 becomes 2, 20 becomes 3 and 15 becomes 0.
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
        // CORRINDX stores only a row's first index, so its kept channels must be consecutive in
        // the new numbering. If a row keeps elements 11 and 13 while another row keeps 12, they
        // become 1 and 3 instead of 1 and 2, and the filter ends.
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
      // A correlation whose indices are NaN, below 1 or fractional is dropped. The limit of 2^62
      // keeps the conversion to long long below within its range.
      if (!(ii[r] >= 1 && jj[r] >= 1 && ii[r] < 0x1p62 && jj[r] < 0x1p62) || ii[r] != std::floor(ii[r]) ||
          jj[r] != std::floor(jj[r]))
        continue;
      long long a = renumbered(static_cast<long long>(ii[r]));
      long long b = renumbered(static_cast<long long>(jj[r]));
      // A correlation stays only if both of its elements do.
      if (a == 0 || b == 0) continue;
      keep[r] = 1;
      kept++;
      put_integer(oi, static_cast<std::size_t>(r), a, where);
      put_integer(oj, static_cast<std::size_t>(r), b, where);
    }
    // A row mask is stored only when something was dropped, because run() takes an empty mask to
    // mean that every row stays.
    if (kept < n) plan_.hdus[index].rows = std::move(keep);
    int st = 0;
    qv_header_set_long(qv_hdu_header(oh), "NDATA", static_cast<long long>(used.size()), nullptr,
                       &st);
    if (st != 0) fail(st, where + ": NDATA cannot be set");
  }
}

// A keyword that says what the data hold is recomputed where the input has
// it, or removed when nothing is left for it to describe.
void set_if_present(qv_header *hdr, const char *key, bool known, double value, bool integer) {
  // A keyword that the header does not have is never added.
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

// DATE anew, the data keywords from `e`, and `history` as HISTORY cards.
void update_primary(qv_file *out, const Extent &e, std::string text) {
  qv_header *hdr = qv_hdu_header(qv_file_hdu(out, 0));
  int st = 0;
  char date[32];
  std::time_t now = std::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  // The comment text is passed only when DATE is new to the header.
  qv_header_set_string(hdr, "DATE", date,
                       qv_header_find(hdr, "DATE") < 0 ? "UTC date this file was written" : nullptr,
                       &st);

  // False when no MJD was collected, since the range then still runs from +infinity to -infinity.
  // The MJD keywords are then removed, not written as infinities, and the other ranges are tested
  // alike.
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
    // Wavelengths are collected in metres. An old value of 2.0e-6 is below 1.0e-3 and so in
    // metres, which gives a scale of 1; an old 2000 is in nm, and 2.0e-6 m is written as 2000. An
    // unreadable old value is replaced in nm.
    double scale = kst == 0 && std::fabs(old) < 1.0e-3 ? 1.0 : 1.0e9;
    double w = std::strcmp(key, "WAVELMIN") == 0 ? e.waveMin : e.waveMax;
    set_if_present(hdr, key, e.waveMin <= e.waveMax, w * scale, false);
  }

  for (char &c : text)
    if (c < ' ' || c > '~') c = '?'; // a card holds printable ASCII only
  // HISTORY cards hold 72 characters of text each.
  for (std::size_t at = 0; at < text.size(); at += 72) {
    std::string card = "HISTORY " + text.substr(at, 72);
    qv_header_insert_card(hdr, -1, card.c_str(), &st);
  }
  if (st != 0) fail(st, "primary header cannot be updated");
}

void Filter::primary_header() {
  std::string text = "quorvel filter: " + sel::describe(s_);
  if (plan_.flagged > 0)
    text += "; " + std::to_string(plan_.flagged) + " points flagged by the SNR window";
  update_primary(out_, extent_, text);
}

// What a file holds, for a primary header that describes all of it.
Extent extent_of(const qv_file *f) {
  // The counterpart of what Filter collects, but without a plan: every row and channel counts, and
  // a missing column is passed over.
  Extent e;
  for (int i = 1; i < qv_file_nhdu(f); i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    const int kind = qv_hdu_kind(h);
    const long long n = qv_hdu_nrows(h);
    if (kind == QV_OI_WAVELENGTH) {
      const qv_column *w = qv_hdu_find_column(h, "EFF_WAVE");
      if (w == nullptr || n == 0) continue;
      Doubles waves(w);
      for (long long r = 0; r < n; r++) e.wave(static_cast<float>(waves[r]));
      e.numChan = std::max(e.numChan, static_cast<long>(n));
      continue;
    }
    if (!qv_kind_is_data(kind) || n == 0) continue;
    if (const qv_column *m = qv_hdu_find_column(h, "MJD")) {
      Doubles mjds(m);
      for (long long r = 0; r < n; r++) e.mjd(mjds[r]);
    }
    const Baselines &b = baselines_of(kind);
    const qv_column *uv[2][2] = {};
    for (int k = 0; k < b.nuv; k++)
      for (int c = 0; c < 2; c++) uv[k][c] = qv_hdu_find_column(h, b.uv[k][c]);
    if (b.nuv == 0 || uv[0][0] == nullptr || uv[0][1] == nullptr) continue;
    Doubles u1(uv[0][0]), v1(uv[0][1]);
    // Without both columns of the second pair there is no third side either, so only the first
    // baseline counts.
    const bool third = b.nuv == 2 && uv[1][0] != nullptr && uv[1][1] != nullptr;
    Doubles u2 = third ? Doubles(uv[1][0]) : Doubles(), v2 = third ? Doubles(uv[1][1]) : Doubles();
    for (long long r = 0; r < n; r++) {
      e.base(u1[r], v1[r]);
      if (!third) continue;
      e.base(u2[r], v2[r]);
      e.base(u1[r] + u2[r], v1[r] + v2[r]);
    }
  }
  return e;
}

// Plan first, then edits that keep every table's size, then the removals. The order matters
// because the edits find rows and channels by their old numbers.
void Filter::run() {
  const int nhdu = qv_file_nhdu(in_);
  const qv_header *primary = qv_hdu_header_const(qv_file_hdu(in_, 0));
  wantMjd_ = qv_header_find(primary, "MJD-OBS") >= 0 || qv_header_find(primary, "MJD-END") >= 0;
  wantBase_ = qv_header_find(primary, "BASE_MIN") >= 0 || qv_header_find(primary, "BASE_MAX") >= 0;
  plan_ = sel::plan(in_, s_);
  // The instruments' notes first, as the data tables follow them.
  for (int pass = 0; pass < 2; pass++)
    for (int i = 1; i < nhdu; i++) {
      const bool instrument = qv_hdu_kind(qv_file_hdu(in_, i)) == QV_OI_WAVELENGTH;
      // The first pass takes only the OI_WAVELENGTH tables and the second only the others.
      if (instrument == (pass == 0) && !plan_.hdus[i].note.empty()) note(i, plan_.hdus[i].note);
    }
  for (int i = 1; i < nhdu; i++) {
    switch (qv_hdu_kind(qv_file_hdu(in_, i))) {
    case QV_OI_TARGET: targets(i); break;
    case QV_OI_WAVELENGTH: wavelength(i); break;
    case QV_OI_INSPOL: inspol(i); break;
    case QV_OI_VIS:
    case QV_OI_VIS2:
    case QV_OI_T3:
    case QV_OI_FLUX: data_table(i); break;
    default: break;
    }
  }
  corr_tables();
  // Needs the ranges that wavelength() and data_table() have collected.
  primary_header();

  int st = 0;
  // From the end, so that removing an HDU does not shift those still to be done.
  for (int i = nhdu - 1; i >= 1; i--) {
    const sel::HduPlan &p = plan_.hdus[i];
    qv_hdu *oh = qv_file_hdu(out_, i);
    if (p.remove) {
      qv_file_remove_hdu(out_, i, &st);
    } else {
      // An empty mask means that all rows, or all channels, stay, and the table is then not
      // touched.
      if (!p.rows.empty()) qv_hdu_select_rows(oh, p.rows.data(), &st);
      if (!p.channels.empty()) qv_hdu_select_channels(oh, p.nwave, p.channels.data(), &st);
    }
    if (st != 0) {
      const qv_error *e = qv_last_error();
      fail(st, label(i, qv_file_hdu(in_, i)) + ": " + (e ? e->message : ""));
    }
  }
}

// The exception barrier of every entry point.
int filter_model(const qv_file *in, qv_file *out, const sel::Selection &s, int *status) {
  // C callers must not see an exception, so the whole run, the making of the plan included,
  // happens inside the guard.
  return sel::guarded(status, BAD_DATATYPE, [&] {
    Filter filter(in, out, s);
    filter.run();
  });
}

// The array may be full with no terminating null, so the length is bounded by its size.
std::string field(const char *s) { return std::string(s, strnlen(s, kNameSize)); }

// The records' filter as a selection under the records' rules: every window
// applies; those that differ from the defaults are the ones described.
sel::Selection records_selection(const qv_filter_spec &spec) {
  if (spec.nbaselines < 0 || (spec.nbaselines > 0 && spec.baselines == nullptr))
    fail(BAD_ELEM_NUM, "station pairs without names");
  // Names lie in pairs: pair b is at 2b and 2b + 1, so nbaselines pairs need twice as many
  // pointers. All are checked before strings are made from them.
  for (int b = 0; b < 2 * spec.nbaselines; b++)
    if (spec.baselines[b] == nullptr) fail(BAD_ELEM_NUM, "station pair without a name");
  oi_filter_spec z;
  // A spec with the default values, to compare with. The third member of each window below is true
  // where the window differs from its default.
  init_oi_filter(&z);
  const oi_filter_spec &f = spec.oi;
  sel::Selection s;
  s.records = true;
  if (f.arrname[0]) s.arrnames.push_back(field(f.arrname));
  if (f.insname[0]) s.insnames.push_back(field(f.insname));
  // A negative target number means no restriction, as an empty name does for the others.
  if (f.target_id >= 0) s.targetIds.push_back(f.target_id);
  if (spec.target[0]) s.targets.push_back(field(spec.target));
  s.mjd = {f.mjd_range[0], f.mjd_range[1],
           f.mjd_range[0] != z.mjd_range[0] || f.mjd_range[1] != z.mjd_range[1]};
  s.waveLo = f.wave_range[0];
  s.waveHi = f.wave_range[1];
  // The same window as waveLo and waveHi, but in nm: 2.0e-6 m becomes about 2000.
  s.wave = {static_cast<double>(f.wave_range[0]) * 1.0e9,
            static_cast<double>(f.wave_range[1]) * 1.0e9,
            f.wave_range[0] != z.wave_range[0] || f.wave_range[1] != z.wave_range[1]};
  s.bas = {f.bas_range[0], f.bas_range[1],
           f.bas_range[0] != z.bas_range[0] || f.bas_range[1] != z.bas_range[1]};
  s.snr = {f.snr_range[0], f.snr_range[1],
           f.snr_range[0] != z.snr_range[0] || f.snr_range[1] != z.snr_range[1]};
  for (int b = 0; b < spec.nbaselines; b++)
    s.baselines.emplace_back(spec.baselines[2 * b], spec.baselines[2 * b + 1]);
  s.vis = f.accept_vis != 0;
  s.vis2 = f.accept_vis2 != 0;
  s.t3amp = f.accept_t3amp != 0;
  s.t3phi = f.accept_t3phi != 0;
  s.flagged = f.accept_flagged != 0;
  s.flux = spec.accept_flux != 0;
  return s;
}

int filter_records(const qv_file *in, qv_file *out, const qv_filter_spec *spec, int *status) {
  if (*status) return *status;
  sel::Selection s;
  try {
    // This runs before filter_model() and so outside its guard; a spec with missing names is
    // therefore caught here and reported as a status.
    s = records_selection(*spec);
  } catch (const Failure &f) {
    *status = f.status;
    quorvel::set_error(QV_ERROR_INVALID, 0, "%s", f.text.c_str());
    return *status;
  }
  return filter_model(in, out, s, status);
}

} // namespace

extern "C" {

// Leaves nothing narrowed beyond the defaults of init_oi_filter(): no target name, no station
// pairs, and flux accepted. A spec should pass through here before single fields are set.
void qv_filter_init(qv_filter_spec *spec) {
  init_oi_filter(&spec->oi);
  spec->target[0] = '\0';
  spec->nbaselines = 0;
  spec->baselines = nullptr;
  spec->accept_flux = 1;
}

char *qv_filter_describe(const qv_filter_spec *spec) {
  std::string text;
  try {
    text = sel::describe(records_selection(*spec));
  } catch (const Failure &) {
    // There is no status to report through, so a spec with missing names gives this text in place
    // of a description.
    text = "station pairs without names";
  }
  return qv_xstrdup(text);
}

qv_file *qv_file_filter(const qv_file *file, const qv_filter_spec *spec, int *status) {
  if (*status) return nullptr;
  FilePtr out(qv_file_copy(file));
  // On failure the half-edited copy is freed by FilePtr and the caller's file is as it was; on
  // success release() hands the copy over.
  if (filter_records(file, out.get(), spec, status)) return nullptr;
  return out.release();
}

int qv_file_filter_in_place(qv_file *file, const qv_filter_spec *spec, int *status) {
  // Input and output are one model here. A failure after the edits have begun leaves them in the
  // file, whereas qv_file_filter() discards its copy.
  return filter_records(file, file, spec, status);
}

qv_file *qv_file_select(const qv_file *file, const qv_selection *selection, int *status) {
  if (*status) return nullptr;
  FilePtr out(qv_file_copy(file));
  if (filter_model(file, out.get(), sel::of(selection), status)) return nullptr;
  return out.release();
}

int qv_file_select_in_place(qv_file *file, const qv_selection *selection, int *status) {
  return filter_model(file, file, sel::of(selection), status);
}

// Only the primary header changes. Its summary keywords are recomputed from all the data in the
// file, and a null or empty history adds no HISTORY card.
int qv_file_describe_in_primary(qv_file *file, const char *history, int *status) {
  return sel::guarded(status, BAD_DATATYPE, [&] {
    update_primary(file, extent_of(file), history != nullptr ? history : "");
  });
}

} // extern "C"
