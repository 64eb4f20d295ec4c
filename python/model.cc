// oidata._model: the complete file model (oimodel.h) for the Python 3
// package. A thin layer: handles on the model, its HDUs and columns, and
// numpy views of the column buffers. What a user sees is written in Python
// (package/oidata/_file.py) over it.
//
// Lifetime: a Model owns the qv_file. Each view holds the Model through its
// base capsule, so closing the file while views exist frees nothing under
// them: the qv_file goes when the file is closed and the last view is gone.
// Handles on HDUs check that the file is open on every call.
//
// Editing a table's rows or columns may move its buffers (oimodel.h), and
// removing an HDU frees its handle: whoever adds editing here must first
// refuse it (or copy the model) while Model::views is non-zero, and make
// the HDU handles of a removed HDU refuse as a closed file's do.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fitsio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "oicheck.h"
#include "qverror.h"
#include "qvpublish.h"
#include "oiconvert.h"
#include "oifile.h"
#include "oifilter.h"
#include "oimerge.h"
#include "oimodel.h"
#include "oisummary.h"
#include "model.hh"

namespace py = pybind11;
using namespace oidata_py;

namespace {

py::dtype element_dtype(char type, long repeat) {
  switch (type) {
  case 'L': return py::dtype("?");
  case 'X':
  case 'B': return py::dtype("u1");
  case 'I': return py::dtype("=i2");
  case 'J': return py::dtype("=i4");
  case 'K': return py::dtype("=i8");
  case 'E': return py::dtype("=f4");
  case 'D': return py::dtype("=f8");
  case 'C': return py::dtype("=c8");
  case 'M': return py::dtype("=c16");
  case 'A': return py::dtype("S" + std::to_string(repeat));
  }
  throw py::value_error(std::string("unknown column type '") + type + "'");
}

std::vector<long> column_dims(const qv_column *c) {
  int n = qv_column_dims(c, nullptr, 0);
  std::vector<long> dims(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) qv_column_dims(c, dims.data(), n);
  return dims;
}

// The cell shape, numpy's order (TDIM's axes reversed), for elements of the
// column's own dtype; for 'A' the first TDIM axis is the string width.
// Returns false when TDIM does not describe the cell, which is then flat.
bool cell_shape(const qv_column *c, std::vector<py::ssize_t> *shape, long *width) {
  char type = qv_column_type(c);
  long repeat = qv_column_repeat(c), elems = qv_column_row_elems(c);
  std::vector<long> dims = column_dims(c);
  shape->clear();
  *width = type == 'A' ? repeat : 1;
  if (type == 'A') {
    if (dims.size() >= 2 && dims[0] > 0) {
      // Axes whose product overflows describe no cell: a hostile TDIM.
      long n = 1;
      bool over = false;
      for (size_t k = 1; k < dims.size(); k++) over |= __builtin_mul_overflow(n, dims[k], &n);
      if (!over && !__builtin_mul_overflow(n, dims[0], &n) && n == repeat) {
        *width = dims[0];
        for (size_t k = dims.size(); k-- > 1;) shape->push_back(dims[k]);
        return true;
      }
    }
    return dims.empty();
  }
  if (type != 'X' && !dims.empty()) {
    long n = 1;
    bool over = false;
    for (long d : dims) over |= __builtin_mul_overflow(n, d, &n);
    if (!over && n == elems) {
      for (size_t k = dims.size(); k-- > 0;) shape->push_back(dims[k]);
      return true;
    }
  }
  if (elems != 1 || type == 'X') shape->push_back(elems);
  return dims.empty();
}

// The column's values as stored, without a copy. Strings as fixed-width
// bytes, bits as their packed bytes.
py::array stored_view(const Hdu &h, int i) {
  qv_column *c = h.column(i);
  long long nrows = qv_hdu_nrows(h.hdu);
  char type = qv_column_type(c);
  std::vector<py::ssize_t> cell;
  long width;
  cell_shape(c, &cell, &width);
  py::dtype dt = type == 'A' ? py::dtype("S" + std::to_string(width > 0 ? width : 1))
                             : element_dtype(type, 0);
  size_t elem = type == 'A' ? static_cast<size_t>(width) : qv_column_elem_size(c);
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows)};
  shape.insert(shape.end(), cell.begin(), cell.end());
  if (type == 'A' && width == 0) {
    // An empty string field: no bytes per row to view.
    dt = py::dtype("u1");
    elem = 1;
    shape.push_back(0);
  }
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t step = static_cast<py::ssize_t>(elem);
  for (size_t k = shape.size(); k-- > 0;) {
    strides[k] = step;
    step *= shape[k];
  }
  static unsigned char empty[16];
  void *data = qv_column_data(c);
  if (!data) data = empty;  // no rows (or no cells): nothing is read through it
  return py::array(dt, shape, strides, data, view_base(h.m));
}

