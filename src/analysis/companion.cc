// Companion search in the manner of CANDID (Gallenne et al. 2015), over every
// observable and instrument gathered, with the covariance where OI_CORR gives it.
#include "companion.hh"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fit.hh"

namespace quorvel::analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SkyModel binary_model(double diam, double fraction, double x, double y) {
  SkyModel m;
  std::string e;
  parse_model("ud(diam=1) + point(f=0.01, x=1, y=1)", &m, &e);
  m.params[m.find("ud.diam")].value = diam;
  m.params[m.find("point.f")].value = fraction;
  m.params[m.find("point.x")].value = x;
  m.params[m.find("point.y")].value = y;
  return m;
}

// The primary's sums at the samples, shared by every node.
struct Primary {
  std::vector<double> re, im, fs;
};

// Evaluates the primary plus a companion at one node for any flux.
struct NodeEval {
  const Dataset &d;
  const Primary &pr;
  std::vector<double> cre, cim, cg, re, im, fs, values;
  std::vector<std::complex<double>> vis;
  std::vector<double> flux;
  SkyModel point;

  NodeEval(const Dataset &data, const Primary &p)
      : d(data), pr(p), cre(p.re.size()), cim(p.re.size()), cg(p.re.size()), re(p.re.size()),
        im(p.re.size()), fs(p.re.size()), values(data.obs.size()), vis(data.points.size()),
        flux(data.points.size()) {
    std::string e;
    parse_model("point(x=1, y=1)", &point, &e);
  }

  void place(double x, double y) {
    point.params[kX].value = x;
    point.params[kY].value = y;
    const std::vector<double> p = point.values();
    const Smearing s = d.smearing == Smearing::Numeric ? Smearing::None : d.smearing;
    component_visibility(point.comps[0], p.data(), d.table, s, cre.data(), cim.data(), cg.data());
  }
  // The observables with the companion at `fraction` of the primary.
  const double *at(double fraction) {
    for (size_t i = 0; i < re.size(); i++) {
      re[i] = pr.re[i] + fraction * cre[i];
      im[i] = pr.im[i] + fraction * cim[i];
      fs[i] = pr.fs[i] + fraction * cg[i];
    }
    d.reduce(re.data(), im.data(), fs.data(), vis.data(), flux.data());
    d.values(vis.data(), flux.data(), values.data());
    return values.data();
  }
};

// The chi2 map, computed for kLanes neighbouring positions of a row at once:
// each sample's fringe at the first one by its sine and cosine, at the others
// by rotations computed once for the map, so that every step over positions
// is the same arithmetic on adjacent lanes.
constexpr int kLanes = 8;

class Chi2Rows {
 public:
  Chi2Rows(const Dataset &d, const Primary &pr, double fraction, double step)
      : d_(d), step_(step) {
    const SampleSet &t = d.table;
    const size_t ns = t.size();
    smeared_ = d.smearing == Smearing::Sinc;
    // The normalised primary and the companion's weight per sample:
    // V = (Vp + f C) / (Fp + f) = Vp / (Fp + f) + f / (Fp + f) C.
    ar_.resize(ns);
    ai_.resize(ns);
    bw_.resize(ns);
    for (size_t i = 0; i < ns; i++) {
      const double fs = pr.fs[i] + fraction;
      ar_[i] = fs != 0 ? pr.re[i] / fs : 0;
      ai_[i] = fs != 0 ? pr.im[i] / fs : 0;
      bw_[i] = fs != 0 ? fraction / fs : 0;
      if (d.nodes > 1) {
        ar_[i] *= d.weights[i];
        ai_[i] *= d.weights[i];
        bw_[i] *= d.weights[i];
      }
    }
    rotr_.resize(ns * kLanes);
    roti_.resize(ns * kLanes);
    for (size_t i = 0; i < ns; i++)
      for (int l = 0; l < kLanes; l++) {
        const double a = t.pu[i] * step * l;
        rotr_[i * kLanes + l] = std::cos(a);
        roti_[i * kLanes + l] = std::sin(a);
      }
    // Whether every used observable has a lane-wise form; else each position
    // goes through the general observables and chi2.
    fast_ = d.blocks.empty();
    fluxS_.resize(d.points.size());
    for (size_t k = 0; k < d.points.size(); k++) {
      double fl = 0;
      for (int n = 0; n < d.nodes; n++) {
        const size_t i = k * d.nodes + n;
        fl += (d.nodes > 1 ? d.weights[i] : 1.0) * (pr.fs[i] + fraction);
      }
      fluxS_[k] = fl;
    }
    for (size_t i = 0; i < d.obs.size(); i++) {
      const Observable &o = d.obs[i];
      if (!o.used) continue;
      if (o.mode != kAbsolute) fast_ = false;
      used_.push_back(static_cast<int32_t>(i));
    }
  }

