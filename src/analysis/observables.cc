// Gathering a file's observables, and computing them from a sky model.
#include "observables.hh"

#include <fitsio.h>

#include "qverror.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <unordered_map>

namespace quorvel::analysis {

namespace {

// The position in this array is the type's number and its bit in a mask, so the order must match
// the enum of observable types.
const char *const kTypeNames[kNObsTypes] = {"v2", "visamp", "visphi", "t3amp", "t3phi", "flux"};

// The arrays held by Doubles are released with free(), where a plain unique_ptr of an array would
// call delete[].
struct Free {
  void operator()(void *p) const { std::free(p); }
};
using Doubles = std::unique_ptr<double[], Free>;

std::string where(const qv_file *f, const qv_hdu *h) {
  return "HDU " + std::to_string(qv_file_hdu_index(f, h)) + " (" + qv_hdu_extname(h) + ")";
}

// The reason a call of the model or the selection failed: this thread's last
// error (CFITSIO's stack is the process's, and the model does not use it).
std::string failure_reason() {
  const qv_error *e = qv_last_error();
  return e != nullptr ? e->message : "failed";
}

// A column of per-channel doubles (or per-row ones: width 1).
bool read_column(const qv_file *f, const qv_hdu *h, const char *name, long width, Doubles *out,
                 std::string *error) {
  qv_column *c = qv_hdu_find_column(h, name);
  if (c == nullptr) {
    *error = where(f, h) + ": no " + name + " column";
    return false;
  }
  // Callers index the array as row * width + channel without further tests, so a column of another
  // width has to be refused here.
  if (qv_column_row_elems(c) != width) {
    *error = where(f, h) + ": " + name + " holds " + std::to_string(qv_column_row_elems(c)) +
             " values per row, not " + std::to_string(width);
    return false;
  }
  int status = 0;
  out->reset(qv_column_to_double(c, &status));
  if (!*out) {
    *error = where(f, h) + ": " + name + " is not numeric";
    return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the start of the value counts, in any case of letters, so "Differential phase" is
// differential. A missing keyword or any other text means absolute.
ObsMode header_mode(const qv_hdu *h, const char *key) {
  char value[69];
  int status = 0;
  if (qv_header_get_string(qv_hdu_header_const(h), key, value, &status) != 0) return kAbsolute;
  std::string v = lower(value);
  if (v.rfind("differential", 0) == 0) return kDifferential;
  if (v.rfind("correlated", 0) == 0) return kCorrelatedFlux;
  return kAbsolute;
}

// Disjoint sets of observable indices, used to find which observables are tied by correlations,
// directly or through others. After join(3, 7) and join(7, 9), find(3) and find(7) both give 9. A
// root can change with each join, so roots are comparable only once all the joins are done.
struct UnionFind {
  std::vector<int32_t> parent;
  explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int32_t find(int32_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  void join(int32_t a, int32_t b) { parent[find(a)] = find(b); }
};

// Which observables a kind of table holds and in which columns their values and errors lie; nq
// says how many entries of q are filled.
struct TableKind {
  int kind;
  struct Quantity {
    int type;
    const char *value, *err;
  } q[2];
  int nq;
};

const TableKind kTables[] = {
    {QV_OI_VIS2, {{kV2, "VIS2DATA", "VIS2ERR"}, {}}, 1},
    {QV_OI_VIS, {{kVisAmp, "VISAMP", "VISAMPERR"}, {kVisPhi, "VISPHI", "VISPHIERR"}}, 2},
    {QV_OI_T3, {{kT3Amp, "T3AMP", "T3AMPERR"}, {kT3Phi, "T3PHI", "T3PHIERR"}}, 2},
    {QV_OI_FLUX, {{kFlux, "FLUXDATA", "FLUXERR"}, {}}, 1},
};

// Phases are compared modulo 360 degrees, so whiten and chi2 wrap their residuals.
bool is_phase(int type) { return type == kVisPhi || type == kT3Phi; }

} // namespace

const char *obs_type_name(int type) {
  return type >= 0 && type < kNObsTypes ? kTypeNames[type] : "";
}

// Sets one bit per name, so "v2, T3PHI" gives bits 0 and 4, a mask of 17, and a repeated name
// changes nothing. An empty item, as in "v2,," or an empty text, is an error. The caller's mask is
// written only on success.
bool parse_obs_types(const std::string &text, unsigned *mask, std::string *error) {
  unsigned m = 0;
  size_t b = 0;
  for (;;) {
    size_t e = text.find(',', b);
    std::string w = lower(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
    while (!w.empty() && w.front() == ' ') w.erase(0, 1);
    while (!w.empty() && w.back() == ' ') w.pop_back();
    int k = -1;
    for (int t = 0; t < kNObsTypes; t++)
      if (w == kTypeNames[t]) k = t;
    if (k < 0) {
      *error = "'" + w + "' is no observable (v2, visamp, visphi, t3amp, t3phi, flux)";
      return false;
    }
    m |= 1u << k;
    if (e == std::string::npos) break;
    b = e + 1;
  }
  *mask = m;
  return true;
}

// The result lies in [-180, 180): 190 becomes -170, -190 becomes 170, and 180 itself becomes -180.
double wrap_degrees(double d) { return d - 360.0 * std::floor((d + 180.0) / 360.0); }

// Works in three stages: it reads each file's tables into observables and shared uv points, then
// groups observables with correlated errors into blocks and factors their covariances, and last
// lays out the samples for the model. All is built in a local dataset that is moved to *out at the
// end, so a failure leaves *out as it was.
bool gather(const std::vector<const qv_file *> &files, const std::vector<std::string> &names,
            const qv_selection *select, const GatherOptions &opt, Dataset *out,
            std::string *error) {
  Dataset d;
  d.smearing = opt.smearing;
  d.names = names;
  // Correlation indices: per (file, OI_CORR HDU), index -> observable.
  std::map<std::pair<int, int>, std::unordered_map<int64_t, int32_t>> corrIndex;
  // Even no selection has a plan: it says which OI_WAVELENGTH each table's
  // channels are and in what unit.
  std::unique_ptr<qv_selection, void (*)(qv_selection *)> none(nullptr, qv_selection_free);
  if (select == nullptr) {
    none.reset(qv_selection_new());
    select = none.get();
  }
  size_t candidates = 0;
  // The points by their exact bits, so that each is evaluated once.
  struct Bits {
    uint64_t w[4];
    bool operator==(const Bits &o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
  };
  struct Hash {
    size_t operator()(const Bits &b) const {
      uint64_t h = 0x9e3779b97f4a7c15ULL;
      for (uint64_t x : b.w) h = (h ^ x) * 0x100000001b3ULL + (h >> 29);
      return static_cast<size_t>(h);
    }
  };
  std::unordered_map<Bits, int32_t, Hash> pointIndex;
  // Returns the index of the point in d.points, adding it when new. The emplace uses the current
  // size as the index, so the push_back must follow at once whenever the insertion took place.
  // Comparing bits instead of values means that only exactly equal coordinates, wavelength and
  // bandwidth share a point.
  auto point_of = [&](const Sample &s) {
    Bits b;
    std::memcpy(b.w, &s, sizeof b.w);
    auto it = pointIndex.emplace(b, static_cast<int32_t>(d.points.size()));
    if (it.second) d.points.push_back(s);
    return it.first->second;
  };
  std::vector<int32_t> rowPoints;

  for (size_t fi = 0; fi < files.size(); fi++) {
    const std::string &fname = names[fi];
    const qv_file *f = files[fi];
    int status = 0;
    // The old error is cleared first, so that failure_reason() below cannot report one left by an
    // earlier call.
    qv_error_clear();
    std::unique_ptr<qv_plan, void (*)(qv_plan *)> plan(qv_selection_plan(f, select, &status),
                                                        qv_plan_free);
    if (!plan) {
      *error = fname + ": " + failure_reason();
      return false;
    }
    // Target numbers have a meaning within their own file only, so the set starts anew for each
    // file.
    std::set<int> targets;
    for (int h = 1; h < qv_file_nhdu(f); h++) {
      const qv_hdu *hdu = qv_file_hdu(f, h);
      const TableKind *tk = nullptr;
      for (const TableKind &t : kTables)
        if (t.kind == qv_hdu_kind(hdu)) tk = &t;
      if (tk == nullptr || qv_plan_removes(plan.get(), h)) continue;
      // Tables without a wanted quantity are passed over before their columns are read, so that a
      // defect in one of them does not stop the others.
      bool wanted = opt.everything;
      for (int q = 0; q < tk->nq; q++) wanted |= (opt.types >> tk->q[q].type) & 1u;
      if (!wanted) continue;
      const long long nrows = qv_hdu_nrows(hdu);
      if (nrows == 0) continue;
      const std::string at = fname + ": " + where(f, hdu);
      double toMetres = 1;
      const qv_hdu *wl = qv_file_hdu(f, qv_plan_wavelength(plan.get(), h, &toMetres));
      if (wl == nullptr) {
        *error = at + ": its INSNAME names no OI_WAVELENGTH table";
        return false;
      }
      const long nwave = qv_hdu_nwave(f, hdu);
      // A wavelength table longer than the data is accepted, and only its first nwave rows are
      // used. A shorter one would make the loops over channels read past the end of wave and band.
      if (nwave <= 0 || qv_hdu_nrows(wl) < nwave) {
        *error = at + ": its OI_WAVELENGTH has fewer channels than its data";
        return false;
      }
      std::string e;
      Doubles wave, band, target, u1, v1, u2, v2;
      if (!read_column(f, wl, "EFF_WAVE", 1, &wave, &e) ||
          !read_column(f, wl, "EFF_BAND", 1, &band, &e) ||
          !read_column(f, hdu, "TARGET_ID", 1, &target, &e)) {
        *error = fname + ": " + e;
        return false;
      }
      const int kind = qv_hdu_kind(hdu);
      bool uvOk = true;
      // A closure needs two baselines, the third being their sum; a flux needs none, and u1 and v1
      // then stay null.
      if (kind == QV_OI_T3)
        uvOk = read_column(f, hdu, "U1COORD", 1, &u1, &e) &&
               read_column(f, hdu, "V1COORD", 1, &v1, &e) &&
               read_column(f, hdu, "U2COORD", 1, &u2, &e) &&
               read_column(f, hdu, "V2COORD", 1, &v2, &e);
      else if (kind != QV_OI_FLUX)
        uvOk = read_column(f, hdu, "UCOORD", 1, &u1, &e) &&
               read_column(f, hdu, "VCOORD", 1, &v1, &e);
      if (!uvOk) {
        *error = fname + ": " + e;
        return false;
      }
      const qv_column *flag = qv_hdu_find_column(hdu, "FLAG");
      if (flag == nullptr || qv_column_type(flag) != 'L' || qv_column_repeat(flag) != nwave) {
        *error = at + ": FLAG is missing or not " + std::to_string(nwave) + " logicals wide";
        return false;
      }
      const unsigned char *flags = static_cast<const unsigned char *>(qv_column_data_const(flag));
      const unsigned char *keepRow = qv_plan_rows(plan.get(), h);
      long planWave = 0;
      const unsigned char *keepChan = qv_plan_channels(plan.get(), h, &planWave);
      if (keepChan != nullptr && planWave != nwave) keepChan = nullptr;
      const unsigned char *planFlags = qv_plan_flags(plan.get(), h);
      // The conversion is done once per table and before any point is made, because the points
      // carry wavelength and bandwidth in metres.
      for (long k = 0; k < nwave; k++) {
        wave[k] *= toMetres;
        band[k] *= toMetres;
      }
      const ObsMode ampMode = kind == QV_OI_VIS ? header_mode(hdu, "AMPTYP") : kAbsolute;
      const ObsMode phiMode = kind == QV_OI_VIS ? header_mode(hdu, "PHITYP") : kAbsolute;

      // The columns of one quantity that passed the selection. nq counts these, not the table's
      // quantities, so when only the phases of an OI_VIS table are wanted they sit in qs[0].
      struct Q {
        int type;
        const char *value;
        Doubles val, err;
        const int32_t *corr;
        ObsMode mode;
      } qs[2];
      int nq = 0;
      const qv_hdu *corrHdu = nullptr;
      for (int q = 0; q < tk->nq; q++) {
        int type = tk->q[q].type;
        if (!opt.everything &&
            (!((opt.types >> type) & 1u) || !qv_selection_accepts(select, kind, tk->q[q].value)))
          continue;
        Q &x = qs[nq];
        x.type = type;
        x.value = tk->q[q].value;
        x.mode = type == kVisAmp ? ampMode : type == kVisPhi ? phiMode : kAbsolute;
        if (!read_column(f, hdu, x.value, nwave, &x.val, &e) ||
            !read_column(f, hdu, tk->q[q].err, nwave, &x.err, &e)) {
          *error = fname + ": " + e;
          return false;
        }
        x.corr = nullptr;
        std::string cname = std::string("CORRINDX_") + x.value;
        const qv_column *cc = qv_hdu_find_column(hdu, cname.c_str());
        if (cc != nullptr) {
          // The cell data is read below directly as int32_t, so the column has to be exactly one
          // FITS 'J' integer per row.
          if (qv_column_type(cc) != 'J' || qv_column_repeat(cc) != 1) {
            *error = at + ": " + cname + " is not one 32-bit integer per row";
            return false;
          }
          corrHdu = qv_hdu_corr(f, hdu);
          if (corrHdu == nullptr) {
            *error = at + ": " + cname + " without the OI_CORR its CORRNAME names";
            return false;
          }
          x.corr = static_cast<const int32_t *>(qv_column_data_const(cc));
        }
        nq++;
      }
      const int corrH = corrHdu ? qv_file_hdu_index(f, corrHdu) : -1;
      for (long long r = 0; r < nrows; r++) {
        if (keepRow != nullptr && !keepRow[r] && !opt.everything) continue;
        // One record is one kept row: all its channels and quantities share the number, so the
        // bootstrap draws them together. The number advances even if no observable of the row is
        // kept.
        const int32_t record = d.nrecords++;
        // A differential group is one row and one quantity, numbered when its first observable is
        // kept. Amplitudes and phases of a row have separate groups, so neither is counted in the
        // other's mean.
        int32_t group[2] = {-1, -1};
        const int perChan = kind == QV_OI_T3 ? 3 : 1;
        bool pointsMade = false;
        for (long k = 0; k < nwave; k++) {
          const double lam = wave[k];
          for (int q = 0; q < nq; q++) {
            Q &x = qs[q];
            // The channel runs fastest: with 5 channels, row 2 and channel 3 are element 13.
            const long long el = r * nwave + k;
            Observable o;
            o.type = static_cast<uint8_t>(x.type);
            o.mode = x.mode;
            o.value = x.val[el];
            o.err = x.err[el];
            // The test for a positive error is needed because the residuals are divided by it, or
            // its square goes on the diagonal of a covariance.
            o.used = !flags[el] && !(planFlags && planFlags[el]) && !(keepChan && !keepChan[k]) &&
                     std::isfinite(o.value) && std::isfinite(o.err) && o.err > 0 &&
                     std::isfinite(lam) && lam > 0;
            // Counted before the filter, so that the error after the loops can tell files with
            // nothing suitable from files with everything flagged.
            candidates++;
            if (!o.used && !opt.everything) continue;
            if (!pointsMade) {
              // Every channel of the row gets its points at once, in channel order;
              // a point met before (a closure's side is often a baseline's) is shared.
              rowPoints.clear();
              for (long kk = 0; kk < nwave; kk++) {
                double l = wave[kk], b = band[kk];
                if (kind == QV_OI_FLUX) {
                  rowPoints.push_back(point_of({0, 0, l, b}));
                } else if (kind == QV_OI_T3) {
                  rowPoints.push_back(point_of({u1[r], v1[r], l, b}));
                  rowPoints.push_back(point_of({u2[r], v2[r], l, b}));
                  rowPoints.push_back(point_of({u1[r] + u2[r], v1[r] + v2[r], l, b}));
                } else {
                  rowPoints.push_back(point_of({u1[r], v1[r], l, b}));
                }
              }
              pointsMade = true;
            }
            // rowPoints holds perChan entries for each channel, so for a closure the second side
            // of channel 2 is entry 2 * 3 + 1 = 7.
            for (int j = 0; j < perChan; j++) o.pt[j] = rowPoints[k * perChan + j];
            if (x.mode == kDifferential) {
              if (group[q] < 0) group[q] = d.ngroups++;
              o.group = group[q];
            }
            o.record = record;
            o.file = static_cast<int32_t>(fi);
            o.hdu = qv_file_hdu_index(f, hdu);
            o.elem = el;
            o.column = x.value;
            // Only used observables set the longest baseline, the shortest wavelength and the list
            // of targets, so flagged data cannot change them. A closure contributes all three of
            // its sides.
            if (o.used) {
              targets.insert(static_cast<int>(target[r]));
              for (int j = 0; j < perChan; j++)
                d.maxBaseline = std::max(d.maxBaseline,
                                         std::hypot(d.points[o.pt[j]].u, d.points[o.pt[j]].v));
              if (d.minWave == 0 || lam < d.minWave) d.minWave = lam;
            }
            const int32_t id = static_cast<int32_t>(d.obs.size());
            // The column gives the index of the row's first channel and the others follow on: 101
            // puts channel 3 at 104. Unused observables are not entered, so none of them can
            // become part of a block.
            if (x.corr != nullptr && o.used)
              corrIndex[{static_cast<int>(fi), corrH}][static_cast<int64_t>(x.corr[r]) + k] = id;
            d.obs.push_back(o);
          }
        }
      }
    }
    // Data of two stars must not be fitted by one model, so the file is refused unless everything
    // was asked for. The loop only builds the message, with the target's number where no name can
    // be read.
    if (targets.size() > 1 && !opt.everything) {
      std::string list;
      for (int t : targets) {
        long long row = qv_file_target_row(f, t);
        std::string name = std::to_string(t);
        qv_hdu *tt = qv_file_table(f, QV_OI_TARGET, 0);
        qv_column *tc = tt ? qv_hdu_find_column(tt, "TARGET") : nullptr;
        int status = 0;
        if (tc != nullptr && row >= 0) {
          char *s = qv_column_string(tc, row, &status);
          if (s) name = std::string("'") + s + "'";
          std::free(s);
        }
        list += (list.empty() ? "" : ", ") + name;
      }
      *error = fname + ": holds data of several targets (" + list + "): choose one";
      return false;
    }
  }

  for (const Observable &o : d.obs) d.nused += o.used;
  // A model is written over flagged values too: only fitting needs some.
  if (d.nused == 0 && !(opt.everything && !d.obs.empty())) {
    *error = candidates == 0 ? "no observable the model can use" : "every observable is flagged or undefined";
    if (files.size() == 1) *error = names[0] + ": " + *error;
    return false;
  }

  // Blocks of correlated errors.
  d.blockOf.assign(d.obs.size(), -1);
  if (!corrIndex.empty()) {
    UnionFind uf(d.obs.size());
    struct Edge {
      int32_t a, b;
      double rho;
    };
    std::vector<Edge> edges;
    // Indices are looked up within their own file and OI_CORR table, so equal numbers in different
    // tables do not mix.
    for (auto &entry : corrIndex) {
      const qv_file *f = files[entry.first.first];
      const qv_hdu *corr = qv_file_hdu(f, entry.first.second);
      std::string e;
      const long long n = qv_hdu_nrows(corr);
      if (n == 0) continue;
      Doubles ii, jj, rho;
      if (!read_column(f, corr, "IINDX", 1, &ii, &e) || !read_column(f, corr, "JINDX", 1, &jj, &e) ||
          !read_column(f, corr, "CORR", 1, &rho, &e)) {
        *error = names[entry.first.first] + ": " + e;
        return false;
      }
      const auto &index = entry.second;
      for (long long r = 0; r < n; r++) {
        auto a = index.find(static_cast<int64_t>(ii[r])), b = index.find(static_cast<int64_t>(jj[r]));
        // A pair is passed over if either index belongs to no used observable, if both are the
        // same one, or if the correlation is zero; a zero would only make blocks larger. A NaN is
        // not equal to zero and so reaches the test below.
        if (a == index.end() || b == index.end() || a->second == b->second || rho[r] == 0) continue;
        if (!std::isfinite(rho[r]) || std::fabs(rho[r]) > 1) {
          *error = names[entry.first.first] + ": " + where(f, corr) + ": CORR of row " +
                   std::to_string(r + 1) + " is no correlation";
          return false;
        }
        edges.push_back({a->second, b->second, rho[r]});
        uf.join(a->second, b->second);
      }
    }
    // The blocks are numbered in a second pass, when all the joins are done and the roots are
    // final. An observable gets its place in the block at its first edge and is skipped at later
    // ones. Those without an edge keep block -1.
    std::unordered_map<int32_t, int32_t> rootBlock;
    std::vector<int32_t> posInBlock(d.obs.size(), -1);
    for (const Edge &e : edges)
      for (int32_t o : {e.a, e.b}) {
        if (d.blockOf[o] >= 0) continue;
        int32_t root = uf.find(o);
        auto it = rootBlock.find(root);
        if (it == rootBlock.end()) {
          it = rootBlock.emplace(root, static_cast<int32_t>(d.blocks.size())).first;
          d.blocks.emplace_back();
        }
        d.blockOf[o] = it->second;
        posInBlock[o] = static_cast<int32_t>(d.blocks[it->second].obs.size());
        d.blocks[it->second].obs.push_back(o);
      }
    std::vector<Eigen::MatrixXd> cov(d.blocks.size());
    for (size_t b = 0; b < d.blocks.size(); b++) {
      const auto &ob = d.blocks[b].obs;
      cov[b] = Eigen::MatrixXd::Zero(ob.size(), ob.size());
      // The diagonal holds the variances, so the factor carries the errors as well as the
      // correlations. That is why whiten does not divide the residuals of a block by their errors.
      for (size_t i = 0; i < ob.size(); i++) cov[b](i, i) = d.obs[ob[i]].err * d.obs[ob[i]].err;
    }
    for (const Edge &e : edges) {
      int32_t b = d.blockOf[e.a];
      // Errors of 0.1 and 0.2 with a correlation of 0.5 give a covariance of 0.01. It is written
      // to both halves to keep the matrix symmetric, and a pair listed again replaces the earlier
      // value.
      double c = e.rho * d.obs[e.a].err * d.obs[e.b].err;
      cov[b](posInBlock[e.a], posInBlock[e.b]) = c;
      cov[b](posInBlock[e.b], posInBlock[e.a]) = c;
    }
    for (size_t b = 0; b < d.blocks.size(); b++) {
      // Correlations that are each within -1 and 1 can still be impossible together: 0.9 between a
      // and b and between a and c, with -0.9 between b and c, has a negative determinant. The
      // factorisation finds this.
      Eigen::LLT<Eigen::MatrixXd> llt(cov[b]);
      if (llt.info() != Eigen::Success) {
        *error = d.names[d.obs[d.blocks[b].obs[0]].file] +
                 ": OI_CORR gives correlations that are no covariance (not positive definite)";
        return false;
      }
      d.blocks[b].chol = llt.matrixL();
    }
  }

  // The samples at which the model is evaluated.
  if (d.smearing == Smearing::Numeric) {
    d.nodes = opt.nodes > 0 ? opt.nodes : 8;
    std::vector<double> t, w;
    gauss_legendre(d.nodes, &t, &w);
    d.samples.reserve(d.points.size() * d.nodes);
    for (const Sample &p : d.points)
      for (int j = 0; j < d.nodes; j++) {
        // The nodes on [-1, 1] are stretched over the band: 2.0 um with a width of 0.2 um is
        // sampled between 1.9 and 2.1 um. The halved weights sum to 1, so they form a mean. The
        // samples get bandwidth 0 because the averaging replaces the smearing. The nodes of one
        // point lie together, which reduce and model_jacobian rely on.
        d.samples.push_back({p.u, p.v, p.wave + 0.5 * p.band * t[j], 0.0});
        d.weights.push_back(0.5 * w[j]);
      }
  } else {
    d.samples = d.points;
  }
  d.table.assign(d.samples.data(), d.samples.size());
  *out = std::move(d);
  return true;
}

// Turns the sums over components at each sample into one normalised visibility and one flux per
// point. With several nodes each sample is divided by its own flux before the mean is taken: V/F
// of 1 and 0.5 with equal weights give 0.75. Zero total flux gives visibility 0 instead of a
// division by zero.
void Dataset::reduce(const double *re, const double *im, const double *fsum,
                     std::complex<double> *vis, double *flux) const {
  const size_t n = points.size();
  // Without numeric smearing there is one sample per point and weights is empty, so it must not be
  // read here.
  if (nodes == 1) {
    for (size_t i = 0; i < n; i++) {
      vis[i] = fsum[i] != 0 ? std::complex<double>(re[i], im[i]) / fsum[i] : 0.0;
      flux[i] = fsum[i];
    }
    return;
  }
  for (size_t i = 0; i < n; i++) {
    std::complex<double> v = 0;
    double fl = 0;
    for (int j = 0; j < nodes; j++) {
      size_t s = i * nodes + j;
      if (fsum[s] != 0) v += weights[s] * (std::complex<double>(re[s], im[s]) / fsum[s]);
      fl += weights[s] * fsum[s];
    }
    vis[i] = v;
    flux[i] = fl;
  }
}

namespace {

// d|v| for a change dv of v.
double abs_slope(std::complex<double> v, std::complex<double> dv) {
  const double a = std::abs(v);
  // This is the part of dv along v: for v = 3 + 4i and dv = 1 it is 3 / 5 = 0.6. At v = 0 the
  // modulus has no derivative, and 0 is used.
  return a > 0 ? (std::conj(v) * dv).real() / a : 0.0;
}

// What a differential group's observables are taken against, summed over
// its channels: |v|, their count and the unit phasors v/|v|; with m > 0 also
// the slopes of |v| and v/|v| along each of the m directions of dvis.
struct GroupSums {
  std::vector<double> amp, n, damp;
  std::vector<std::complex<double>> ref, dref;

  GroupSums(const std::vector<Observable> &obs, int ngroups, const std::complex<double> *vis,
            const std::complex<double> *dvis = nullptr, size_t m = 0) {
    // Without groups the vectors stay empty. That is enough, because values and slopes look into
    // them only for differential observables, and each of those has a group.
    if (ngroups <= 0) return;
    amp.assign(ngroups, 0.0);
    damp.assign(ngroups * m, 0.0);
    n.assign(ngroups, 0.0);
    ref.assign(ngroups, 0.0);
    dref.assign(ngroups * m, 0.0);
    for (const Observable &o : obs) {
      if (o.group < 0) continue;
      const std::complex<double> v = vis[o.pt[0]];
      const double a = std::abs(v);
      amp[o.group] += a;
      n[o.group] += 1;
      if (a > 0) ref[o.group] += v / a;
      for (size_t k = 0; k < m; k++) {
        const std::complex<double> dv = dvis[o.pt[0] * m + k];
        const double da = abs_slope(v, dv);
        damp[o.group * m + k] += da;
        // This is the quotient rule for v / |v|: dv / a - v da / a^2. A zero visibility has no
        // direction and adds nothing to the reference.
        if (a > 0) dref[o.group * m + k] += dv / a - v * (da / (a * a));
      }
    }
  }
};

} // namespace

// Computes each observable from the visibilities and fluxes of its points, with phases in degrees.
// The group sums come first, since a differential value depends on all the kept channels of its
// row. Each case has its derivative in slopes, and the two must be changed together.
void Dataset::values(const std::complex<double> *vis, const double *flux, double *out) const {
  const GroupSums g(obs, ngroups, vis);
  const std::vector<double> &ampSum = g.amp, &ampN = g.n;
  const std::vector<std::complex<double>> &ref = g.ref;
  constexpr double kDeg = 180.0 / M_PI;
  for (size_t i = 0; i < obs.size(); i++) {
    const Observable &o = obs[i];
    const std::complex<double> v = vis[o.pt[0]];
    double r = 0;
    switch (o.type) {
      case kV2:
        r = std::norm(v);
        break;
      case kVisAmp:
        r = std::abs(v);
        if (o.mode == kCorrelatedFlux) r *= flux[o.pt[0]];
        else if (o.mode == kDifferential && ampSum[o.group] > 0) r /= ampSum[o.group] / ampN[o.group];
        break;
      case kVisPhi:
        // Multiplying by the conjugate reference subtracts its phase: two channels at 10 and 30
        // degrees have a reference at 20 and give -10 and 10. Working on phasors avoids averaging
        // angles across the jump at 180 degrees.
        r = o.mode == kDifferential ? std::arg(v * std::conj(ref[o.group])) * kDeg
                                    : std::arg(v) * kDeg;
        break;
      case kT3Amp:
      case kT3Phi: {
        // The third side is u1 + u2, so its visibility is conjugated to close the triangle: phases
        // of 20, 30 and 40 degrees give 20 + 30 - 40 = 10.
        const std::complex<double> t = v * vis[o.pt[1]] * std::conj(vis[o.pt[2]]);
        r = o.type == kT3Amp ? std::abs(t) : std::arg(t) * kDeg;
        break;
      }
      case kFlux:
        r = flux[o.pt[0]];
        break;
    }
    out[i] = r;
  }
}

namespace {

// d arg(v), in degrees.
double arg_slope(std::complex<double> v, std::complex<double> dv) {
  const double n = std::norm(v);
  // The derivative is taken from v itself, not from the angle, so it has no jump where arg wraps
  // at 180 degrees. A zero visibility has no phase, and its slope is set to 0.
  return n > 0 ? (std::conj(v) * dv).imag() / n * (180.0 / M_PI) : 0.0;
}

} // namespace

// The derivatives of the observables along nd directions, by the chain rule from those of the
// points. dvis and dflux are laid out point by direction, out is observable by direction.
void Dataset::slopes(const std::complex<double> *vis, const double *flux,
                     const std::complex<double> *dvis, const double *dflux, int nd,
                     double *out) const {
  const size_t m = static_cast<size_t>(nd);
  const GroupSums g(obs, ngroups, vis, dvis, m);
  const std::vector<double> &ampSum = g.amp, &dampSum = g.damp, &ampN = g.n;
  const std::vector<std::complex<double>> &ref = g.ref, &dref = g.dref;
  for (size_t i = 0; i < obs.size(); i++) {
    const Observable &o = obs[i];
    const std::complex<double> v = vis[o.pt[0]];
    const std::complex<double> *dv = dvis + o.pt[0] * m;
    double *r = out + i * m;
    switch (o.type) {
      case kV2:
        for (size_t k = 0; k < m; k++) r[k] = 2 * (v.real() * dv[k].real() + v.imag() * dv[k].imag());
        break;
      case kVisAmp: {
        const double a = std::abs(v);
        for (size_t k = 0; k < m; k++) {
          const double da = abs_slope(v, dv[k]);
          if (o.mode == kCorrelatedFlux) {
            // The value is amplitude times flux, so both factors contribute a term.
            r[k] = da * flux[o.pt[0]] + a * dflux[o.pt[0] * m + k];
          } else if (o.mode == kDifferential && ampSum[o.group] > 0) {
            // With the group's sum s and count n the value is n a / s, and the quotient rule gives
            // n (da s - a ds) / s^2. The term in ds is there because moving one channel also moves
            // the mean of the group.
            const double s = ampSum[o.group], ds = dampSum[o.group * m + k];
            r[k] = ampN[o.group] * (da * s - a * ds) / (s * s);
          } else {
            r[k] = da;
          }
        }
        break;
      }
      case kVisPhi:
        if (o.mode == kDifferential) {
          const std::complex<double> c = std::conj(ref[o.group]);
          for (size_t k = 0; k < m; k++)
            r[k] = arg_slope(v * c, dv[k] * c + v * std::conj(dref[o.group * m + k]));
        } else {
          for (size_t k = 0; k < m; k++) r[k] = arg_slope(v, dv[k]);
        }
        break;
      case kT3Amp:
      case kT3Phi: {
        const std::complex<double> v2 = vis[o.pt[1]], v3 = std::conj(vis[o.pt[2]]);
        const std::complex<double> *dv2 = dvis + o.pt[1] * m, *dv3 = dvis + o.pt[2] * m;
        // d(v1 v2 v3*) through the three partial products, in real arithmetic:
        // the values are finite, so complex multiplication's checks buy nothing.
        const std::complex<double> t = v * v2 * v3, a1 = v2 * v3, a2 = v * v3, a3 = v * v2;
        const double n = std::norm(t), at = std::sqrt(n);
        for (size_t k = 0; k < m; k++) {
          const double dr = dv[k].real() * a1.real() - dv[k].imag() * a1.imag() +
                            dv2[k].real() * a2.real() - dv2[k].imag() * a2.imag() +
                            dv3[k].real() * a3.real() + dv3[k].imag() * a3.imag();
          const double di = dv[k].real() * a1.imag() + dv[k].imag() * a1.real() +
                            dv2[k].real() * a2.imag() + dv2[k].imag() * a2.real() +
                            dv3[k].real() * a3.imag() - dv3[k].imag() * a3.real();
          // re and im are the parts of conj(t) dt: the first over |t| is the slope of the modulus,
          // the second over |t|^2 that of the phase in radians.
          const double re = t.real() * dr + t.imag() * di;
          const double im = t.real() * di - t.imag() * dr;
          r[k] = o.type == kT3Amp ? (at > 0 ? re / at : 0.0)
                                  : (n > 0 ? im / n * (180.0 / M_PI) : 0.0);
        }
        break;
      }
      case kFlux:
        for (size_t k = 0; k < m; k++) r[k] = dflux[o.pt[0] * m + k];
        break;
    }
  }
}

void Dataset::model_values(const SkyModel &m, const double *p, double *out) const {
  Workspace w;
  model_values(m, p, &w, out);
}

void Dataset::model_values(const SkyModel &m, const double *p, Workspace *w, double *out) const {
  const size_t ns = table.size();
  // With numeric smearing the band is already spread over the samples, and letting the components
  // smear as well would count it twice.
  const Smearing s = smearing == Smearing::Numeric ? Smearing::None : smearing;
  // The three sums start at zero because every component is added to them in turn, scaled by its
  // flux.
  w->re.assign(ns, 0.0);
  w->im.assign(ns, 0.0);
  w->fs.assign(ns, 0.0);
  w->vis.resize(points.size());
  w->flux.resize(points.size());
  for (const Component &c : m.comps)
    component_visibility(c, p, table, s, w->re.data(), w->im.data(), w->fs.data(), nullptr, 0,
                         true, p[c.first + kF]);
  reduce(w->re.data(), w->im.data(), w->fs.data(), w->vis.data(), w->flux.data());
  values(w->vis.data(), w->flux.data(), out);
}

// Computes the values like model_values, but keeps each component's visibility at unit flux and
// its partials in the workspace. model_jacobian builds the Jacobian from these, so a step that is
// rejected costs no assembly of the Jacobian.
void Dataset::model_partials(const SkyModel &m, const double *p, const std::vector<int> &free,
                             Workspace *w, double *out) const {
  const size_t ns = table.size(), np = points.size(), nc = m.comps.size(), nf = free.size();
  const Smearing s = smearing == Smearing::Numeric ? Smearing::None : smearing;
  // The outer vectors get their size before pointers into the inner ones are collected in parts; a
  // later resize of them could leave those pointers dangling.
  for (auto *v : {&w->cre, &w->cim, &w->cg}) v->resize(nc);
  for (auto *v : {&w->dre, &w->dim, &w->dg}) v->resize(nf);
  w->re.assign(ns, 0.0);
  w->im.assign(ns, 0.0);
  w->fs.assign(ns, 0.0);
  w->compOf.assign(nf, 0);
  std::vector<Partial> parts;
  for (size_t k = 0; k < nc; k++) {
    const Component &c = m.comps[k];
    parts.clear();
    for (size_t j = 0; j < nf; j++) {
      // A component's parameters are consecutive from c.first: with first = 6, free parameter 8 is
      // its local parameter 2. Those of other components fall outside the range.
      const int local = free[j] - c.first;
      if (local < 0 || local >= c.nparams) continue;
      w->compOf[j] = static_cast<int>(k);
      if (local == kF) continue; // its slope is the unit visibility itself
      for (auto *v : {&w->dre[j], &w->dim[j], &w->dg[j]}) v->resize(ns);
      parts.push_back({local, w->dre[j].data(), w->dim[j].data(), w->dg[j].data()});
    }
    for (auto *v : {&w->cre[k], &w->cim[k], &w->cg[k]}) v->resize(ns);
    double *re = w->cre[k].data(), *im = w->cim[k].data(), *g = w->cg[k].data();
    component_visibility(c, p, table, s, re, im, g, parts.data(), static_cast<int>(parts.size()));
    // The flux is applied only here, so cre, cim and cg stay at unit flux and can serve directly
    // as the slopes along the flux.
    const double f = p[c.first + kF];
    for (size_t i = 0; i < ns; i++) {
      w->re[i] += f * re[i];
      w->im[i] += f * im[i];
      w->fs[i] += f * g[i];
    }
  }
  w->vis.resize(np);
  w->flux.resize(np);
  reduce(w->re.data(), w->im.data(), w->fs.data(), w->vis.data(), w->flux.data());
  values(w->vis.data(), w->flux.data(), out);
  // The key records which parameters and free list the workspace now holds, and is set after
  // everything it vouches for has been filled in.
  w->key.assign(p, p + m.params.size());
  w->keyFree = free;
}

void Dataset::model_jacobian(const SkyModel &m, const double *p, const std::vector<int> &free,
                             Workspace *w, double *out, double *jac) const {
  const size_t ns = table.size(), np = points.size(), nf = free.size();
  // The stored partials are reused only if all the parameters, fixed ones included, and the free
  // list are exactly equal. The key says nothing of the dataset or the model, so a workspace has
  // to stay with one pair of them. When it matches, only the observables are computed again.
  if (w->keyFree != free || w->key.size() != m.params.size() ||
      !std::equal(w->key.begin(), w->key.end(), p))
    model_partials(m, p, free, w, out);
  else
    values(w->vis.data(), w->flux.data(), out);
  // Per free parameter: the slope of the sums at the samples, then of the
  // normalised visibility d(V/F) = (dV - (V/F) dF) / F, then of the values.
  w->inv.resize(ns);
  w->nre.resize(ns);
  w->nim.resize(ns);
  for (size_t i = 0; i < ns; i++) {
    const double fk = w->fs[i], inv = fk != 0 ? 1 / fk : 0;
    // The node's weight is folded into the inverse flux here, so the loops over nodes below add
    // the visibility slopes without weighting them again. nre and nim use the plain inverse, as
    // they stand for V/F itself. Zero flux gives 0 throughout, as in reduce.
    w->inv[i] = (nodes == 1 ? 1.0 : weights[i]) * inv;
    w->nre[i] = w->re[i] * inv;
    w->nim[i] = w->im[i] * inv;
  }
  w->sre.resize(ns);
  w->sim.resize(ns);
  w->dvis.resize(np * nf);
  w->dflux.resize(np * nf);
  for (size_t j = 0; j < nf; j++) {
    const int k = w->compOf[j];
    const Component &c = m.comps[k];
    const bool isFlux = free[j] - c.first == kF;
    // For a flux parameter the slope of the sum is the unit visibility as it stands. For any other
    // the stored partial is at unit flux and has to be multiplied by the component's flux.
    const double f = isFlux ? 1.0 : p[c.first + kF];
    const double *dr = isFlux ? w->cre[k].data() : w->dre[j].data();
    const double *di = isFlux ? w->cim[k].data() : w->dim[j].data();
    const double *dg = isFlux ? w->cg[k].data() : w->dg[j].data();
    if (nodes == 1) {
      for (size_t i = 0; i < ns; i++) {
        // a is the change of the total flux. Its term in the next statement keeps the
        // normalisation right: for a single component V/F does not depend on its flux, and the
        // slope along it comes out as zero up to rounding.
        const double a = f * dg[i];
        w->dvis[i * nf + j] = {(f * dr[i] - w->nre[i] * a) * w->inv[i],
                               (f * di[i] - w->nim[i] * a) * w->inv[i]};
        w->dflux[i * nf + j] = a;
      }
      continue;
    }
    for (size_t i = 0; i < ns; i++) {
      const double a = f * dg[i];
      w->sre[i] = (f * dr[i] - w->nre[i] * a) * w->inv[i];
      w->sim[i] = (f * di[i] - w->nim[i] * a) * w->inv[i];
    }
    for (size_t i = 0; i < np; i++) {
      std::complex<double> dv = 0;
      double dfl = 0;
      for (int n = 0; n < nodes; n++) {
        const size_t q = i * nodes + n;
        dv += std::complex<double>(w->sre[q], w->sim[q]);
        // The flux slopes carry no factor of inv, so here the node's weight is applied explicitly.
        dfl += (nodes == 1 ? 1.0 : weights[q]) * f * dg[q];
      }
      w->dvis[i * nf + j] = dv;
      w->dflux[i * nf + j] = dfl;
    }
  }
  slopes(w->vis.data(), w->flux.data(), w->dvis.data(), w->dflux.data(), static_cast<int>(nf),
         jac);
}

// Turns data less model into residuals whose squares sum to chi2. Unused observables give 0 and
// keep their place, so z lines up with obs. With data given, those values replace the measured
// ones while the errors and correlations stay.
void Dataset::whiten(const double *model, const double *weight, double *z,
                     const double *data) const {
  for (size_t i = 0; i < obs.size(); i++) {
    const Observable &o = obs[i];
    if (!o.used) {
      z[i] = 0;
      continue;
    }
    double r = (data ? data[i] : o.value) - model[i];
    // Without the wrap, data at 179 and a model at -179 degrees would differ by 358 instead of -2.
    if (is_phase(o.type)) r = wrap_degrees(r);
    z[i] = blockOf.empty() || blockOf[i] < 0 ? r / o.err : r;
  }
  for (const CorrBlock &b : blocks) {
    Eigen::VectorXd r(b.obs.size());
    for (size_t k = 0; k < b.obs.size(); k++) r[k] = z[b.obs[k]];
    // Solving L z = r makes z^T z equal to r^T C^-1 r. With unit errors and a correlation of 0.6,
    // L has the rows (1, 0) and (0.6, 0.8), and residuals (1, 1) become (1, 0.5): chi2 is 1.25,
    // not 2.
    b.chol.triangularView<Eigen::Lower>().solveInPlace(r);
    for (size_t k = 0; k < b.obs.size(); k++) z[b.obs[k]] = r[k];
  }
  // The weights come after the solve, so they scale the independent residuals and leave the
  // covariance alone. whiten_slope has to keep the same order.
  if (weight != nullptr)
    for (size_t i = 0; i < obs.size(); i++) z[i] *= weight[i];
}

// Applies to the model's slopes the same linear steps as whiten applies to the residuals, which
// makes the result their Jacobian. The sign is negative because a residual is data less model.
// Wrapping a phase only adds a constant, so it needs no counterpart here.
void Dataset::whiten_slope(const double *dmodel, int nd, const double *weight, double *dz) const {
  const size_t m = static_cast<size_t>(nd);
  for (size_t i = 0; i < obs.size(); i++) {
    const Observable &o = obs[i];
    const double *d = dmodel + i * m;
    double *z = dz + i * m;
    if (!o.used) {
      for (size_t k = 0; k < m; k++) z[k] = 0;
    } else if (blockOf.empty() || blockOf[i] < 0) {
      const double s = -(weight != nullptr ? weight[i] : 1.0) / o.err;
      for (size_t k = 0; k < m; k++) z[k] = d[k] * s;
    } else {
      for (size_t k = 0; k < m; k++) z[k] = -d[k];
    }
  }
  for (const CorrBlock &b : blocks) {
    // All the parameters of a block are solved together, one column each, with the rows in the
    // order in which the factor was built.
    Eigen::MatrixXd r(b.obs.size(), m);
    for (size_t q = 0; q < b.obs.size(); q++)
      for (size_t k = 0; k < m; k++) r(q, k) = dz[b.obs[q] * m + k];
    b.chol.triangularView<Eigen::Lower>().solveInPlace(r);
    for (size_t q = 0; q < b.obs.size(); q++) {
      const double w = weight != nullptr ? weight[b.obs[q]] : 1.0;
      for (size_t k = 0; k < m; k++) dz[b.obs[q] * m + k] = r(q, k) * w;
    }
  }
}

double Dataset::chi2(const double *model, const double *weight, const double *data) const {
  // Gives the same sum as whiten followed by squaring, since without blocks each residual depends
  // on its own error only. The wrap and the weights here must stay in step with whiten.
  if (blocks.empty()) {
    // No correlations: the sum straight, without the residuals' array.
    double s = 0;
    for (size_t i = 0; i < obs.size(); i++) {
      const Observable &o = obs[i];
      if (!o.used) continue;
      double r = (data ? data[i] : o.value) - model[i];
      if (is_phase(o.type)) r = wrap_degrees(r);
      r /= o.err;
      if (weight != nullptr) r *= weight[i];
      s += r * r;
    }
    return s;
  }
  std::vector<double> z(obs.size());
  whiten(model, weight, z.data(), data);
  double s = 0;
  for (double x : z) s += x * x;
  return s;
}

} // namespace quorvel::analysis