// A string column as numpy str (a copy): each cell up to its first NUL,
// trailing blanks removed, bytes taken as code points.
py::array string_copy(const Hdu &h, int i) {
  qv_column *c = h.column(i);
  if (qv_column_type(c) != 'A') throw py::type_error("not a string column");
  long long nrows = qv_hdu_nrows(h.hdu);
  std::vector<py::ssize_t> cell;
  long width;
  cell_shape(c, &cell, &width);
  long nout = width > 0 ? width : 1;
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows)};
  shape.insert(shape.end(), cell.begin(), cell.end());
  py::array out(py::dtype("=U" + std::to_string(nout)), shape);
  auto *dst = static_cast<uint32_t *>(out.mutable_data());
  const auto *src = static_cast<const unsigned char *>(qv_column_data_const(c));
  size_t ncells = static_cast<size_t>(out.size());
  std::memset(dst, 0, ncells * static_cast<size_t>(nout) * sizeof(uint32_t));
  for (size_t k = 0; k < ncells && width > 0; k++) {
    const unsigned char *s = src + k * static_cast<size_t>(width);
    long n = 0;
    while (n < width && s[n] != 0) n++;
    while (n > 0 && s[n - 1] == ' ') n--;
    uint32_t *d = dst + k * static_cast<size_t>(nout);
    for (long j = 0; j < n; j++) d[j] = s[j];
  }
  return out;
}

void set_strings(const Hdu &h, int i, const std::vector<std::string> &values) {
  qv_column *c = h.column(i);
  long long nrows = qv_hdu_nrows(h.hdu);
  if (qv_column_type(c) != 'A') throw py::type_error("not a string column");
  if (static_cast<long long>(values.size()) != nrows)
    throw py::value_error("expected " + std::to_string(nrows) + " strings, got " +
                          std::to_string(values.size()));
  long repeat = qv_column_repeat(c);
  for (const std::string &v : values) {
    if (static_cast<long>(v.size()) > repeat)
      throw py::value_error("string '" + v + "' is longer than the column's " +
                            std::to_string(repeat) + " characters");
    if (v.find('\0') != std::string::npos)
      throw py::value_error("string holds a NUL character");
  }
  // Checked first, so that a refusal leaves the column as it was.
  h.edit();
  int status = 0;
  qv_error_clear();
  for (long long r = 0; r < nrows; r++)
    if (qv_column_set_string(c, r, values[static_cast<size_t>(r)].c_str(), &status))
      raise_model_error(status);
}

py::tuple column_info(const Hdu &h, int i) {
  qv_column *c = h.column(i);
  long long tnull = 0;
  py::object null = py::none();
  if (qv_column_tnull(c, &tnull)) null = py::int_(tnull);
  std::vector<long> dims = column_dims(c);
  return py::make_tuple(qv_column_name(c), std::string(1, qv_column_type(c)),
                        qv_column_repeat(c), py::tuple(py::cast(dims)), qv_column_unit(c),
                        qv_column_scale(c), qv_column_zero(c), null);
}

py::object undefined_mask(const Hdu &h, int i) {
  qv_column *c = h.column(i);
  const unsigned char *mask = qv_column_undefined(c);
  if (!mask) return py::none();
  py::array view = stored_view(h, i);
  py::array out(py::dtype("?"), std::vector<py::ssize_t>(view.shape(), view.shape() + view.ndim()));
  std::memcpy(out.mutable_data(), mask, static_cast<size_t>(out.size()));
  return std::move(out);
}

// ---------------------------------------------------------------- headers

py::list header_cards(const Hdu &h) {
  const qv_header *hd = qv_hdu_header_const(h.get());
  py::list cards;
  int n = qv_header_ncards(hd);
  for (int k = 0; k < n; k++) {
    const char *card = qv_header_card(hd, k);
    cards.append(py::reinterpret_steal<py::object>(
        PyUnicode_DecodeLatin1(card, static_cast<Py_ssize_t>(std::strlen(card)), nullptr)));
  }
  return cards;
}

py::str latin1(const char *text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(std::strlen(text)), nullptr));
}

