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

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oimodel.h"
#include "oiselect.h"
#include "qverror.h"

namespace py = pybind11;

namespace oidata_py {


// Threads: calls that read a model with the GIL released (write, filter,
// merge, to_bytes) count themselves in `readers`; an edit waits, the GIL
// released, until none is left, since a card list that grows under a
// writer is freed memory to it.
struct Model {
  qv_file *file = nullptr;
  long views = 0;
  bool closed = false;
  long readers = 0;  // under `lock`
  std::mutex lock;
  std::condition_variable idle;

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

// Taken with the GIL held, before a call that releases it reads the model.
class Reading {
 public:
  explicit Reading(ModelPtr m) : m_(std::move(m)) {
    std::lock_guard<std::mutex> l(m_->lock);
    m_->readers++;
  }
  Reading(const Reading &) = delete;
  Reading &operator=(const Reading &) = delete;
  Reading(Reading &&) = default;
  ~Reading() {
    if (!m_) return;
    std::lock_guard<std::mutex> l(m_->lock);
    if (--m_->readers == 0) m_->idle.notify_all();
  }

 private:
  ModelPtr m_;
};

// Returns, the GIL held, once no other thread reads the model; no reader
// starts until the caller gives the GIL up again.
inline void wait_for_readers(Model &m) {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(m.lock);
      if (m.readers == 0) return;
    }
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> l(m.lock);
    m.idle.wait(l, [&] { return m.readers == 0; });
  }
}

// Raised for what the model refuses; the Python layer words it. Holds the
// status and the calling thread's last error (qverror.h): its message as
// the arguments, its kind and errno as attributes.
inline PyObject *model_error = nullptr;

[[noreturn]] inline void raise_model_error(int status) {
  const qv_error *e = qv_last_error();
  std::string text;
  if (e != nullptr) {
    text = e->message;
  } else {
    char status_text[FLEN_STATUS];
    fits_get_errstatus(status, status_text);
    text = std::string("CFITSIO status ") + std::to_string(status) + " (" + status_text + ")";
  }
  // An OSError keeps two arguments; the kind and errno go as attributes.
  py::object error = py::reinterpret_borrow<py::object>(model_error)(status, text);
  error.attr("kind") = e ? e->kind : 0;
  error.attr("sys_errno") = e ? e->sys_errno : 0;
  PyErr_SetObject(model_error, error.ptr());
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
  // For an edit: once no other thread reads the file.
  qv_file *edit() const {
    get();
    wait_for_readers(*m);
    return get();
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
  // For an edit: once no other thread reads the file.
  qv_hdu *edit() const {
    get();
    wait_for_readers(*m);
    return get();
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

// The models a call reads once it has given up the GIL: each stays (as a
// view holds it), closed or not meanwhile, and unedited (a reader) until the
// call is done. Made and destroyed with the GIL held.
class Held {
 public:
  Held() = default;
  explicit Held(const ModelPtr &m) { add(m); }
  void add(const ModelPtr &m) {
    pins_.push_back(view_base(m));
    readers_.emplace_back(m);
  }

 private:
  std::vector<py::capsule> pins_;
  std::vector<Reading> readers_;
};

// The selection of (option name, text) pairs, parsed and checked by the
// library; ValueError with its line for what it refuses.
using Options = std::vector<std::pair<std::string, std::string>>;
using SelectionPtr = std::unique_ptr<qv_selection, void (*)(qv_selection *)>;
SelectionPtr selection_of(const Options &options);

// The registrations of the extension's further sources.
void register_build(py::module_ &mod);
void register_select(py::module_ &mod);
void register_export(py::module_ &mod);
void register_bin(py::module_ &mod);
void register_analysis(py::module_ &mod);

} // namespace oidata_py

#endif
