// The selection (oiselect.h) for the oidata package: its table of options,
// whose names the package's keywords are made from, and the plan that
// File.to_table walks and the filter File.filter makes. Options come as
// (name, text) pairs, parsed by the library's own grammar; what it refuses
// is ValueError with its line.
#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model.hh"
#include "oifilter.h"
#include "oiselect.h"
#include "qverror.h"

namespace oidata_py {

namespace {

[[noreturn]] void refused(const char *otherwise) {
  const qv_error *e = qv_last_error();
  std::string why = e != nullptr ? e->message : otherwise;
  throw py::value_error(why);
}

} // namespace

SelectionPtr selection_of(const Options &options) {
  SelectionPtr s(qv_selection_new(), qv_selection_free);
  int status = 0;
  for (const auto &o : options)
    if (qv_selection_set(s.get(), o.first.c_str(), o.second.c_str(), &status)) refused("bad option");
  if (qv_selection_check(s.get(), &status)) refused("bad selection");
  return s;
}

namespace {

py::list option_table() {
  py::list out;
  for (int i = 0; i < qv_selection_noptions(); i++) {
    const qv_selection_option *o = qv_selection_option_at(i);
    static const char *const kinds[] = {"number", "names", "ids", "pairs", "switch"};
    out.append(py::make_tuple(o->name, kinds[o->kind], o->metavar, o->help, o->group));
  }
  return out;
}

// One byte per element, as numpy bools, copied: the plan goes with the call.
py::object mask(const unsigned char *data, std::vector<py::ssize_t> shape) {
  if (data == nullptr) return py::none();
  py::array_t<bool> a(shape);
  std::size_t n = 1;
  for (py::ssize_t d : shape) n *= static_cast<std::size_t>(d);
  std::memcpy(a.mutable_data(), data, n);
  return std::move(a);
}

// Per data table the plan keeps: (hdu, nwave, rows, channels, flags,
// wavelength hdu, to metres, accepted quantities); rows and channels None for all,
// flags (nrows, nwave) or None.
py::list plan_of(const File &f, const Options &options) {
  SelectionPtr s = selection_of(options);
  int status = 0;
  qv_plan *plan;
  const qv_file *file = f.get();
  {
    Held held(f.m);
    py::gil_scoped_release unlocked;
    plan = qv_selection_plan(file, s.get(), &status);
  }
  if (plan == nullptr) refused("cannot select");
  std::unique_ptr<qv_plan, void (*)(qv_plan *)> owned(plan, qv_plan_free);
  static const char *const quantities[] = {"VISAMP", "VISPHI", "RVIS", "IVIS", "VIS2DATA",
                                           "T3AMP", "T3PHI", "FLUXDATA"};
  py::list out;
  for (int i = 1; i < qv_file_nhdu(file); i++) {
    const qv_hdu *h = qv_file_hdu(file, i);
    const int kind = qv_hdu_kind(h);
    if (!qv_kind_is_data(kind) || qv_plan_removes(plan, i)) continue;
    long nwave = 0;
    const unsigned char *channels = qv_plan_channels(plan, i, &nwave);
    const py::ssize_t nrows = static_cast<py::ssize_t>(qv_hdu_nrows(h));
    double toMetres = 1.0;
    const int wave = qv_plan_wavelength(plan, i, &toMetres);
    py::list accepted;
    for (const char *q : quantities)
      if (qv_selection_accepts(s.get(), kind, q)) accepted.append(q);
    out.append(py::make_tuple(i, nwave, mask(qv_plan_rows(plan, i), {nrows}),
                              mask(channels, {static_cast<py::ssize_t>(nwave)}),
                              mask(qv_plan_flags(plan, i), {nrows, static_cast<py::ssize_t>(nwave)}),
                              wave, toMetres, py::tuple(accepted)));
  }
  return out;
}

std::unique_ptr<File> select_file(const File &f, const Options &options) {
  SelectionPtr s = selection_of(options);
  int status = 0;
  qv_file *out;
  const qv_file *in = f.get();
  {
    // The input stays while the filter reads it, closed or not meanwhile.
    Held held(f.m);
    py::gil_scoped_release unlocked;
    out = qv_file_select(in, s.get(), &status);
  }
  if (out == nullptr) {
    const qv_error *e = qv_last_error();
    std::string why = e != nullptr ? e->message : "cannot filter";
    throw py::value_error(status == BAD_OPTION ? why : "cannot filter: " + why);
  }
  return std::make_unique<File>(std::make_shared<Model>(out));
}

// The selection told back: one line, and the tools' "Filter accepts:".
py::tuple describe(const Options &options) {
  SelectionPtr s = selection_of(options);
  std::unique_ptr<char, void (*)(void *)> line(qv_selection_describe(s.get()), std::free);
  std::unique_ptr<char, void (*)(void *)> text(qv_selection_text(s.get()), std::free);
  return py::make_tuple(std::string(line.get()), std::string(text.get()));
}

} // namespace

void register_select(py::module_ &mod) {
  mod.def("selection_options", &option_table);
  mod.def("selection_describe", &describe, py::arg("options"));
  mod.def("selection_plan", &plan_of, py::arg("file"), py::arg("options"));
  mod.def("selection_filter", &select_file, py::arg("file"), py::arg("options"));
}

} // namespace oidata_py