  // chi2 (not reduced) at positions x0 + l * step (l < lanes) of row y.
  void block(double x0, double y, int lanes, double *chi2) {
    const SampleSet &t = d_.table;
    const size_t ns = t.size(), np = d_.points.size();
    sr_.resize(ns * kLanes);
    si_.resize(ns * kLanes);
    for (size_t i = 0; i < ns; i++) {
      const double phi = t.pu[i] * x0 + t.pv[i] * y;
      const double c0 = std::cos(phi), s0 = std::sin(phi);
      const double *rr = &rotr_[i * kLanes], *ri = &roti_[i * kLanes];
      double *vr = &sr_[i * kLanes], *vi = &si_[i * kLanes];
      double sm[kLanes];
      const double hb = smeared_ ? t.hband[i] : 0, dphi = t.pu[i] * step_;
      if (std::fabs(phi * hb) < 0.5 && std::fabs((phi + dphi * (kLanes - 1)) * hb) < 0.5) {
        for (int l = 0; l < kLanes; l++) {
          const double h = (phi + dphi * l) * hb, q = h * h;
          sm[l] = 1 - q / 6 * (1 - q / 20 * (1 - q / 42 * (1 - q / 72 * (1 - q / 110))));
        }
      } else {
        for (int l = 0; l < kLanes; l++) {
          const double h = (phi + dphi * l) * hb;
          sm[l] = std::sin(h) / h;
        }
      }
      const double a = ar_[i], b = ai_[i], w = bw_[i];
      for (int l = 0; l < kLanes; l++) {
        const double k = w * sm[l];
        vr[l] = a + k * (c0 * rr[l] - s0 * ri[l]);
        vi[l] = b + k * (c0 * ri[l] + s0 * rr[l]);
      }
    }
    if (d_.nodes > 1) {
      // Each point is the weighted sum of its nodes (the weights are in a, b, w).
      pr_.assign(np * kLanes, 0.0);
      pi_.assign(np * kLanes, 0.0);
      for (size_t k = 0; k < np; k++)
        for (int n = 0; n < d_.nodes; n++)
          for (int l = 0; l < kLanes; l++) {
            pr_[k * kLanes + l] += sr_[(k * d_.nodes + n) * kLanes + l];
            pi_[k * kLanes + l] += si_[(k * d_.nodes + n) * kLanes + l];
          }
    }
    const double *vr = d_.nodes > 1 ? pr_.data() : sr_.data();
    const double *vi = d_.nodes > 1 ? pi_.data() : si_.data();
    if (!fast_) {
      vis_.resize(np);
      values_.resize(d_.obs.size());
      for (int l = 0; l < lanes; l++) {
        for (size_t k = 0; k < np; k++) vis_[k] = {vr[k * kLanes + l], vi[k * kLanes + l]};
        d_.values(vis_.data(), fluxS_.data(), values_.data());
        chi2[l] = d_.chi2(values_.data());
      }
      return;
    }
    double acc[kLanes] = {0};
    constexpr double kDeg = 180.0 / M_PI;
    for (int32_t idx : used_) {
      const Observable &o = d_.obs[idx];
      const double *r0 = vr + o.pt[0] * kLanes, *i0 = vi + o.pt[0] * kLanes;
      double m[kLanes];
      switch (o.type) {
        case kV2:
          for (int l = 0; l < kLanes; l++) m[l] = r0[l] * r0[l] + i0[l] * i0[l];
          break;
        case kVisAmp:
          for (int l = 0; l < kLanes; l++) m[l] = std::hypot(r0[l], i0[l]);
          break;
        case kVisPhi:
          for (int l = 0; l < kLanes; l++) m[l] = std::atan2(i0[l], r0[l]) * kDeg;
          break;
        case kT3Amp:
        case kT3Phi: {
          const double *r1 = vr + o.pt[1] * kLanes, *i1 = vi + o.pt[1] * kLanes;
          const double *r2 = vr + o.pt[2] * kLanes, *i2 = vi + o.pt[2] * kLanes;
          double tr[kLanes], ti[kLanes];
          for (int l = 0; l < kLanes; l++) {
            const double ar = r0[l] * r1[l] - i0[l] * i1[l], ai = r0[l] * i1[l] + i0[l] * r1[l];
            tr[l] = ar * r2[l] + ai * i2[l];
            ti[l] = ai * r2[l] - ar * i2[l];
          }
          if (o.type == kT3Amp)
            for (int l = 0; l < kLanes; l++) m[l] = std::hypot(tr[l], ti[l]);
          else
            for (int l = 0; l < kLanes; l++) m[l] = std::atan2(ti[l], tr[l]) * kDeg;
          break;
        }
        default: // kFlux: the same at every position
          for (int l = 0; l < kLanes; l++) m[l] = fluxS_[o.pt[0]];
          break;
      }
      const bool phase = o.type == kVisPhi || o.type == kT3Phi;
      for (int l = 0; l < kLanes; l++) {
        double r = o.value - m[l];
        if (phase) r = wrap_degrees(r);
        r /= o.err;
        acc[l] += r * r;
      }
    }
    for (int l = 0; l < lanes; l++) chi2[l] = acc[l];
  }