// The cards as the C grammar reads them: (keyword, value, comment) for each,
// a long string's CONTINUE cards joined into its first.
py::list header_parsed(const Hdu &h) {
  const qv_header *hd = qv_hdu_header_const(h.get());
  py::list out;
  int n = qv_header_ncards(hd);
  for (int k = 0; k < n;) {
    qv_card c;
    int status = 0;
    if (qv_header_parse_card(hd, k, &c, &status)) raise_model_error(status);
    std::unique_ptr<qv_card, void (*)(qv_card *)> owned(&c, qv_card_clear);
    py::object value;
    switch (c.kind) {
    case QV_CARD_UNDEFINED: value = py::none(); break;
    case QV_CARD_LOGICAL: value = py::bool_(c.logical != 0); break;
    case QV_CARD_INTEGER:
      value = py::reinterpret_steal<py::object>(PyLong_FromString(c.value, nullptr, 10));
      if (!value) throw py::error_already_set();
      break;
    case QV_CARD_REAL: value = py::float_(c.re); break;
    case QV_CARD_COMPLEX: value = py::reinterpret_steal<py::object>(PyComplex_FromDoubles(c.re, c.im)); break;
    default: value = latin1(c.value); break;
    }
    py::object comment = c.comment ? py::object(latin1(c.comment)) : py::none();
    out.append(py::make_tuple(latin1(c.keyword), value, comment));
    k += c.ncards > 0 ? c.ncards : 1;
  }
  return out;
}

// A name that C would cut at its NUL names something else: refused.
const std::string &no_nul(const std::string &name) {
  if (name.find('\0') != std::string::npos)
    throw py::value_error("'" + name.substr(0, name.find('\0')) + "\\0...' holds a NUL character");
  return name;
}

void header_set(const Hdu &h, const std::string &keyword, py::handle value,
                py::object comment) {
  no_nul(keyword);
  qv_header *hd = qv_hdu_header(h.get());
  std::string c;
  const char *cp = nullptr;
  if (!comment.is_none()) {
    c = comment.cast<std::string>();
    cp = c.c_str();
  }
  // Converted before the wait, so that a refusal waits for nothing.
  bool b = false;
  long long n = 0;
  double d = 0;
  std::string text;
  if (py::isinstance<py::bool_>(value)) b = value.cast<bool>();
  else if (py::isinstance<py::int_>(value)) n = value.cast<long long>();
  else if (py::isinstance<py::float_>(value)) d = value.cast<double>();
  else if (py::isinstance<py::str>(value)) text = value.cast<std::string>();
  else throw py::type_error("a header value is a bool, int, float or str");
  h.edit();
  int status = 0;
  qv_error_clear();
  if (py::isinstance<py::bool_>(value))
    qv_header_set_logical(hd, keyword.c_str(), b ? 1 : 0, cp, &status);
  else if (py::isinstance<py::int_>(value))
    qv_header_set_long(hd, keyword.c_str(), n, cp, &status);
  else if (py::isinstance<py::float_>(value))
    qv_header_set_double(hd, keyword.c_str(), d, cp, &status);
  else
    qv_header_set_string(hd, keyword.c_str(), text.c_str(), cp, &status);
  if (status) raise_model_error(status);
}

// ---------------------------------------------------------------- files

std::unique_ptr<File> read_file(py::handle path) {
  std::string p = fs_path(path);
  int status = 0;
  qv_file *f;
  {
    py::gil_scoped_release unlocked;
    qv_error_clear();
    f = qv_file_read_oifits(p.c_str(), &status);
  }
  if (!f) raise_model_error(status ? status : READ_ERROR);
  return std::make_unique<File>(std::make_shared<Model>(f));
}

std::unique_ptr<File> new_file(int revision) {
  if (revision != 1 && revision != 2) throw py::value_error("revision is 1 or 2");
  return std::make_unique<File>(std::make_shared<Model>(qv_file_new(revision)));
}

void write_file(const File &f, py::handle path, bool overwrite) {
  qv_file *file = f.get();
  std::string p = fs_path(path);
  int status = 0;
  {
    // Another thread may close the file while this one writes: it stays
    // until the write is done, as it does for a view.
    Held held(f.m);
    py::gil_scoped_release unlocked;
    qv_error_clear();
    qv_file_write(file, p.c_str(), overwrite ? 1 : 0, &status);
  }
  if (status) raise_model_error(status);
}

