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

// Evaluates the primary plus a companion at one node for any flux, the
// primary's sums computed once.
struct NodeEval {
  const Dataset &d;
  const std::vector<std::complex<double>> &vp;
  const std::vector<double> &fp;
  std::vector<std::complex<double>> vc, vsum, vis;
  std::vector<double> fc, fsum, flux, values;
  SkyModel point;

  NodeEval(const Dataset &data, const std::vector<std::complex<double>> &v,
           const std::vector<double> &f)
      : d(data), vp(v), fp(f), vc(v.size()), vsum(v.size()), vis(data.points.size()),
        fc(v.size()), fsum(v.size()), flux(data.points.size()), values(data.obs.size()) {
    std::string e;
    parse_model("point(x=1, y=1)", &point, &e);
  }

  void place(double x, double y) {
    point.params[kX].value = x;
    point.params[kY].value = y;
    std::fill(vc.begin(), vc.end(), 0.0);
    std::fill(fc.begin(), fc.end(), 0.0);
    const std::vector<double> p = point.values();
    const Smearing s = d.smearing == Smearing::Numeric ? Smearing::None : d.smearing;
    add_component(point, point.comps[0], p.data(), d.samples.data(), d.samples.size(), s,
                  vc.data(), fc.data());
  }
  // The observables with the companion at `fraction` of the primary.
  const double *at(double fraction) {
    for (size_t i = 0; i < vp.size(); i++) {
      vsum[i] = vp[i] + fraction * vc[i];
      fsum[i] = fp[i] + fraction * fc[i];
    }
    d.reduce(vsum.data(), fsum.data(), vis.data(), flux.data());
    d.values(vis.data(), flux.data(), values.data());
    return values.data();
  }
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
  std::vector<std::complex<double>> vp(data.samples.size(), 0.0);
  std::vector<double> fp(data.samples.size(), 0.0);
  {
    const Smearing s = data.smearing == Smearing::Numeric ? Smearing::None : data.smearing;
    add_component(single, single.comps[0], fs.value.data(), data.samples.data(),
                  data.samples.size(), s, vp.data(), fp.data());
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
  parallel_for(static_cast<size_t>(res.ny), opt.threads, [&](size_t iy) {
    NodeEval ev(data, vp, fp);
    std::vector<double> injected(data.obs.size());
    for (size_t ix = 0; ix < static_cast<size_t>(res.nx); ix++) {
      const size_t k = iy * res.nx + ix;
      if (!inside(k)) continue;
      ev.place(node_x(k), node_y(k));
      res.chi2Map[k] = data.chi2(ev.at(opt.flux / 100)) / ndof;
      if (!opt.limits) continue;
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
    // A binary fit from every node; where they end are the minima.
    std::vector<Minimum> ends(nodes);
    std::vector<char> ok(nodes, 0);
    parallel_for(nodes, opt.threads, [&](size_t k) {
      if (!inside(k)) return;
      SkyModel m = binary_model(res.diam, opt.flux / 100, node_x(k), node_y(k));
      FitOptions o;
      o.errors = false;
      o.maxIterations = 50;
      o.tolerance = 1e-6; // the best is fitted again to the end
      o.forward = true;
      FitResult fr;
      std::string err;
      if (!fit_model(data, &m, o, &fr, &err)) return;
      Minimum &mm = ends[k];
      mm.x = fr.value[m.find("point.x")];
      mm.y = fr.value[m.find("point.y")];
      mm.f = 100 * fr.value[m.find("point.f")] / fr.value[m.find("ud.f")];
      mm.diam = fr.value[m.find("ud.diam")];
      mm.chi2Reduced = fr.chi2 / ndof;
      ok[k] = 1;
    });
    std::vector<Minimum> found;
    for (size_t k = 0; k < nodes; k++)
      if (ok[k]) found.push_back(ends[k]);
    std::sort(found.begin(), found.end(),
              [](const Minimum &a, const Minimum &b) { return a.chi2Reduced < b.chi2Reduced; });
    for (const Minimum &m : found) {
      bool known = false;
      for (Minimum &k : res.minima)
        if (std::hypot(m.x - k.x, m.y - k.y) < res.step) {
          k.starts++;
          known = true;
          break;
        }
      if (!known) {
        res.minima.push_back(m);
        res.minima.back().starts = 1;
      }
    }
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
