// Binning (oibin.h) for File.bin: the package checks the arguments' types,
// the library their values; what it refuses is ValueError with its reason.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fitsio.h>

#include <memory>
#include <string>
#include <vector>

#include "model.hh"
#include "oibin.h"
#include "qverror.h"

namespace oidata_py {
namespace {

// Bins one file into a new one. The Python arguments are packed into a qv_bin_spec, the library
// runs on it with the interpreter lock released, and the result comes back as a File with a Model
// of its own. The spec borrows its pointers from the arguments and from locals here, so they must
// outlive the qv_file_bin call.
std::unique_ptr<File> bin_file(const File &f, int mode, long channels, double resolution,
                               const std::vector<double> &edges, const File *grid, double time,
                               bool perNight, bool errorsMax,
                               const std::vector<std::string> &insnames) {
  qv_bin_spec spec;
  qv_bin_init(&spec);
  spec.mode = mode;
  spec.channels = channels;
  spec.resolution = resolution;
  // A grid file takes precedence over explicit edges; without one, grid mode reads the caller's
  // edges.
  if (mode == QV_BIN_GRID && grid == nullptr) {
    spec.edges = edges.data();
    spec.nedges = static_cast<int>(edges.size());
  }
  spec.time = time;
  spec.per_night = perNight;
  spec.errors_max = errorsMax;
  std::vector<const char *> names;
  for (const std::string &n : insnames) names.push_back(n.c_str());
  spec.ninsnames = static_cast<int>(names.size());
  spec.insnames = names.empty() ? nullptr : names.data();
  const qv_file *in = f.get();
  spec.grid = grid != nullptr ? grid->get() : nullptr;
  int status = 0;
  qv_file *out;
  {
    // The inputs stay while the binning reads them, closed or not meanwhile.
    Held held(f.m);
    // Held before the lock is released, and let go after it is taken back, since locals are
    // destroyed in reverse order.
    if (grid != nullptr) held.add(grid->m);
    py::gil_scoped_release unlocked;
    qv_error_clear();
    out = qv_file_bin(in, &spec, &status);
  }
  if (out == nullptr) {
    // These five codes are refusals of the request and become ValueError below; other codes are
    // raised as the model's Error.
    if (status != BAD_OPTION && status != BAD_HDU_NUM && status != BAD_ELEM_NUM &&
        status != COL_NOT_FOUND && status != BAD_DATATYPE)
      raise_model_error(status);
    const qv_error *e = qv_last_error();
    throw py::value_error(e != nullptr ? e->message : "refused");
  }
  return std::make_unique<File>(std::make_shared<Model>(out));
}

} // namespace

void register_bin(py::module_ &mod) {
  mod.def("bin", &bin_file, py::arg("file"), py::arg("mode"), py::arg("channels"),
          py::arg("resolution"), py::arg("edges"), py::arg("grid"), py::arg("time"),
          py::arg("per_night"), py::arg("errors_max"), py::arg("insnames"));
}

} // namespace oidata_py