// The summary text and what reading the records would warn of, from the
// model itself (no records are made).
py::tuple summary(const File &f) {
  int status = 0;
  char *said = nullptr;
  qv_error_clear();
  char *text = qv_file_summary(f.get(), &said, &status);
  if (!text) raise_model_error(status);
  py::tuple out = py::make_tuple(std::string(text), std::string(said));
  free(text);
  free(said);
  return out;
}

// What the merge and the conversions refuse in the data (BAD_OPTION), as
// ValueError with the whole reason; the model's other failures as Error.
[[noreturn]] void raise_refusal(int status) {
  if (status != BAD_OPTION) raise_model_error(status);
  const qv_error *e = qv_last_error();
  throw py::value_error(e ? e->message : "refused");
}

// A converted copy: the original's views and handles stay valid.
// A repaired copy (qv_fix), or None when there is nothing to repair.
py::object fix_file(const File &f) {
  qv_file *copy = qv_file_copy(f.get());
  int status = 0, nfixed = 0;
  qv_error_clear();
  qv_fix(copy, &nfixed, &status);
  if (status || nfixed == 0) {
    qv_file_free(copy);
    if (status) raise_refusal(status);
    return py::none();
  }
  return py::cast(std::make_unique<File>(std::make_shared<Model>(copy)));
}

std::unique_ptr<File> convert_file(const File &f, int revision, bool zeroTime) {
  if (revision != 1 && revision != 2) throw py::value_error("revision is 1 or 2");
  qv_file *copy = qv_file_copy(f.get());
  int status = 0;
  qv_error_clear();
  qv_file_convert_ex(copy, revision, zeroTime ? QV_CONVERT_ZERO_TIME : 0, &status);
  if (status) {
    qv_file_free(copy);
    raise_refusal(status);
  }
  return std::make_unique<File>(std::make_shared<Model>(copy));
}

// The checker's findings (oicheck.h) as tuples: severity, rule, hdu,
// extname, item, rows (from 1), channel, count, message; the rules of
// `ignore` (names separated by commas) left out, and those below `severity`.
py::list check_file(const File &f, int revision, const std::string &ignore,
                    const std::string &severity) {
  if (revision < 0 || revision > 2) throw py::value_error("revision is 0, 1 or 2");
  int least = qv_check_severity_of(severity.c_str());
  if (least < 0) throw py::value_error("severity is 'error', 'warning' or 'info'");
  qv_finding *found = nullptr;
  size_t n = 0;
  int status = 0;
  qv_error_clear();
  qv_check(f.get(), revision, &found, &n, &status);
  if (status == 0) qv_findings_select(found, &n, ignore.c_str(), least, &status);
  if (status) {
    qv_findings_free(found, n);
    raise_refusal(status);
  }
  py::list out;
  for (size_t i = 0; i < n; i++) {
    const qv_finding &x = found[i];
    py::list rows;
    for (int r = 0; r < x.nrows; r++) rows.append(x.rows[r]);
    out.append(py::make_tuple(qv_check_severity_name(x.severity), x.rule, x.hdu, x.extname,
                              x.item, py::tuple(rows), x.channel, x.count, x.message));
  }
  qv_findings_free(found, n);
  return out;
}

std::unique_ptr<File> merge_files(const std::vector<File *> &files,
                                  const std::vector<std::string> &names, double separation,
                                  bool byName, int revision) {
  std::vector<const qv_file *> models;
  std::vector<const char *> labels;
  for (const File *f : files) models.push_back(f->get());
  for (const std::string &n : names) labels.push_back(n.c_str());
  if (labels.size() != models.size()) throw py::value_error("one name per file");
  qv_merge_options opt;
  qv_merge_options_init(&opt);
  opt.separation = separation;
  opt.match_by_name = byName;
  opt.revision = revision;
  int status = 0;
  qv_file *merged;
  {
    // The inputs stay while the merge reads them, closed or not meanwhile.
    Held held;
    for (const File *f : files) held.add(f->m);
    py::gil_scoped_release unlocked;
    qv_error_clear();
    merged = qv_merge(models.data(), labels.data(), static_cast<int>(models.size()), &opt,
                      &status);
  }
  if (merged == nullptr) raise_refusal(status ? status : BAD_OPTION);
  return std::make_unique<File>(std::make_shared<Model>(merged));
}

// An output being written through the library's publisher (qvpublish.h):
// the Python tools write into its descriptor, then commit or discard it.
struct Output {
  qv_output *out = nullptr;
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() { qv_output_discard(out); }
  qv_output *get() const {
    if (!out) throw py::value_error("the output is already committed or discarded");
    return out;
  }
};

