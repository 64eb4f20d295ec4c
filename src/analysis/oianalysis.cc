// The plain-C face of the analysis layer: every body behind one barrier, so
// that no exception leaves it.
#include "oianalysis.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "companion.hh"
#include "error.hh"
#include "fit.hh"
#include "oimodel.hh"
#include "simulate.hh"

using namespace quorvel::analysis;

// Backs the plain-C handles with C++ objects: a sky model parsed from text, and a set of
// observables gathered from files. A caller parses a sky and gathers data, then passes both to
// chi2, fitting or array export; the companion search needs only the data, the simulation only a
// sky and a file. Bodies run inside a shared barrier that turns an exception into a stored error
// and a failure value. Results are flattened into structs of malloc'ed arrays that share nothing
// with the handles, each with its own free function.
struct qv_sky {
  SkyModel m;
};
// Filled once by qv_data_gather and only read afterwards: every other function takes it const, so
// one gathered set can serve several skies in turn.
struct qv_data {
  Dataset d;
};

namespace {

// Every refusal of this layer: the caller asked for what the model or the
// data cannot give.
void refuse(const std::string &text) {
  // The text goes in as an argument of "%s", not as the format, because it can hold words of the
  // caller's spec or file names, where a % would be read as a conversion.
  quorvel::set_error(QV_ERROR_INVALID, 0, "%s", text.c_str());
}

// Hands a vector over to C: the copy comes from qv_xmalloc so that the result's free function can
// release it with std::free. An empty vector gives null, so readers must go by the count beside
// the array. The bytes are copied raw, which limits T to trivially copyable types.
template <class T> T *copy_array(const std::vector<T> &v) {
  if (v.empty()) return nullptr;
  T *p = static_cast<T *>(qv_xmalloc(v.size() * sizeof(T)));
  std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

// Runs the body and returns its value, or `failed` once an exception has been turned into an
// error. R is taken from `failed`, hence the casts of nullptr at the callers; functions returning
// void pass a dummy 0.
template <class F, class R> R barrier(R failed, F body) {
  try {
    // std::bad_alloc derives from std::exception, so its handler has to stay first; otherwise
    // running out of memory would be reported as an internal error, through a string that itself
    // needs memory.
    return body();
  } catch (const std::bad_alloc &) {
    qv_out_of_memory();
  } catch (const std::exception &e) {
    refuse(std::string("internal error: ") + e.what());
  } catch (...) {
    refuse("internal error");
  }
  return failed;
}

// Any value other than the none and numeric constants, unknown ones included, selects Sinc.
Smearing smearing_of(int s) {
  return s == QV_SMEAR_NONE ? Smearing::None : s == QV_SMEAR_NUMERIC ? Smearing::Numeric : Smearing::Sinc;
}

} // namespace

extern "C" {

// Parses into a local model and allocates the handle only on success, so a refused spec leaves
// nothing to free. A null spec is parsed as empty text, and the parser decides whether that is a
// model.
qv_sky *qv_sky_parse(const char *spec) {
  return barrier(static_cast<qv_sky *>(nullptr), [&]() -> qv_sky * {
    SkyModel m;
    std::string e;
    if (!parse_model(spec ? spec : "", &m, &e)) {
      refuse(e);
      return nullptr;
    }
    return new qv_sky{std::move(m)};
  });
}

// The copy is a separate object with its own values and free flags, to be released by its own
// qv_sky_free.
qv_sky *qv_sky_copy(const qv_sky *sky) {
  return barrier(static_cast<qv_sky *>(nullptr), [&] { return new qv_sky(*sky); });
}

void qv_sky_free(qv_sky *sky) { delete sky; }

char *qv_sky_spec(const qv_sky *sky) {
  return barrier(static_cast<char *>(nullptr), [&] { return qv_xstrdup(sky->m.to_string()); });
}

int qv_sky_nparams(const qv_sky *sky) { return static_cast<int>(sky->m.params.size()); }

// The guard of the per-parameter functions. A null sky counts as out of range, so the getters
// answer with null, NaN or 0 instead of dereferencing it.
static bool in_range(const qv_sky *sky, int i) {
  return sky != nullptr && i >= 0 && static_cast<size_t>(i) < sky->m.params.size();
}

// The pointer leads into the model's own string: it ends with the sky and must not be freed by the
// caller.
const char *qv_sky_param_name(const qv_sky *sky, int i) {
  return in_range(sky, i) ? sky->m.params[i].name.c_str() : nullptr;
}

double qv_sky_param_value(const qv_sky *sky, int i) {
  return in_range(sky, i) ? sky->m.params[i].value : NAN;
}

// For a bad index *lo and *hi keep what they held, so a caller that cannot vouch for the index
// should preset them.
void qv_sky_param_bounds(const qv_sky *sky, int i, double *lo, double *hi) {
  if (!in_range(sky, i)) return;
  if (lo) *lo = sky->m.params[i].lo;
  if (hi) *hi = sky->m.params[i].hi;
}

int qv_sky_param_is_free(const qv_sky *sky, int i) {
  return in_range(sky, i) && sky->m.params[i].free;
}

int qv_sky_find(const qv_sky *sky, const char *name) {
  return barrier(-1, [&] { return name ? sky->m.find(name) : -1; });
}

int qv_sky_set_value(qv_sky *sky, int i, double value) {
  return barrier(-1, [&] {
    if (!in_range(sky, i)) {
      refuse("the model has no parameter " + std::to_string(i));
      return -1;
    }
    Param &p = sky->m.params[i];
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // Both ends are allowed: with bounds 0 to 10, 10 is stored, while 10.5 is refused and the old
    // value stays.
    if (!(value >= p.lo && value <= p.hi)) {
      refuse(out_of_bounds(p, value));
      return -1;
    }
    p.value = value;
    return 0;
  });
}

int qv_sky_set_free(qv_sky *sky, int i, int is_free) {
  if (!in_range(sky, i)) {
    refuse("the model has no parameter " + std::to_string(i));
    return -1;
  }
  sky->m.params[i].free = is_free != 0;
  return 0;
}

void qv_sky_visibility(const qv_sky *sky, size_t n, const double *u, const double *v,
                       const double *wave, const double *band, int smearing, double *re,
                       double *im) {
  barrier(0, [&] {
    std::vector<Sample> s(n);
    // A null `band` means zero width for every sample.
    for (size_t i = 0; i < n; i++) s[i] = {u[i], v[i], wave[i], band ? band[i] : 0.0};
    std::vector<std::complex<double>> out(n);
    const std::vector<double> p = sky->m.values();
    // Numeric smearing is done here by averaging over the channel: each sample becomes 16
    // monochromatic ones, evaluated unsmeared and summed with the quadrature weights.
    if (smearing_of(smearing) == Smearing::Numeric) {
      std::vector<double> t, w;
      gauss_legendre(16, &t, &w);
      std::vector<Sample> one(t.size());
      std::vector<std::complex<double>> vo(t.size());
      for (size_t i = 0; i < n; i++) {
        // The nodes t lie in [-1, 1], so half the band scales them onto the channel: wave 2.0 with
        // band 0.2 covers 1.9 to 2.1. u and v stay the same across it.
        for (size_t j = 0; j < t.size(); j++)
          one[j] = {s[i].u, s[i].v, s[i].wave + 0.5 * s[i].band * t[j], 0.0};
        visibility(sky->m, p.data(), one.data(), one.size(), Smearing::None, vo.data());
        out[i] = 0;
        // Gauss-Legendre weights on [-1, 1] sum to 2; the factor 0.5 makes this a mean, so a
        // constant visibility comes out unchanged.
        for (size_t j = 0; j < t.size(); j++) out[i] += 0.5 * w[j] * vo[j];
      }
    } else {
      visibility(sky->m, p.data(), s.data(), n, smearing_of(smearing), out.data());
    }
    for (size_t i = 0; i < n; i++) {
      re[i] = out[i].real();
      im[i] = out[i].imag();
    }
    return 0;
  });
}

const char *qv_obs_name(int type) { return obs_type_name(type); }

int qv_obs_parse(const char *text, unsigned *mask) {
  return barrier(-1, [&] {
    std::string e;
    if (!parse_obs_types(text ? text : "", mask, &e)) {
      refuse(e);
      return -1;
    }
    return 0;
  });
}

// Zero observables stands for the default types, and a null selection keeps everything.
void qv_data_options_init(qv_data_options *opt) {
  opt->observables = 0;
  opt->smearing = QV_SMEAR_SINC;
  opt->nodes = 0;
  opt->select = nullptr;
}

qv_data *qv_data_gather(const qv_file *const *files, const char *const *names, int nfiles,
                        const qv_data_options *opt) {
  return barrier(static_cast<qv_data *>(nullptr), [&]() -> qv_data * {
    qv_data_options defaults;
    qv_data_options_init(&defaults);
    if (opt == nullptr) opt = &defaults;
    std::vector<const qv_file *> fs(files, files + nfiles);
    std::vector<std::string> ns;
    // A missing name becomes an empty string, not a gap, so that names and files stay matched by
    // index.
    for (int i = 0; i < nfiles; i++) ns.emplace_back(names && names[i] ? names[i] : "");
    GatherOptions g;
    // Only a nonzero mask replaces the default types that GatherOptions starts with.
    if (opt->observables != 0) g.types = opt->observables;
    g.smearing = smearing_of(opt->smearing);
    g.nodes = opt->nodes;
    auto *d = new qv_data;
    std::string e;
    if (!gather(fs, ns, opt->select, g, &d->d, &e)) {
      delete d;
      refuse(e);
      return nullptr;
    }
    return d;
  });
}

void qv_data_free(qv_data *data) { delete data; }

size_t qv_data_count(const qv_data *data) { return data->d.nused; }

// Writes one entry per used observable, in the order of the dataset, so each array given needs
// room for qv_data_count() entries. Any output may be null; `model` is filled only when a sky is
// given too.
void qv_data_arrays(const qv_data *data, const qv_sky *sky, int *type, double *value,
                    double *error, double *freq, double *wave, double *model) {
  barrier(0, [&] {
    const Dataset &d = data->d;
    std::vector<double> mv;
    if (sky && model) {
      // The model is computed for every observable, used or not, so mv is indexed by i while the
      // packed outputs are indexed by k.
      mv.resize(d.obs.size());
      const std::vector<double> p = sky->m.values();
      d.model_values(sky->m, p.data(), mv.data());
    }
    size_t k = 0;
    for (size_t i = 0; i < d.obs.size(); i++) {
      const Observable &o = d.obs[i];
      if (!o.used) continue;
      if (type) type[k] = o.type;
      if (value) value[k] = o.value;
      if (error) error[k] = o.err;
      const Sample &s = d.points[o.pt[0]];
      if (freq) {
        double b = std::hypot(s.u, s.v);
        // A closure triangle reports its longest baseline. The loop stops at the first point of
        // -1, so single-point observables keep their own: (u, v) = (30, 40) gives 50, and at wave
        // 2e-6 a frequency of 2.5e7.
        for (int j = 1; j < 3 && o.pt[j] >= 0; j++)
          b = std::max(b, std::hypot(d.points[o.pt[j]].u, d.points[o.pt[j]].v));
        freq[k] = b / s.wave;
      }
      if (wave) wave[k] = s.wave;
      if (sky && model) model[k] = mv[i];
      k++;
    }
    return 0;
  });
}

// NaN is the failure value, since any ordinary number could be a real chi2; test it with isnan.
double qv_data_chi2(const qv_data *data, const qv_sky *sky) {
  return barrier(NAN, [&] {
    std::vector<double> mv(data->d.obs.size());
    const std::vector<double> p = sky->m.values();
    data->d.model_values(sky->m, p.data(), mv.data());
    return data->d.chi2(mv.data());
  });
}

// The fit works on the caller's sky itself, not on a copy; use qv_sky_copy first to be sure of
// keeping the starting model. A negative bootstrap count is taken as 0.
qv_fit_result *qv_fit(const qv_data *data, qv_sky *sky, int bootstrap, unsigned long long seed) {
  return barrier(static_cast<qv_fit_result *>(nullptr), [&]() -> qv_fit_result * {
    FitOptions o;
    o.bootstrap = bootstrap > 0 ? bootstrap : 0;
    o.seed = seed;
    FitResult r;
    std::string e;
    if (!fit_model(data->d, &sky->m, o, &r, &e)) {
      refuse(e);
      return nullptr;
    }
    auto *out = static_cast<qv_fit_result *>(qv_xmalloc(sizeof(qv_fit_result)));
    const int n = static_cast<int>(sky->m.params.size());
    out->nparams = n;
    // Asks for at least one element, so that a model without parameters does not make a zero-sized
    // request.
    out->names = static_cast<const char **>(qv_xmalloc(sizeof(char *) * (n ? n : 1)));
    out->is_free = static_cast<int *>(qv_xmalloc(sizeof(int) * (n ? n : 1)));
    // The names are copied into one block that goes with the result.
    size_t bytes = 0;
    for (const Param &p : sky->m.params) bytes += p.name.size() + 1;
    char *pool = static_cast<char *>(qv_xmalloc(bytes ? bytes : 1));
    for (int i = 0; i < n; i++) {
      const std::string &nm = sky->m.params[i].name;
      // The size plus one takes the terminator along. Names of 3 and 5 characters fill 4 + 6 = 10
      // bytes, the second starting at offset 4; names[0] is therefore the start of the block,
      // which qv_fit_result_free relies on.
      std::memcpy(pool, nm.c_str(), nm.size() + 1);
      out->names[i] = pool;
      pool += nm.size() + 1;
      out->is_free[i] = sky->m.params[i].free;
    }
    out->value = copy_array(r.value);
    out->error = copy_array(r.error);
    out->boot_error = copy_array(r.bootError);
    out->nfree = static_cast<int>(r.free.size());
    // Rewritten element by element as nfree * nfree values, row after row, so that C callers read
    // (a, b) at a * nfree + b. Rows and columns count the free parameters, not all nparams.
    std::vector<double> c(r.free.size() * r.free.size());
    for (size_t a = 0; a < r.free.size(); a++)
      for (size_t b = 0; b < r.free.size(); b++) c[a * r.free.size() + b] = r.correlation(a, b);
    out->correlation = copy_array(c);
    out->chi2 = r.chi2;
    out->chi2_reduced = r.chi2Reduced;
    out->ndof = r.ndof;
    out->converged = r.converged;
    out->degenerate = r.degenerate;
    return out;
  });
}

void qv_fit_result_free(qv_fit_result *r) {
  if (r == nullptr) return;
  // Releases the names together, as the other pointers lead into the same block and must not be
  // freed singly. It has to come before the pointer array itself goes.
  if (r->nparams > 0) std::free(const_cast<char *>(r->names[0]));
  std::free(r->names);
  std::free(r->is_free);
  std::free(r->value);
  std::free(r->error);
  std::free(r->boot_error);
  std::free(r->correlation);
  std::free(r);
}

int qv_simulate(qv_file *file, const char *name, const qv_sky *sky, int noise,
                unsigned long long seed, int smearing) {
  return barrier(-1, [&] {
    SimulateOptions o;
    o.noise = noise != 0;
    o.seed = seed;
    o.smearing = smearing_of(smearing);
    std::string e;
    if (!simulate(file, name ? name : "", sky->m, o, &e)) {
      refuse(e);
      return -1;
    }
    return 0;
  });
}

// These defaults pass qv_companion_options_check as they stand.
void qv_companion_options_init(qv_companion_options *opt) {
  opt->rmin = opt->rmax = opt->step = 0;
  opt->flux = 1.0;
  opt->diam = 0;
  opt->fit_map = opt->limits = 1;
  opt->threads = 0;
}

// Worded as the selection words its refusals: by quorvel-companion's options,
// which are oidata.companion's keywords.
int qv_companion_options_check(const qv_companion_options *opt) {
  return barrier(-1, [&]() -> int {
    const std::pair<const char *, double> lengths[] = {
        {"--rmin", opt->rmin}, {"--rmax", opt->rmax}, {"--step", opt->step}, {"--diam", opt->diam}};
    for (const auto &l : lengths)
      if (!(std::isfinite(l.second) && l.second >= 0)) {
        refuse(std::string(l.first) + ": must be a finite number of at least 0");
        return -1;
      }
    // The negated form also catches a NaN flux. The bounds are percent: 100 passes, 0 does not.
    if (!(opt->flux > 0 && opt->flux <= 100)) {
      refuse("--flux: must be above 0 and at most 100 (percent)");
      return -1;
    }
    if (opt->threads < 0) {
      refuse("--threads: must be 0 (every CPU this process may use) or more");
      return -1;
    }
    // Compared only when rmax is set: rmin 5 with rmax 0 passes, rmin 5 with rmax 5 is refused.
    if (opt->rmax > 0 && opt->rmin >= opt->rmax) {
      refuse("--rmin: must be below --rmax");
      return -1;
    }
    return 0;
  });
}

qv_companion_result *qv_companion(const qv_data *data, const qv_companion_options *opt) {
  return barrier(static_cast<qv_companion_result *>(nullptr),
                 [&]() -> qv_companion_result * {
    qv_companion_options defaults;
    qv_companion_options_init(&defaults);
    if (opt == nullptr) opt = &defaults;
    // The check has already stored its message, so null is returned without another refusal that
    // would replace it.
    if (qv_companion_options_check(opt) != 0) return nullptr;
    CompanionOptions o;
    o.rmin = opt->rmin;
    o.rmax = opt->rmax;
    o.step = opt->step;
    o.flux = opt->flux;
    o.diam = opt->diam;
    o.fitMap = opt->fit_map != 0;
    o.limits = opt->limits != 0;
    o.threads = opt->threads;
    CompanionResult r;
    std::string e;
    if (!companion_search(data->d, o, &r, &e)) {
      refuse(e);
      return nullptr;
    }
    auto *out = static_cast<qv_companion_result *>(qv_xmalloc(sizeof(qv_companion_result)));
    out->rmin = r.rmin;
    out->rmax = r.rmax;
    out->step = r.step;
    out->diam = r.diam;
    out->diam_error = r.diamErr;
    out->chi2_reduced_single = r.chi2ReducedSingle;
    out->ndof = r.ndof;
    out->nx = r.nx;
    out->ny = r.ny;
    out->x0 = r.x0;
    out->y0 = r.y0;
    out->chi2_map = copy_array(r.chi2Map);
    out->limit3_injection = copy_array(r.limit3Injection);
    out->limit5_injection = copy_array(r.limit5Injection);
    out->limit3_chi2 = copy_array(r.limit3Chi2);
    out->limit5_chi2 = copy_array(r.limit5Chi2);
    out->nradius = static_cast<int>(r.radius.size());
    out->radius = copy_array(r.radius);
    out->curve3_injection = copy_array(r.curve3Injection);
    out->curve5_injection = copy_array(r.curve5Injection);
    out->curve3_chi2 = copy_array(r.curve3Chi2);
    out->curve5_chi2 = copy_array(r.curve5Chi2);
    out->nminima = static_cast<int>(r.minima.size());
    std::vector<qv_companion_minimum> mins;
    for (const Minimum &m : r.minima)
      mins.push_back({m.x, m.y, m.f, m.diam, m.chi2Reduced, m.nsigma, m.xErr, m.yErr, m.fErr,
                      m.diamErr, m.starts});
    out->minima = copy_array(mins);
    return out;
  });
}

void qv_companion_result_free(qv_companion_result *r) {
  if (r == nullptr) return;
  // An array that was empty is null here, which std::free accepts. A new array of doubles in the
  // result has to be added to this list, or it leaks.
  for (double *p : {r->chi2_map, r->limit3_injection, r->limit5_injection, r->limit3_chi2,
                    r->limit5_chi2, r->radius, r->curve3_injection, r->curve5_injection,
                    r->curve3_chi2, r->curve5_chi2})
    std::free(p);
  std::free(r->minima);
  std::free(r);
}

} // extern "C"
