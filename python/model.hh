// The handles that every source of the oidata._model extension shares: the
// model, the File and Hdu that Python holds, numpy views' base, and the way
// a failure becomes an exception. Each further source of the extension
// defines one register_...(py::module_ &) function, declared at the end of
// this header and called from the module's init in model.cc.
#ifndef QUORVEL_PYTHON_MODEL_HH
#define QUORVEL_PYTHON_MODEL_HH

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fitsio.h>

#include <memory>
#include <string>

#include "oimodel.h"

namespace py = pybind11;

namespace oidata_py {


struct Model {
  qv_file *file = nullptr;
  long views = 0;
  bool closed = false;

  explicit Model(qv_file *f) : file(f) {}
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;
  ~Model() {
    if (file) qv_file_free(file);
  }
  void release_if_unused() {
    if (closed && views == 0 && file) {
      qv_file_free(file);
      file = nullptr;
    }
  }
};

using ModelPtr = std::shared_ptr<Model>;

// Raised for what the model or CFITSIO refuses; the Python layer words it.
// Holds the status and CFITSIO's messages, oldest first.
inline PyObject *model_error = nullptr;

inline std::string cfitsio_messages(int status) {
  char text[FLEN_STATUS], msg[FLEN_ERRMSG];
  fits_get_errstatus(status, text);
  std::string all = "CFITSIO status " + std::to_string(status) + " (" + text + ")";
  while (fits_read_errmsg(msg)) {
    all += "\n  ";
    all += msg;
  }
  return all;
}

[[noreturn]] inline void raise_model_error(int status) {
  std::string text = cfitsio_messages(status);
  py::object args = py::make_tuple(status, text);
  PyErr_SetObject(model_error, args.ptr());
  throw py::error_already_set();
}

inline std::string fs_path(py::handle path) {
  PyObject *bytes = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw py::error_already_set();
  std::string s(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  if (s.find('\0') != std::string::npos)
    throw py::value_error("file name holds a NUL character");
  return s;
}

// ---------------------------------------------------------------- handles

struct File {
  ModelPtr m;

  explicit File(ModelPtr model) : m(std::move(model)) {}
  // One File per model: the one that Python holds closes it.
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  qv_file *get() const {
    if (!m || m->closed) throw py::value_error("I/O operation on a closed OIFITS file");
    return m->file;
  }
  void close() {
    if (!m || m->closed) return;
    m->closed = true;
    m->release_if_unused();
  }
  ~File() { close(); }
};

struct Hdu {
  ModelPtr m;
  qv_hdu *hdu;

  qv_hdu *get() const {
    if (!m || m->closed) throw py::value_error("I/O operation on a closed OIFITS file");
    return hdu;
  }
  qv_column *column(int i) const {
    qv_column *c = qv_hdu_column(get(), i);
    if (!c) throw py::index_error("no column " + std::to_string(i));
    return c;
  }
};

// The view's base: holds the model and counts as a live view.
struct ViewRef {
  ModelPtr m;
};

inline py::capsule view_base(const ModelPtr &m) {
  auto *ref = new ViewRef{m};
  m->views++;
  return py::capsule(ref, [](void *p) {
    auto *r = static_cast<ViewRef *>(p);
    r->m->views--;
    r->m->release_if_unused();
    delete r;
  });
}

// The registrations of the extension's further sources.
void register_build(py::module_ &mod);

} // namespace oidata_py

#endif