// The names of a publisher's inputs, as the library takes them.
struct InputNames {
  std::vector<std::string> names;
  std::vector<const char *> ptrs;
  explicit InputNames(py::iterable inputs) {
    for (py::handle i : inputs) names.push_back(fs_path(i));
    for (const std::string &n : names) ptrs.push_back(n.c_str());
  }
  InputNames(const InputNames &) = delete; // ptrs point into names
  int count() const { return static_cast<int>(ptrs.size()); }
};

std::unique_ptr<Output> begin_output(py::handle path, bool overwrite, py::iterable inputs) {
  std::string p = fs_path(path);
  const InputNames in(inputs);
  auto o = std::make_unique<Output>();
  int status = 0;
  qv_error_clear();
  o->out = qv_output_begin(p.c_str(), overwrite ? QV_OUTPUT_OVERWRITE : 0, in.ptrs.data(),
                           in.count(), &status);
  if (!o->out) raise_model_error(status);
  return o;
}

void check_output(py::handle path, bool overwrite, py::iterable inputs) {
  std::string p = fs_path(path);
  const InputNames in(inputs);
  int status = 0;
  qv_error_clear();
  if (qv_output_check(p.c_str(), overwrite ? QV_OUTPUT_OVERWRITE : 0, in.ptrs.data(), in.count(),
                      &status))
    raise_model_error(status);
}

void commit_output(Output &o) {
  qv_output *out = o.get();
  o.out = nullptr;
  int status = 0;
  {
    py::gil_scoped_release unlocked;
    qv_error_clear();
    qv_output_commit(out, &status);
  }
  if (status) raise_model_error(status);
}

py::object hdu_or_none(const ModelPtr &m, qv_hdu *hdu) {
  if (!hdu) return py::none();
  return py::cast(Hdu{m, hdu});
}

} // namespace

