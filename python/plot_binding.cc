// Nights for the plots' colours: the library's night (qv_night) of each
// MJD, at the longitude of the array that the file's tables of that
// ARRNAME name, as the summary and binning count them.
#include <pybind11/numpy.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "model.hh"
#include "oimodel.h"

namespace oidata_py {
namespace {

// The longitude of the first data table whose ARRNAME is `arrname`; 0 as
// qv_hdu_longitude has it for a file that gives no position.
double longitude_of(const qv_file *f, const std::string &arrname) {
  for (int i = 1, n = qv_file_nhdu(f); i < n; i++) {
    const qv_hdu *h = qv_file_hdu(f, i);
    if (!qv_kind_is_data(qv_hdu_kind(h))) continue;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        qv_header_get_long_string(qv_hdu_header_const(h), "ARRNAME", &status), std::free);
    if (status == 0 && name && arrname == name.get()) return qv_hdu_longitude(f, h);
  }
  return 0.0;
}

py::array_t<long long> nights(const File &file, const std::string &arrname,
                              py::array_t<double, py::array::c_style | py::array::forcecast> mjd) {
  const double longitude = longitude_of(file.get(), arrname);
  auto in = mjd.unchecked<1>();
  py::array_t<long long> out(in.shape(0));
  auto o = out.mutable_unchecked<1>();
  for (py::ssize_t k = 0; k < in.shape(0); k++) o(k) = qv_night(in(k), longitude);
  return out;
}

} // namespace

void register_plot(py::module_ &mod) {
  mod.def("nights", &nights, py::arg("file"), py::arg("arrname"), py::arg("mjd"));
}

} // namespace oidata_py
