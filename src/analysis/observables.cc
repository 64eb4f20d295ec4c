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

const char *const kTypeNames[kNObsTypes] = {"v2", "visamp", "visphi", "t3amp", "t3phi", "flux"};

struct Free {
  void operator()(void *p) const { std::free(p); }
};
using Doubles = std::unique_ptr<double[], Free>;

std::string where(const qv_file *f, const qv_hdu *h) {
  return "HDU " + std::to_string(qv_file_hdu_index(f, h)) + " (" + qv_hdu_extname(h) + ")";
}

// The reason a call of the model or the selection failed: this thread's last
// error, CFITSIO's stack cleared of the line it may have pushed as well.
std::string failure_reason() {
  char msg[FLEN_ERRMSG], first[FLEN_ERRMSG] = "";
  while (fits_read_errmsg(msg)) if (!first[0]) std::strcpy(first, msg);
  const qv_error *e = qv_last_error();
  return e != nullptr ? e->message : first;
}

// A column of per-channel doubles (or per-row ones: width 1).
bool read_column(const qv_file *f, const qv_hdu *h, const char *name, long width, Doubles *out,
                 std::string *error) {
  qv_column *c = qv_hdu_find_column(h, name);
  if (c == nullptr) {
    *error = where(f, h) + ": no " + name + " column";
    return false;
  }
  if (qv_column_row_elems(c) != width) {
    *error = where(f, h) + ": " + name + " holds " + std::to_string(qv_column_row_elems(c)) +
             " values per row, not " + std::to_string(width);
    return false;
  }
  int status = 0;
  out->reset(qv_column_to_double(c, &status));
  if (!*out) {
    failure_reason();
    *error = where(f, h) + ": " + name + " is not numeric";
    return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

ObsMode header_mode(const qv_hdu *h, const char *key) {
  char value[69];
  int status = 0;
  if (qv_header_get_string(qv_hdu_header_const(h), key, value, &status) != 0) return kAbsolute;
  std::string v = lower(value);
  if (v.rfind("differential", 0) == 0) return kDifferential;
  if (v.rfind("correlated", 0) == 0) return kCorrelatedFlux;
  return kAbsolute;
}

struct UnionFind {
  std::vector<int32_t> parent;
  explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int32_t find(int32_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  void join(int32_t a, int32_t b) { parent[find(a)] = find(b); }
};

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

bool is_phase(int type) { return type == kVisPhi || type == kT3Phi; }

} // namespace

const char *obs_type_name(int type) {
  return type >= 0 && type < kNObsTypes ? kTypeNames[type] : "";
}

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

double wrap_degrees(double d) { return d - 360.0 * std::floor((d + 180.0) / 360.0); }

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

  for (size_t fi = 0; fi < files.size(); fi++) {
    const std::string &fname = names[fi];
    const qv_file *f = files[fi];
    int status = 0;
    qv_error_clear();
    std::unique_ptr<qv_plan, void (*)(qv_plan *)> plan(qv_selection_plan(f, select, &status),
                                                        qv_plan_free);
    if (!plan) {
      *error = fname + ": " + failure_reason();
      return false;
    }
    std::set<int> targets;
    for (int h = 1; h < qv_file_nhdu(f); h++) {
      const qv_hdu *hdu = qv_file_hdu(f, h);
      const TableKind *tk = nullptr;
      for (const TableKind &t : kTables)
        if (t.kind == qv_hdu_kind(hdu)) tk = &t;
      if (tk == nullptr || qv_plan_removes(plan.get(), h)) continue;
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
      for (long k = 0; k < nwave; k++) {
        wave[k] *= toMetres;
        band[k] *= toMetres;
      }
      const ObsMode ampMode = kind == QV_OI_VIS ? header_mode(hdu, "AMPTYP") : kAbsolute;
      const ObsMode phiMode = kind == QV_OI_VIS ? header_mode(hdu, "PHITYP") : kAbsolute;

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
        const int32_t record = d.nrecords++;
        int32_t group[2] = {-1, -1};
        int32_t firstPoint = static_cast<int32_t>(d.points.size());
        const int perChan = kind == QV_OI_T3 ? 3 : 1;
        bool pointsMade = false;
        for (long k = 0; k < nwave; k++) {
          const double lam = wave[k];
          for (int q = 0; q < nq; q++) {
            Q &x = qs[q];
            const long long el = r * nwave + k;
            Observable o;
            o.type = static_cast<uint8_t>(x.type);
            o.mode = x.mode;
            o.value = x.val[el];
            o.err = x.err[el];
            o.used = !flags[el] && !(planFlags && planFlags[el]) && !(keepChan && !keepChan[k]) &&
                     std::isfinite(o.value) && std::isfinite(o.err) && o.err > 0 &&
                     std::isfinite(lam) && lam > 0;
            candidates++;
            if (!o.used && !opt.everything) continue;
            if (!pointsMade) {
              // Every channel of the row gets its points at once, in channel order.
              for (long kk = 0; kk < nwave; kk++) {
                double l = wave[kk], b = band[kk];
                if (kind == QV_OI_FLUX) {
                  d.points.push_back({0, 0, l, b});
                } else if (kind == QV_OI_T3) {
                  d.points.push_back({u1[r], v1[r], l, b});
                  d.points.push_back({u2[r], v2[r], l, b});
                  d.points.push_back({u1[r] + u2[r], v1[r] + v2[r], l, b});
                } else {
                  d.points.push_back({u1[r], v1[r], l, b});
                }
              }
              pointsMade = true;
            }
            for (int j = 0; j < perChan; j++) o.pt[j] = firstPoint + static_cast<int32_t>(k * perChan + j);
            if (x.mode == kDifferential) {
              if (group[q] < 0) group[q] = d.ngroups++;
              o.group = group[q];
            }
            o.record = record;
            o.file = static_cast<int32_t>(fi);
            o.hdu = qv_file_hdu_index(f, hdu);
            o.elem = el;
            o.column = x.value;
            if (o.used) {
              targets.insert(static_cast<int>(target[r]));
              for (int j = 0; j < perChan; j++)
                d.maxBaseline = std::max(d.maxBaseline,
                                         std::hypot(d.points[o.pt[j]].u, d.points[o.pt[j]].v));
              if (d.minWave == 0 || lam < d.minWave) d.minWave = lam;
            }
            const int32_t id = static_cast<int32_t>(d.obs.size());
            if (x.corr != nullptr && o.used)
              corrIndex[{static_cast<int>(fi), corrH}][static_cast<int64_t>(x.corr[r]) + k] = id;
            d.obs.push_back(o);
          }
        }
      }
    }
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
      for (size_t i = 0; i < ob.size(); i++) cov[b](i, i) = d.obs[ob[i]].err * d.obs[ob[i]].err;
    }
    for (const Edge &e : edges) {
      int32_t b = d.blockOf[e.a];
      double c = e.rho * d.obs[e.a].err * d.obs[e.b].err;
      cov[b](posInBlock[e.a], posInBlock[e.b]) = c;
      cov[b](posInBlock[e.b], posInBlock[e.a]) = c;
    }
    for (size_t b = 0; b < d.blocks.size(); b++) {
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
        d.samples.push_back({p.u, p.v, p.wave + 0.5 * p.band * t[j], 0.0});
        d.weights.push_back(0.5 * w[j]);
      }
  } else {
    d.samples = d.points;
  }
  *out = std::move(d);
  return true;
}