PYBIND11_MODULE(_model, mod) {
  mod.doc() = "The complete OIFITS file model (internal; use the oidata package).";
  model_error = PyErr_NewException("oidata._model.Error", PyExc_OSError, nullptr);
  mod.attr("Error") = py::handle(model_error);

  mod.def("read", &read_file, py::arg("path"));
  // The kinds of failure of qverror.h, as the Error's third argument.
  for (auto k : {std::make_pair("NOT_FOUND", QV_ERROR_NOT_FOUND),
                 std::make_pair("PERMISSION", QV_ERROR_PERMISSION),
                 std::make_pair("NOT_REGULAR", QV_ERROR_NOT_REGULAR),
                 std::make_pair("NOT_FITS", QV_ERROR_NOT_FITS),
                 std::make_pair("DAMAGED", QV_ERROR_DAMAGED),
                 std::make_pair("NOT_OIFITS", QV_ERROR_NOT_OIFITS),
                 std::make_pair("EXISTS", QV_ERROR_EXISTS),
                 std::make_pair("IS_INPUT", QV_ERROR_IS_INPUT),
                 std::make_pair("WRITE", QV_ERROR_WRITE),
                 std::make_pair("INVALID", QV_ERROR_INVALID)})
    mod.attr((std::string("ERROR_") + k.first).c_str()) = static_cast<int>(k.second);
  mod.def("check_output", &check_output, py::arg("path"), py::arg("overwrite"),
          py::arg("inputs"));
  py::class_<Output>(mod, "Output")
      .def(py::init(&begin_output), py::arg("path"), py::arg("overwrite"), py::arg("inputs"))
      .def("fileno", [](const Output &o) { return qv_output_fd(o.get()); })
      .def("commit", &commit_output)
      .def("discard", [](Output &o) {
        qv_output_discard(o.out);
        o.out = nullptr;
      });
  mod.def("new", &new_file, py::arg("revision"));
  mod.def("merge", &merge_files, py::arg("files"), py::arg("names"), py::arg("separation"),
          py::arg("by_name"), py::arg("revision"));
  mod.def("kind_name", [](int kind) { return std::string(qv_kind_name(kind)); });
  mod.def("kind_of", [](const std::string &name) { return qv_kind_of(name.c_str()); });
  mod.attr("NKINDS") = static_cast<int>(QV_NKINDS);

  py::class_<File>(mod, "File")
      .def("close", &File::close)
      .def_property_readonly("closed", [](const File &f) { return !f.m || f.m->closed; })
      .def_property_readonly("live_views", [](const File &f) { return f.m ? f.m->views : 0; })
      .def("revision", [](const File &f) { return qv_file_revision(f.get()); })
      .def("nhdu", [](const File &f) { return qv_file_nhdu(f.get()); })
      .def("ndata", [](const File &f) { return qv_file_count_data(f.get()); })
      .def("hdu",
           [](const File &f, int i) {
             qv_hdu *h = qv_file_hdu(f.get(), i);
             if (!h) throw py::index_error("no HDU " + std::to_string(i));
             return Hdu{f.m, h};
           })
      .def("notes",
           [](const File &f) {
             std::vector<std::string> notes;
             qv_file *file = f.get();
             for (int k = 0, n = qv_file_nnotes(file); k < n; k++)
               notes.emplace_back(qv_file_note(file, k));
             return notes;
           })
      .def("write", &write_file, py::arg("path"), py::arg("overwrite"))
      .def("summary", &summary)
      .def("convert", &convert_file, py::arg("revision"), py::arg("zero_time"))
      .def("check", &check_file, py::arg("revision"), py::arg("ignore"), py::arg("severity"))
      .def("fix", &fix_file)
      .def("target_row", [](const File &f, int id) { return qv_file_target_row(f.get(), id); });

  py::class_<Hdu>(mod, "Hdu")
      .def("index", [](const Hdu &h) { return qv_file_hdu_index(h.m->file, h.get()); })
      .def("kind", [](const Hdu &h) { return qv_hdu_kind(h.get()); })
      .def("extname", [](const Hdu &h) { return std::string(qv_hdu_extname(h.get())); })
      .def("revision", [](const Hdu &h) { return qv_hdu_revision(h.get()); })
      .def("same", [](const Hdu &h, const Hdu &o) { return h.hdu == o.hdu; })
      .def("cards", &header_cards)
      .def("parsed_cards", &header_parsed)
      .def("is_layout",
           [](const Hdu &h, const std::string &k) {
             return qv_header_is_layout(qv_hdu_header_const(h.get()), no_nul(k).c_str()) != 0;
           })
      .def("set_key", &header_set)
      .def("remove_key",
           [](const Hdu &h, const std::string &k) {
             return qv_header_remove(qv_hdu_header(h.edit()), no_nul(k).c_str());
           })
      .def("raw_data",
           [](const Hdu &h) -> py::object {
             size_t size = 0;
             const void *data = qv_hdu_raw_data(h.get(), &size);
             if (!data) return py::none();
             // Read-only: the model writes these bytes as it read them.
             py::array view(py::dtype("u1"), {static_cast<py::ssize_t>(size)}, {1},
                            const_cast<void *>(data), view_base(h.m));
             view.attr("flags").attr("writeable") = false;
             return std::move(view);
           })
      .def("nrows", [](const Hdu &h) { return qv_hdu_nrows(h.get()); })
      .def("ncols", [](const Hdu &h) { return qv_hdu_ncols(h.get()); })
      .def("nwave", [](const Hdu &h) { return qv_hdu_nwave(h.m->file, h.get()); })
      .def("column_names",
           [](const Hdu &h) {
             std::vector<std::string> names;
             qv_hdu *hdu = h.get();
             for (int k = 0, n = qv_hdu_ncols(hdu); k < n; k++)
               names.emplace_back(qv_column_name(qv_hdu_column(hdu, k)));
             return names;
           })
      .def("find",
           [](const Hdu &h, const std::string &name) {
             qv_hdu *hdu = h.get();
             if (name.find('\0') != std::string::npos) return -1;  // no column's name
             qv_column *c = qv_hdu_find_column(hdu, name.c_str());
             if (!c) return -1;
             for (int k = 0, n = qv_hdu_ncols(hdu); k < n; k++)
               if (qv_hdu_column(hdu, k) == c) return k;
             return -1;
           })
      .def("column_info", &column_info)
      .def("stored", &stored_view)
      .def("strings", &string_copy)
      .def("set_strings", &set_strings)
      .def("undefined", &undefined_mask)
      .def("wavelength",
           [](const Hdu &h) { return hdu_or_none(h.m, qv_hdu_wavelength(h.m->file, h.get())); })
      .def("array",
           [](const Hdu &h) { return hdu_or_none(h.m, qv_hdu_array(h.m->file, h.get())); })
      .def("corr",
           [](const Hdu &h) { return hdu_or_none(h.m, qv_hdu_corr(h.m->file, h.get())); })
      ;

  register_build(mod);
  register_select(mod);
  register_export(mod);
  register_bin(mod);
  register_analysis(mod);
}