 private:
  const Dataset &d_;
  double step_;
  bool smeared_ = false, fast_ = true;
  std::vector<double> ar_, ai_, bw_, rotr_, roti_, fluxS_;
  std::vector<int32_t> used_;
  std::vector<double> sr_, si_, pr_, pi_, values_;
  std::vector<std::complex<double>> vis_;
};

// The smallest flux (percent) at which sig(f) reaches `level`, by bisection
// in log f over [1e-3, 100]; NaN when even 100 % does not reach it.
template <class F> double flux_limit(F sig, double level) {
  double lo = -3, hi = 2;
  if (sig(std::pow(10.0, hi)) < level) return kNaN;
  if (sig(std::pow(10.0, lo)) >= level) return std::pow(10.0, lo);
  for (int it = 0; it < 14; it++) {
    double mid = 0.5 * (lo + hi);
    (sig(std::pow(10.0, mid)) >= level ? hi : lo) = mid;
  }
  return std::pow(10.0, hi);
}

} // namespace

void companion_grid(const Dataset &data, double *rmin, double *rmax, double *step) {
  const double scale = data.maxBaseline > 0 ? data.minWave / data.maxBaseline / kMas : 1.0;
  if (*step <= 0) *step = scale / 2;
  if (*rmin <= 0) *rmin = *step;
  if (*rmax <= 0) *rmax = 20 * *step;
}