void Dataset::reduce(const std::complex<double> *vsum, const double *fsum,
                     std::complex<double> *vis, double *flux) const {
  const size_t n = points.size();
  if (nodes == 1) {
    for (size_t i = 0; i < n; i++) {
      vis[i] = fsum[i] != 0 ? vsum[i] / fsum[i] : 0.0;
      flux[i] = fsum[i];
    }
    return;
  }
  for (size_t i = 0; i < n; i++) {
    std::complex<double> v = 0;
    double fl = 0;
    for (int j = 0; j < nodes; j++) {
      size_t s = i * nodes + j;
      if (fsum[s] != 0) v += weights[s] * (vsum[s] / fsum[s]);
      fl += weights[s] * fsum[s];
    }
    vis[i] = v;
    flux[i] = fl;
  }
}

void Dataset::values(const std::complex<double> *vis, const double *flux, double *out) const {
  std::vector<double> ampSum, ampN;
  std::vector<std::complex<double>> ref;
  if (ngroups > 0) {
    ampSum.assign(ngroups, 0.0);
    ampN.assign(ngroups, 0.0);
    ref.assign(ngroups, 0.0);
    for (const Observable &o : obs) {
      if (o.group < 0) continue;
      const std::complex<double> v = vis[o.pt[0]];
      const double a = std::abs(v);
      ampSum[o.group] += a;
      ampN[o.group] += 1;
      if (a > 0) ref[o.group] += v / a;
    }
  }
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
        r = o.mode == kDifferential ? std::arg(v * std::conj(ref[o.group])) * kDeg
                                    : std::arg(v) * kDeg;
        break;
      case kT3Amp:
      case kT3Phi: {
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

void Dataset::model_values(const SkyModel &m, const double *p, double *out) const {
  EvalCache cache;
  model_values(m, p, &cache, out);
}

void Dataset::model_values(const SkyModel &m, const double *p, EvalCache *c, double *out) const {
  const size_t ns = samples.size(), nc = m.comps.size();
  const Smearing s = smearing == Smearing::Numeric ? Smearing::None : smearing;
  if (c->v.size() != nc) {
    c->key.assign(nc, {});
    c->v.assign(nc, {});
    c->g.assign(nc, {});
  }
  c->vsum.assign(ns, 0.0);
  c->fsum.assign(ns, 0.0);
  c->vis.resize(points.size());
  c->flux.resize(points.size());
  std::vector<double> unit;
  for (size_t k = 0; k < nc; k++) {
    const Component &comp = m.comps[k];
    std::vector<double> key(p + comp.first, p + comp.first + comp.nparams);
    key[kF] = 1;
    if (c->v[k].size() != ns || key != c->key[k]) {
      unit.assign(p, p + m.params.size());
      unit[comp.first + kF] = 1;
      c->v[k].assign(ns, 0.0);
      c->g[k].assign(ns, 0.0);
      add_component(m, comp, unit.data(), samples.data(), ns, s, c->v[k].data(), c->g[k].data());
      c->key[k] = std::move(key);
    }
    const double f = p[comp.first + kF];
    const std::complex<double> *v = c->v[k].data();
    const double *g = c->g[k].data();
    for (size_t i = 0; i < ns; i++) {
      c->vsum[i] += f * v[i];
      c->fsum[i] += f * g[i];
    }
  }
  reduce(c->vsum.data(), c->fsum.data(), c->vis.data(), c->flux.data());
  values(c->vis.data(), c->flux.data(), out);
}

void Dataset::whiten(const double *model, const double *weight, double *z,
                     const double *data) const {
  for (size_t i = 0; i < obs.size(); i++) {
    const Observable &o = obs[i];
    if (!o.used) {
      z[i] = 0;
      continue;
    }
    double r = (data ? data[i] : o.value) - model[i];
    if (is_phase(o.type)) r = wrap_degrees(r);
    z[i] = blockOf.empty() || blockOf[i] < 0 ? r / o.err : r;
  }
  for (const CorrBlock &b : blocks) {
    Eigen::VectorXd r(b.obs.size());
    for (size_t k = 0; k < b.obs.size(); k++) r[k] = z[b.obs[k]];
    b.chol.triangularView<Eigen::Lower>().solveInPlace(r);
    for (size_t k = 0; k < b.obs.size(); k++) z[b.obs[k]] = r[k];
  }
  if (weight != nullptr)
    for (size_t i = 0; i < obs.size(); i++) z[i] *= weight[i];
}

double Dataset::chi2(const double *model, const double *weight, const double *data) const {
  std::vector<double> z(obs.size());
  whiten(model, weight, z.data(), data);
  double s = 0;
  for (double x : z) s += x * x;
  return s;
}

} // namespace quorvel::analysis
