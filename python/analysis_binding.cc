// Sky models, fits, the companion search and simulation (oianalysis.h) for
// oidata.fit, oidata.companion and oidata.simulate: the package checks the
// arguments' types, the library their values; what it refuses is ValueError
// with its reason.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model.hh"
#include "oianalysis.h"
#include "oiselect.h"
#include "qverror.h"

namespace oidata_py {
namespace {

using Texts = std::vector<std::pair<std::string, std::string>>;

// What the library refused, as this thread's last error says it.
[[noreturn]] void refuse() {
  // The last error is kept per thread, so this must run on the thread whose library call failed,
  // before another call there clears or replaces it. The fallback text covers a failure that
  // recorded none.
  const qv_error *e = qv_last_error();
  throw py::value_error(e != nullptr ? e->message : "refused");
}

// Owns one parsed model for the length of a call. The constructor either leaves a usable model or
// throws, so code after it need not test s. Names in fix must match parameters of the model.
struct Sky {
  qv_sky *s = nullptr;
  explicit Sky(const std::string &spec, const std::vector<std::string> &fix = {}) {
    s = qv_sky_parse(spec.c_str());
    if (s == nullptr) refuse();
    for (const std::string &name : fix) {
      int i = qv_sky_find(s, name.c_str());
      if (i < 0) {
        // A constructor that throws never runs its own destructor, so the model has to be released
        // by hand here; the message is built from name, not from the model.
        qv_sky_free(s);
        throw py::value_error("fix: the model has no parameter '" + name + "'");
      }
      qv_sky_set_free(s, i, 0);
    }
  }
  ~Sky() { qv_sky_free(s); }
  // Two copies would both free the same qv_sky, hence no copying.
  Sky(const Sky &) = delete;
  Sky &operator=(const Sky &) = delete;
};

// The selection of the option texts, each checked by the selection itself.
std::unique_ptr<qv_selection, void (*)(qv_selection *)> selection(const Texts &texts) {
  // Starts out empty but already with its deleter, which unique_ptr skips for a null pointer.
  // Without option texts the caller therefore gets null and passes it on as opt.select.
  std::unique_ptr<qv_selection, void (*)(qv_selection *)> sel(nullptr, qv_selection_free);
  if (texts.empty()) return sel;
  sel.reset(qv_selection_new());
  int status = 0;
  // Drops an older failure of this thread, so that refuse() below cannot report a message that has
  // nothing to do with these texts.
  qv_error_clear();
  // One status runs through all the settings and the final check, and is tested once after them.
  for (const auto &t : texts) qv_selection_set(sel.get(), t.first.c_str(), t.second.c_str(), &status);
  qv_selection_check(sel.get(), &status);
  if (status != 0) refuse();
  return sel;
}

// Holder for what gather() produces. The caller declares it first, so the data are released on
// each way out, including a throw, and d may still be null then.
struct Data {
  qv_data *d = nullptr;
  ~Data() { qv_data_free(d); }
};

// Gathers the Files' observables; the models are pinned meanwhile.
void gather(const std::vector<const File *> &files, const std::vector<std::string> &names,
            const std::string &observables, int smearing, const Texts &texts, Data *out) {
  // Fills out->d or throws. names is indexed in step with files, so it must hold at least as many
  // entries.
  if (files.empty()) throw py::value_error("no file given");
  qv_data_options opt;
  qv_data_options_init(&opt);
  // An empty text leaves the observables that qv_data_options_init chose.
  if (!observables.empty() && qv_obs_parse(observables.c_str(), &opt.observables) != 0)
    refuse();
  opt.smearing = smearing;
  // opt.select only borrows the selection, so sel has to stay alive until qv_data_gather has
  // returned.
  auto sel = selection(texts);
  opt.select = sel.get();
  std::vector<const qv_file *> models;
  std::vector<const char *> ns;
  // Declared outside the unlocked block so that it outlives it: the pins are dropped only after
  // the interpreter lock is held again.
  Held held;
  for (size_t i = 0; i < files.size(); i++) {
    models.push_back(files[i]->get());
    held.add(files[i]->m);
    ns.push_back(names[i].c_str());
  }
  {
    // Other Python threads run during the gathering, so nothing in this block may touch a Python
    // object; it works on plain pointers prepared above. The lock is taken back at the closing
    // brace, before refuse().
    py::gil_scoped_release unlocked;
    out->d = qv_data_gather(models.data(), ns.data(), static_cast<int>(models.size()), &opt);
  }
  if (out->d == nullptr) refuse();
}

// Copies into memory that NumPy owns, so the result outlives the library's buffers. With n of 0
// the pointer is not read and may be null.
template <class T> py::array_t<T> array(const T *p, size_t n) {
  py::array_t<T> a(n);
  if (n > 0) std::copy(p, p + n, a.mutable_data());
  return a;
}

py::dict fit(const std::vector<const File *> &files, const std::vector<std::string> &names,
             const std::string &spec, const std::vector<std::string> &fix,
             const std::string &observables, int bootstrap, unsigned long long seed, int smearing,
             const Texts &texts) {
  // The model is parsed first, so a bad text or an unknown name in fix is refused before the files
  // are gathered.
  Sky sky(spec, fix);
  Data data;
  gather(files, names, observables, smearing, texts, &data);
  qv_fit_result *r;
  {
    py::gil_scoped_release unlocked;
    r = qv_fit(data.d, sky.s, bootstrap, seed);
  }
  if (r == nullptr) refuse();
  // Takes over the result as soon as it is known to be non-null; an exception while building the
  // Python objects below still frees it.
  std::unique_ptr<qv_fit_result, void (*)(qv_fit_result *)> own(r, qv_fit_result_free);
  py::list free, fixed;
  py::dict values, errors, boot;
  // Each parameter gets a value, but only free ones get an error. With three parameters of which
  // one is fixed, values has three entries and errors two.
  for (int i = 0; i < r->nparams; i++) {
    (r->is_free[i] ? free : fixed).append(r->names[i]);
    values[r->names[i]] = r->value[i];
    if (r->is_free[i]) {
      errors[r->names[i]] = r->error[i];
      if (r->boot_error) boot[r->names[i]] = r->boot_error[i];
    }
  }
  // A square matrix over the free parameters: with 2 free, 4 numbers are copied. With none free it
  // is 0 by 0 and the source pointer is not read.
  py::array_t<double> corr({r->nfree, r->nfree});
  if (r->nfree > 0) std::copy(r->correlation, r->correlation + r->nfree * r->nfree, corr.mutable_data());
  // Taken from the same sky that was handed to qv_fit, after the fit. The text is malloc'd, so it
  // is copied into a std::string and then released with free.
  char *solved = qv_sky_spec(sky.s);
  py::dict out;
  out["free"] = free;
  out["fixed"] = fixed;
  out["values"] = values;
  out["errors"] = errors;
  // None tells a fit without bootstrap errors apart from one whose dictionary is merely empty.
  out["bootstrap_errors"] = r->boot_error ? py::object(boot) : py::none();
  out["correlation"] = corr;
  out["chi2"] = r->chi2;
  out["chi2_reduced"] = r->chi2_reduced;
  out["ndof"] = r->ndof;
  out["converged"] = static_cast<bool>(r->converged);
  out["degenerate"] = static_cast<bool>(r->degenerate);
  out["model"] = std::string(solved);
  std::free(solved);
  return out;
}

// The observables used, beside a model's values of them, for plots.
py::dict observables(const std::vector<const File *> &files, const std::vector<std::string> &names,
                     const std::string &spec, const std::string &observables, int smearing,
                     const Texts &texts) {
  Sky sky(spec);
  Data data;
  gather(files, names, observables, smearing, texts, &data);
  // Fixes the length of all six buffers; qv_data_arrays fills them in parallel, so index i means
  // the same observable in each of the returned lists and arrays.
  const size_t n = qv_data_count(data.d);
  std::vector<int> type(n);
  std::vector<double> value(n), error(n), freq(n), wave(n), model(n);
  qv_data_arrays(data.d, sky.s, type.data(), value.data(), error.data(), freq.data(), wave.data(),
                 model.data());
  py::list typeNames;
  for (int t : type) typeNames.append(qv_obs_name(t));
  py::dict out;
  out["type"] = typeNames;
  out["value"] = array(value.data(), n);
  out["error"] = array(error.data(), n);
  out["spatial_frequency"] = array(freq.data(), n);
  out["wavelength"] = array(wave.data(), n);
  out["model"] = array(model.data(), n);
  out["chi2"] = qv_data_chi2(data.d, sky.s);
  return out;
}

// A null map, one that was not computed, becomes None. Otherwise rows are y and columns x: with ny
// = 2 and nx = 3, p[4] lands at [1, 1].
py::object map_array(const double *p, int ny, int nx) {
  if (p == nullptr) return py::none();
  py::array_t<double> a({ny, nx});
  // The cast makes the product a size_t, so a large grid does not overflow int.
  std::copy(p, p + static_cast<size_t>(nx) * ny, a.mutable_data());
  return a;
}

py::dict minimum(const qv_companion_minimum &m, bool best) {
  py::dict d;
  d["x"] = m.x;
  d["y"] = m.y;
  d["f"] = m.f;
  d["diam"] = m.diam;
  d["chi2_reduced"] = m.chi2_reduced;
  d["nsigma"] = m.nsigma;
  d["starts"] = m.starts;
  // The error fields are passed on only for the best minimum; the other entries lack those keys.
  if (best) {
    d["x_error"] = m.x_error;
    d["y_error"] = m.y_error;
    d["f_error"] = m.f_error;
    d["diam_error"] = m.diam_error;
  }
  return d;
}

py::dict companion(const std::vector<const File *> &files, const std::vector<std::string> &names,
                   double rmin, double rmax, double step, double flux, double diam,
                   const std::string &observables, bool fitMap, bool limits, int threads,
                   int smearing, const Texts &texts) {
  qv_companion_options o;
  qv_companion_options_init(&o);
  o.rmin = rmin;
  o.rmax = rmax;
  o.step = step;
  o.flux = flux;
  o.diam = diam;
  o.fit_map = fitMap;
  o.limits = limits;
  o.threads = threads;
  // Refused before any reading, as quorvel-companion refuses them.
  qv_error_clear();
  if (qv_companion_options_check(&o) != 0) refuse();
  Data data;
  gather(files, names, observables, smearing, texts, &data);
  qv_companion_result *r;
  {
    py::gil_scoped_release unlocked;
    r = qv_companion(data.d, &o);
  }
  if (r == nullptr) refuse();
  std::unique_ptr<qv_companion_result, void (*)(qv_companion_result *)> own(
      r, qv_companion_result_free);
  py::dict out;
  out["rmin"] = r->rmin;
  out["rmax"] = r->rmax;
  out["step"] = r->step;
  out["diam"] = r->diam;
  out["diam_error"] = r->diam_error;
  out["chi2_reduced_single"] = r->chi2_reduced_single;
  out["ndof"] = r->ndof;
  // The axes are computed from the result's own origin and step, each point from its index so that
  // rounding does not add up. With x0 = -10 and step 0.5, x[2] is -9. x goes with the columns of
  // the maps below and y with their rows.
  py::array_t<double> x(r->nx), y(r->ny);
  for (int i = 0; i < r->nx; i++) x.mutable_data()[i] = r->x0 + i * r->step;
  for (int i = 0; i < r->ny; i++) y.mutable_data()[i] = r->y0 + i * r->step;
  out["x"] = x;
  out["y"] = y;
  out["chi2_map"] = map_array(r->chi2_map, r->ny, r->nx);
  out["limit3_injection"] = map_array(r->limit3_injection, r->ny, r->nx);
  out["limit5_injection"] = map_array(r->limit5_injection, r->ny, r->nx);
  out["limit3_chi2"] = map_array(r->limit3_chi2, r->ny, r->nx);
  out["limit5_chi2"] = map_array(r->limit5_chi2, r->ny, r->nx);
  // The radius and the four curves share the length nradius and are read index by index together.
  out["radius"] = array(r->radius, r->nradius);
  out["curve3_injection"] = array(r->curve3_injection, r->nradius);
  out["curve5_injection"] = array(r->curve5_injection, r->nradius);
  out["curve3_chi2"] = array(r->curve3_chi2, r->nradius);
  out["curve5_chi2"] = array(r->curve5_chi2, r->nradius);
  py::list minima;
  // Entry 0 is treated as the best one and alone carries errors; "best" repeats it, or is None
  // when the list is empty.
  for (int i = 0; i < r->nminima; i++) minima.append(minimum(r->minima[i], i == 0));
  out["minima"] = minima;
  out["best"] = r->nminima > 0 ? py::object(minimum(r->minima[0], true)) : py::none();
  return out;
}

std::unique_ptr<File> simulate(const File &f, const std::string &name, const std::string &spec,
                               bool noise, unsigned long long seed, int smearing) {
  Sky sky(spec);
  qv_file *copy = qv_file_copy(f.get());
  // Wrapped before the simulation runs, so that out holds the copy if refuse() throws. The
  // simulation works on this copy, not on the model of f, and no Python code can reach it yet
  // while the lock is released.
  auto out = std::make_unique<File>(std::make_shared<Model>(copy));
  int rc;
  {
    py::gil_scoped_release unlocked;
    rc = qv_simulate(copy, name.c_str(), sky.s, noise, seed, smearing);
  }
  if (rc != 0) refuse();
  return out;
}

py::tuple visibility(const std::string &spec, py::array_t<double, py::array::forcecast> u,
                     py::array_t<double, py::array::forcecast> v,
                     py::array_t<double, py::array::forcecast> wave,
                     py::array_t<double, py::array::forcecast> band, int smearing) {
  Sky sky(spec);
  // Only the total sizes are compared, not the shapes, and the results are one-dimensional: a u of
  // shape (2, 3) gives 6 values.
  const size_t n = static_cast<size_t>(u.size());
  if (static_cast<size_t>(v.size()) != n || static_cast<size_t>(wave.size()) != n ||
      static_cast<size_t>(band.size()) != n)
    throw py::value_error("u, v, wavelength and band must have one size");
  py::array_t<double> re(n), im(n);
  qv_sky_visibility(sky.s, n, u.data(), v.data(), wave.data(), band.data(), smearing,
                    re.mutable_data(), im.mutable_data());
  return py::make_tuple(re, im);
}

// Gives a tuple of name, value, free flag, lower and upper bound per parameter, in the model's
// order. No fix list is applied, so the flag is the one the model text yields.
py::list parameters(const std::string &spec) {
  Sky sky(spec);
  py::list out;
  for (int i = 0; i < qv_sky_nparams(sky.s); i++) {
    double lo, hi;
    qv_sky_param_bounds(sky.s, i, &lo, &hi);
    out.append(py::make_tuple(qv_sky_param_name(sky.s, i), qv_sky_param_value(sky.s, i),
                              static_cast<bool>(qv_sky_param_is_free(sky.s, i)), lo, hi));
  }
  return out;
}

} // namespace

// py::arg names bind by position, so their order must follow the C++ parameters. None has a
// default here: the Python caller has to supply each argument.
void register_analysis(py::module_ &mod) {
  mod.def("analysis_fit", &fit, py::arg("files"), py::arg("names"), py::arg("model"),
          py::arg("fix"), py::arg("observables"), py::arg("bootstrap"), py::arg("seed"),
          py::arg("smearing"), py::arg("selection"));
  mod.def("analysis_observables", &observables, py::arg("files"), py::arg("names"),
          py::arg("model"), py::arg("observables"), py::arg("smearing"), py::arg("selection"));
  mod.def("analysis_companion", &companion, py::arg("files"), py::arg("names"), py::arg("rmin"),
          py::arg("rmax"), py::arg("step"), py::arg("flux"), py::arg("diam"),
          py::arg("observables"), py::arg("fit_map"), py::arg("limits"), py::arg("threads"),
          py::arg("smearing"), py::arg("selection"));
  mod.def("analysis_simulate", &simulate, py::arg("file"), py::arg("name"), py::arg("model"),
          py::arg("noise"), py::arg("seed"), py::arg("smearing"));
  mod.def("analysis_visibility", &visibility, py::arg("model"), py::arg("u"), py::arg("v"),
          py::arg("wavelength"), py::arg("band"), py::arg("smearing"));
  mod.def("analysis_parameters", &parameters, py::arg("model"));
}

} // namespace oidata_py