bool companion_search(const Dataset &data, const CompanionOptions &opt, CompanionResult *out,
                      std::string *error) {
  CompanionResult res;
  res.rmin = opt.rmin;
  res.rmax = opt.rmax;
  res.step = opt.step;
  companion_grid(data, &res.rmin, &res.rmax, &res.step);
  if (!(res.rmax > res.rmin) || !(res.step > 0)) {
    *error = "the search needs rmin < rmax and a positive step";
    return false;
  }
  if ((2 * res.rmax / res.step + 1) * (2 * res.rmax / res.step + 1) > 4e6) {
    *error = "a grid of more than 4 million nodes: take a larger step or a smaller rmax";
    return false;
  }
  // The primary alone: a uniform disk whose diameter is fitted first.
  SkyModel single;
  std::string e;
  parse_model("ud(diam=1)", &single, &e);
  const double guess = data.maxBaseline > 0 ? 0.2 * data.minWave / data.maxBaseline / kMas : 0.5;
  single.params[single.find("ud.diam")].value = opt.diam > 0 ? opt.diam : guess;
  FitResult fs;
  FitOptions fo;
  if (!fit_model(data, &single, fo, &fs, error)) return false;
  res.ndof = static_cast<long>(data.nused) - 4;
  if (res.ndof <= 0) {
    *error = std::to_string(data.nused) + " observables are too few for a binary's 4 parameters";
    return false;
  }
  const int iDiam = single.find("ud.diam");
  res.diam = fs.value[iDiam];
  res.diamErr = fs.error[iDiam];
  const double chi2Single = fs.chi2;
  res.chi2ReducedSingle = fs.chi2Reduced;
  const double ndof = static_cast<double>(res.ndof);

  // The grid.
  const int half = static_cast<int>(std::floor(res.rmax / res.step + 1e-9));
  res.nx = res.ny = 2 * half + 1;
  res.x0 = res.y0 = -half * res.step;
  const size_t nodes = static_cast<size_t>(res.nx) * res.ny;
  auto node_x = [&](size_t k) { return res.x0 + static_cast<double>(k % res.nx) * res.step; };
  auto node_y = [&](size_t k) { return res.y0 + static_cast<double>(k / res.nx) * res.step; };
  auto inside = [&](size_t k) {
    double r = std::hypot(node_x(k), node_y(k));
    return r >= res.rmin - 1e-9 && r <= res.rmax + 1e-9;
  };

  // The primary's sums at the samples, shared by every node.
  Primary pr;
  {
    const size_t ns = data.table.size();
    pr.re.assign(ns, 0.0);
    pr.im.assign(ns, 0.0);
    pr.fs.assign(ns, 0.0);
    const Smearing s = data.smearing == Smearing::Numeric ? Smearing::None : data.smearing;
    component_visibility(single.comps[0], fs.value.data(), data.table, s, pr.re.data(),
                         pr.im.data(), pr.fs.data(), nullptr, 0, true, fs.value[single.comps[0].first + kF]);
  }
  std::vector<double> primaryValues(data.obs.size());
  data.model_values(single, fs.value.data(), primaryValues.data());

  res.chi2Map.assign(nodes, kNaN);
  if (opt.limits) {
    res.limit3Injection.assign(nodes, kNaN);
    res.limit5Injection.assign(nodes, kNaN);
    res.limit3Chi2.assign(nodes, kNaN);
    res.limit5Chi2.assign(nodes, kNaN);
  }
  {
    const Chi2Rows proto(data, pr, opt.flux / 100, res.step);
    parallel_for(static_cast<size_t>(res.ny), opt.threads, [&](size_t iy) {
      Chi2Rows rows = proto;
      double c[kLanes];
      for (int ix = 0; ix < res.nx; ix += kLanes) {
        const int lanes = std::min(kLanes, res.nx - ix);
        bool any = false;
        for (int l = 0; l < lanes; l++) any |= inside(iy * res.nx + ix + l);
        if (!any) continue;
        rows.block(node_x(iy * res.nx + ix), node_y(iy * res.nx), lanes, c);
        for (int l = 0; l < lanes; l++)
          if (inside(iy * res.nx + ix + l)) res.chi2Map[iy * res.nx + ix + l] = c[l] / ndof;
      }
    });
  }
  if (opt.limits)
    parallel_for(static_cast<size_t>(res.ny), opt.threads, [&](size_t iy) {
      NodeEval ev(data, pr);
      std::vector<double> injected(data.obs.size());
      for (size_t ix = 0; ix < static_cast<size_t>(res.nx); ix++) {
        const size_t k = iy * res.nx + ix;
        if (!inside(k)) continue;
        ev.place(node_x(k), node_y(k));
        // The chi2 test: how strongly the data reject a companion of this flux.
        auto byChi2 = [&](double pct) {
          return nsigma_from_ratio(data.chi2(ev.at(pct / 100)) / chi2Single, res.ndof);
        };
        // Injection: the data with the companion added, as the single star sees them.
        auto byInjection = [&](double pct) {
          const double *mb = ev.at(pct / 100);
          for (size_t i = 0; i < injected.size(); i++)
            injected[i] = data.obs[i].value + (mb[i] - primaryValues[i]);
          return nsigma_from_ratio(data.chi2(primaryValues.data(), nullptr, injected.data()) /
                                       chi2Single,
                                   res.ndof);
        };
        res.limit3Chi2[k] = flux_limit(byChi2, 3);
        res.limit5Chi2[k] = flux_limit(byChi2, 5);
        res.limit3Injection[k] = flux_limit(byInjection, 3);
        res.limit5Injection[k] = flux_limit(byInjection, 5);
      }
    });

  if (opt.limits) {
    const int nbins = static_cast<int>(std::ceil((res.rmax - res.rmin) / res.step));
    for (int b = 0; b < std::max(nbins, 1); b++) res.radius.push_back(res.rmin + (b + 0.5) * res.step);
    auto curve = [&](const std::vector<double> &map, std::vector<double> *c) {
      c->assign(res.radius.size(), kNaN);
      for (size_t k = 0; k < nodes; k++) {
        if (!std::isfinite(map[k])) continue;
        int b = static_cast<int>((std::hypot(node_x(k), node_y(k)) - res.rmin) / res.step);
        b = std::clamp(b, 0, static_cast<int>(res.radius.size()) - 1);
        if (!std::isfinite((*c)[b]) || map[k] > (*c)[b]) (*c)[b] = map[k];
      }
    };
    curve(res.limit3Injection, &res.curve3Injection);
    curve(res.limit5Injection, &res.curve5Injection);
    curve(res.limit3Chi2, &res.curve3Chi2);
    curve(res.limit5Chi2, &res.curve5Chi2);
  }

  if (opt.fitMap) {
    // A binary fit from every node, in two stages: a short descent from each
    // (a few steps, until chi2 changes by less than 1 % in one) tells the
    // basins, the best of those are fitted to the end, then the best of all
    // once more with its errors.
    auto fit_from = [&](const Minimum &start, bool coarse, Minimum *end) {
      SkyModel m = binary_model(start.diam, start.f / 100, start.x, start.y);
      FitOptions o;
      o.errors = false;
      o.maxIterations = coarse ? 10 : 50;
      o.tolerance = coarse ? 1e-2 : 1e-6;
      FitResult fr;
      std::string err;
      if (!fit_model(data, &m, o, &fr, &err)) return false;
      end->x = fr.value[m.find("point.x")];
      end->y = fr.value[m.find("point.y")];
      end->f = 100 * fr.value[m.find("point.f")] / fr.value[m.find("ud.f")];
      end->diam = fr.value[m.find("ud.diam")];
      end->chi2Reduced = fr.chi2 / ndof;
      end->starts = start.starts;
      return true;
    };
    // Sorted by chi2, those within a step of a better one counted as its starts.
    auto distinct = [&](std::vector<Minimum> found) {
      std::stable_sort(found.begin(), found.end(), [](const Minimum &a, const Minimum &b) {
        return a.chi2Reduced < b.chi2Reduced;
      });
      std::vector<Minimum> out;
      for (const Minimum &m : found) {
        bool known = false;
        for (Minimum &k : out)
          if (std::hypot(m.x - k.x, m.y - k.y) < res.step) {
            k.starts += m.starts;
            known = true;
            break;
          }
        if (!known) out.push_back(m);
      }
      return out;
    };
    std::vector<Minimum> ends(nodes);
    std::vector<char> ok(nodes, 0);
    parallel_for(nodes, opt.threads, [&](size_t k) {
      if (!inside(k)) return;
      Minimum start;
      start.x = node_x(k);
      start.y = node_y(k);
      start.f = opt.flux;
      start.diam = res.diam;
      start.starts = 1;
      ok[k] = fit_from(start, true, &ends[k]);
    });
    std::vector<Minimum> found;
    for (size_t k = 0; k < nodes; k++)
      if (ok[k]) found.push_back(ends[k]);
    res.minima = distinct(found);
    constexpr size_t kRefined = 8;
    const size_t nref = std::min(kRefined, res.minima.size());
    std::vector<Minimum> refined(nref);
    std::vector<char> rok(nref, 0);
    parallel_for(nref, opt.threads, [&](size_t i) { rok[i] = fit_from(res.minima[i], false, &refined[i]); });
    // Only ends fitted to convergence are minima; the short descents' other
    // ends are not, and are left out rather than listed as such.
    std::vector<Minimum> converged;
    for (size_t i = 0; i < nref; i++)
      if (rok[i]) converged.push_back(refined[i]);
    res.minima = distinct(converged);
    for (Minimum &m : res.minima)
      m.nsigma = nsigma_from_ratio(res.chi2ReducedSingle / m.chi2Reduced, res.ndof);
    if (!res.minima.empty()) {
      // The best once more, with its errors.
      Minimum &b = res.minima.front();
      SkyModel m = binary_model(b.diam, b.f / 100, b.x, b.y);
      FitResult fr;
      if (fit_model(data, &m, FitOptions(), &fr, error)) {
        b.x = fr.value[m.find("point.x")];
        b.y = fr.value[m.find("point.y")];
        b.f = 100 * fr.value[m.find("point.f")];
        b.diam = fr.value[m.find("ud.diam")];
        b.chi2Reduced = fr.chi2 / ndof;
        b.xErr = fr.error[m.find("point.x")];
        b.yErr = fr.error[m.find("point.y")];
        b.fErr = 100 * fr.error[m.find("point.f")];
        b.diamErr = fr.error[m.find("ud.diam")];
        b.nsigma = nsigma_from_ratio(res.chi2ReducedSingle / b.chi2Reduced, res.ndof);
      }
      res.found = true;
    }
  }
  *out = std::move(res);
  return true;
}

} // namespace quorvel::analysis
