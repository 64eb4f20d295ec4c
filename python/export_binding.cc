// The point table (oiexport.h) for oidata's to_table(): the library makes
// every column; numpy gets its values without a copy, text columns as codes
// and their texts. A table's spatial frequencies are the point table's too.
#include <pybind11/stl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model.hh"
#include "oiexport.h"
#include "qverror.h"

namespace oidata_py {

namespace {

// (name, type, unit) of each column, in order.
py::list column_table() {
  // The list follows the library's column numbers, the same ones points_of walks through, so both
  // give the columns in one order.
  py::list out;
  for (int c = 0; c < qv_points_ncolumns(); c++)
    out.append(py::make_tuple(qv_points_column_name(c),
                              std::string(1, static_cast<char>(qv_points_column_type(c))),
                              qv_points_column_unit(c)));
  return out;
}

// Wraps a buffer from the library as a flat array of n values without copying. The buffer must
// come from malloc and passes to the array: the capsule is the array's base and frees it when the
// last array or view using it is gone.
template <typename T>
py::array owned_array(void *values, long long n) {
  py::capsule owner(values, [](void *p) { std::free(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(T))},
                        static_cast<T *>(values), owner);
}

// {name: values} of the columns made (text columns as (codes, texts)), and
// the notes.
py::tuple points_of(const py::list &files, const std::vector<std::string> &names,
                    const Options &options, const py::object &quantities,
                    const py::object &columns) {
  if (names.size() != files.size()) throw py::value_error("one name per file");
  SelectionPtr s = selection_of(options);
  std::vector<const qv_file *> handles;
  // Filled in the loop below with the lock still held, so that the files stay while the library
  // reads them unlocked, even if another thread closes one.
  Held held;
  for (py::handle h : files) {
    const File &f = h.cast<const File &>();
    handles.push_back(f.get());
    held.add(f.m);
  }
  std::vector<const char *> namePtrs;
  for (const std::string &n : names) namePtrs.push_back(n.c_str());
  // Makes a C list ending in null from a Python sequence. None gives a null pointer, while an
  // empty sequence gives a list with nothing but the end mark, so the library can tell the two
  // apart. `keep` and `ptrs` belong to the caller because the result points into them.
  auto list_of = [](const py::object &o, std::vector<std::string> &keep,
                    std::vector<const char *> &ptrs) -> const char *const * {
    if (o.is_none()) return nullptr;
    for (py::handle x : o) keep.push_back(x.cast<std::string>());
    // A second loop, after `keep` has stopped growing: a push_back may move the strings and leave
    // earlier pointers dangling.
    for (const std::string &k : keep) ptrs.push_back(k.c_str());
    ptrs.push_back(nullptr);
    return ptrs.data();
  };
  std::vector<std::string> qKeep, cKeep;
  std::vector<const char *> qPtrs, cPtrs;
  const char *const *only = list_of(quantities, qKeep, qPtrs);
  const char *const *wanted = list_of(columns, cKeep, cPtrs);
  int status = 0;
  qv_points *made;
  {
    py::gil_scoped_release unlocked;
    made = qv_points_new(handles.data(), namePtrs.data(), static_cast<int>(handles.size()),
                         s.get(), only, wanted, &status);
  }
  if (made == nullptr) {
    const qv_error *e = qv_last_error();
    std::string why = e != nullptr ? e->message : "cannot make the point table";
    // Running out of memory is not the caller's mistake, so it is kept apart from the ValueError
    // that other failures become.
    if (status == MEMORY_ALLOCATION) {
      PyErr_SetString(PyExc_MemoryError, why.c_str());
      throw py::error_already_set();
    }
    throw py::value_error(why);
  }
  // Frees the table on return and on a throw alike. The columns taken from it below are freed by
  // their arrays instead.
  std::unique_ptr<qv_points, void (*)(qv_points *)> points(made, qv_points_free);
  const long long n = qv_points_nrows(made);
  py::dict out;
  for (int c = 0; c < qv_points_ncolumns(); c++) {
    void *values = qv_points_take(made, c);
    // Null is a column that was not made; its name is left out of the dict.
    if (values == nullptr) continue;
    const char *name = qv_points_column_name(c);
    switch (qv_points_column_type(c)) {
      case QV_POINTS_REAL: out[name] = owned_array<double>(values, n); break;
      case QV_POINTS_INT: out[name] = owned_array<long long>(values, n); break;
      case QV_POINTS_BOOL: out[name] = owned_array<bool>(values, n); break;
      // Text columns: the codes keep the library's buffer, but the texts are copied into Python
      // strings, since the table that holds them is freed on return.
      default: {
        py::list texts;
        for (long k = 0; k < qv_points_ntexts(made, c); k++)
          texts.append(py::str(qv_points_text(made, c, k)));
        out[name] = py::make_tuple(owned_array<int>(values, n), texts);
      }
    }
  }
  py::list notes;
  for (int i = 0; i < qv_points_nnotes(made); i++) notes.append(qv_points_note(made, i));
  return py::make_tuple(out, notes);
}

// sf_u, sf_v and sf of every row and channel of a table, each (nrows, nwave).
py::tuple spatial_frequency(const Hdu &h) {
  const qv_hdu *hdu = h.get();
  const py::ssize_t nrows = qv_hdu_nrows(hdu), nwave = qv_hdu_nwave(h.m->file, hdu);
  // Three arrays of the caller-visible shape that the library fills in place: 10 rows of 4
  // channels are 40 doubles in each.
  py::array_t<double> u({nrows, nwave}), v({nrows, nwave}), r({nrows, nwave});
  int status = 0;
  qv_error_clear();
  // Runs with the interpreter lock held, so no other Python thread can close the file meanwhile
  // and no Held is needed.
  if (qv_hdu_spatial_frequency(h.m->file, hdu, u.mutable_data(), v.mutable_data(),
                               r.mutable_data(), &status) != 0) {
    const qv_error *e = qv_last_error();
    throw py::value_error(e != nullptr ? e->message : "no spatial frequencies");
  }
  return py::make_tuple(u, v, r);
}

} // namespace

void register_export(py::module_ &mod) {
  mod.def("spatial_frequency", &spatial_frequency, py::arg("hdu"));
  mod.def("points_columns", &column_table);
  mod.def("points", &points_of, py::arg("files"), py::arg("names"), py::arg("options"),
          py::arg("quantities"), py::arg("columns"));
}

} // namespace oidata_py
