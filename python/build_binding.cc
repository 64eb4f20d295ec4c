// Making files from arrays: new tables whose standard columns are checked
// against the description of the nine tables (type, cells per row, unit),
// extra columns kept as the caller's dtype says, and files to and from bytes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model.hh"
#include "oiconvert.h"
#include "oimodel.h"
#include "oiprimary.hh"
#include "oischema.hh"
#include "oisummary.h"

namespace schema = quorvel::schema;

namespace oidata_py {
namespace {

// Builds tables in an open file from numpy arrays, and carries whole files to and from bytes.
// add_table works in two stages: it gathers the columns as Given records and checks names, types,
// presence and shapes against the schema, then it adds the table, sets its keywords and fills its
// columns. A failure in the second stage takes the table out again. The channel count from
// table_nwave feeds both the shape checks and the column sizes. Refusals made here are ValueError;
// failures reported by the model go through raise_model_error.
[[noreturn]] void refuse(const std::string &why) { throw py::value_error(why); }

std::string kind_label(int kind) { return qv_kind_name(kind); }

// The FITS letter that holds a numpy dtype as it is (for extra columns).
char letter_of(const py::dtype &dt) {
  switch (dt.kind()) {
  case 'b': return 'L';
  case 'u':
    if (dt.itemsize() == 1) return 'B';
    break;
  case 'i':
    if (dt.itemsize() == 2) return 'I';
    if (dt.itemsize() == 4) return 'J';
    if (dt.itemsize() == 8) return 'K';
    break;
  case 'f':
    if (dt.itemsize() == 4) return 'E';
    if (dt.itemsize() == 8) return 'D';
    break;
  case 'c':
    if (dt.itemsize() == 8) return 'C';
    if (dt.itemsize() == 16) return 'M';
    break;
  case 'S':
  case 'U': return 'A';
  }
  // Zero means no letter fits, for instance for int8, uint16 or float16; add_table refuses such an
  // extra column.
  return 0;
}

// Whether values of numpy kind `k` may go into a column of FITS type `type`
// without losing what they say: integers into integers or reals, reals
// into reals, booleans into logicals, text into strings.
bool fits_into(char k, char type) {
  // The kind decides, not the width: float64 values for an 'E' column pass here and become float32
  // in fill.
  switch (type) {
  case 'L': return k == 'b';
  case 'B':
  case 'I':
  case 'J':
  case 'K': return k == 'i' || k == 'u' || k == 'b';
  case 'E':
  case 'D': return k == 'i' || k == 'u' || k == 'f';
  case 'C':
  case 'M': return k == 'i' || k == 'u' || k == 'f' || k == 'c';
  case 'A': return k == 'S' || k == 'U';
  }
  return false;
}

// The '=' asks for the machine's byte order, which the model's buffers use, so an array in the
// other order is swapped by the conversion in fill. Strings have no entry: fill handles 'A' before
// it comes here.
const char *numpy_type(char type) {
  switch (type) {
  case 'L': return "?";
  case 'B': return "u1";
  case 'I': return "=i2";
  case 'J': return "=i4";
  case 'K': return "=i8";
  case 'E': return "=f4";
  case 'D': return "=f8";
  case 'C': return "=c8";
  case 'M': return "=c16";
  }
  return nullptr;
}

struct Given {
  std::string name;
  py::array values;
  // Null for an extra column, and also for a standard name that the table's revision does not
  // define.
  const schema::Column *standard;
};

// Cells per row a standard column holds in a table of `nwave` channels; for
// strings the width (the standard's, or the longest value if wider).
long standard_repeat(const schema::Column &c, long nwave) {
  switch (c.repeat) {
  case schema::Repeat::One: return 1;
  // A fixed column without a count in the schema gets 16 cells.
  case schema::Repeat::Fixed: return c.count > 0 ? c.count : 16;
  case schema::Repeat::NWave: return nwave;
  // A square per row: 3 channels give 9 cells.
  case schema::Repeat::NWave2: return nwave * nwave;
  }
  return 1;
}

long longest_string(const py::array &a) {
  long width = 0;
  py::object flat = a.attr("ravel")();
  for (py::handle v : flat) {
    py::object s = py::reinterpret_borrow<py::object>(v);
    // The width is in bytes, not characters: text is measured as UTF-8, so an accented letter may
    // count as two. This matches what fill writes.
    if (py::isinstance<py::bytes>(s)) width = std::max<long>(width, py::len(s));
    else width = std::max<long>(width, py::len(py::str(s).attr("encode")("utf-8")));
  }
  return width;
}

// Cells per row of an array whose first axis is the rows.
long row_cells(const py::array &a) {
  // The product of the axes after the first: shape (5,) gives 1, shape (5, 3, 3) gives 9.
  long n = 1;
  for (py::ssize_t i = 1; i < a.ndim(); i++) n *= static_cast<long>(a.shape(i));
  return n;
}

void check_shape(const Given &g, long long nrows, long repeat, long nwave, int kind) {
  const py::array &a = g.values;
  // The row count comes from the first column given, so this makes the others agree with it. A
  // scalar has no row axis and is refused even when nrows is 0.
  if (a.ndim() == 0 || static_cast<long long>(a.shape(0)) != nrows)
    refuse(kind_label(kind) + " column " + g.name + ": " +
           std::to_string(a.ndim() ? a.shape(0) : 0) + " rows where the other columns have " +
           std::to_string(nrows));
  // Strings and extra columns have no cell count to meet: the column is made as wide as they need.
  if (!g.standard || g.standard->type == 'A') return;
  // The count alone is not enough. With 3 channels a square column must be (rows, 3, 3); (rows, 9)
  // holds as many values but is refused. A column of one cell per row may be (rows,) or (rows, 1),
  // so with a single channel a per-channel column may be flat.
  bool ok = row_cells(a) == repeat;
  if (g.standard->repeat == schema::Repeat::NWave2)
    ok = ok && (a.ndim() == 3 && a.shape(1) == nwave && a.shape(2) == nwave);
  else if (repeat != 1)
    ok = ok && a.ndim() == 2;
  if (!ok) {
    std::string want = g.standard->repeat == schema::Repeat::NWave ||
                               g.standard->repeat == schema::Repeat::NWave2
                           ? std::to_string(repeat) + " (NWAVE " + std::to_string(nwave) + ")"
                           : std::to_string(repeat);
    refuse(kind_label(kind) + " column " + g.name + ": " + std::to_string(row_cells(a)) +
           " values per row where the standard has " + want);
  }
}

// Copies the caller's values into a column of the model, converted to its type.
void fill(qv_column *col, const Given &g, long long nrows) {
  char type = qv_column_type(col);
  if (type == 'A') {
    py::object flat = g.values.attr("ravel")();
    long long row = 0;
    for (py::handle v : flat) {
      py::object o = py::reinterpret_borrow<py::object>(v);
      // Bytes go in as they are, text as UTF-8.
      std::string s = py::isinstance<py::bytes>(o) ? o.cast<std::string>()
                                                   : py::str(o).cast<std::string>();
      // The model takes a C string, which would end at the NUL and lose the rest.
      if (s.find('\0') != std::string::npos)
        refuse("column " + g.name + ": a string holds a NUL character");
      int status = 0;
      qv_column_set_string(col, row++, s.c_str(), &status);
      if (status) raise_model_error(status);
    }
    return;
  }
  // Two steps: astype converts the values but may keep a Fortran layout, and ensure then makes
  // them contiguous with the rows first, the order in which the copy below lays them into the
  // column.
  py::array typed = py::array::ensure(g.values.attr("astype")(py::dtype(numpy_type(type))),
                                      py::array::c_style | py::array::forcecast);
  // The size of the column's buffer: 10 rows of 3 doubles are 240 bytes. The array must match it
  // exactly, or the copy would run past one of the two.
  size_t bytes = static_cast<size_t>(nrows) * qv_column_row_elems(col) * qv_column_elem_size(col);
  if (static_cast<size_t>(typed.nbytes()) != bytes)
    refuse("column " + g.name + ": " + std::to_string(typed.nbytes()) + " bytes for " +
           std::to_string(bytes));
  if (bytes) std::memcpy(qv_column_data(col), typed.data(), bytes);
}

// The channel count of a new table: its OI_WAVELENGTH's (by INSNAME) where
// the file has it, else what its per-channel standard columns hold.
long table_nwave(const qv_file *file, const schema::Table &t, const std::vector<Given> &given,
                 const py::dict &header) {
  // A data table refers to its channels by INSNAME, and the rows of the OI_WAVELENGTH found are
  // the channels. A new OI_WAVELENGTH is left out, since its INSNAME is its own name and not a
  // reference.
  if (header.contains("INSNAME") && t.kind != QV_OI_WAVELENGTH) {
    std::string ins = py::str(header["INSNAME"]).cast<std::string>();
    if (const qv_hdu *w = qv_file_find(file, QV_OI_WAVELENGTH, ins.c_str()))
      return static_cast<long>(qv_hdu_nrows(w));
  }
  // The first per-channel column decides: shape (10, 4) means 4 channels, a flat array 1. Later
  // columns that disagree are refused by check_shape.
  for (const Given &g : given)
    if (g.standard && g.standard->repeat == schema::Repeat::NWave)
      return g.values.ndim() >= 2 ? static_cast<long>(g.values.shape(1)) : 1;
  return 0;
}

void set_keyword(qv_header *h, const schema::Table &t, const std::string &key, py::handle value,
                 int kind) {
  // Null for a keyword the standard does not list; it then takes its type from the value.
  const schema::Keyword *k = schema::keyword(t, key.c_str());
  int status = 0;
  bool isBool = py::isinstance<py::bool_>(value);
  // Python's bool is a subclass of int, so it has to be ruled out first or True would pass as an
  // integer.
  bool isInt = !isBool && py::isinstance<py::int_>(value);
  bool isFloat = py::isinstance<py::float_>(value);
  bool isStr = py::isinstance<py::str>(value);
  char want = k ? k->type : (isBool ? 'L' : isInt ? 'I' : isFloat ? 'D' : isStr ? 'A' : 0);
  // An integer is accepted where a real is wanted, but not a real where an integer is. A value of
  // some other type leaves `want` at 0 for an unlisted keyword, and nothing matches.
  bool ok = (want == 'L' && isBool) || (want == 'I' && isInt) ||
            (want == 'D' && (isInt || isFloat)) || (want == 'A' && isStr);
  if (!ok)
    refuse(kind_label(kind) + " keyword " + key + ": " +
           py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
           (k ? std::string(" where the standard has ") +
                    (want == 'L' ? "a logical" : want == 'I' ? "an integer"
                                                 : want == 'D' ? "a real" : "a string")
              : std::string(" is not a keyword value")));
  if (want == 'L') qv_header_set_logical(h, key.c_str(), value.cast<bool>(), nullptr, &status);
  else if (want == 'I') qv_header_set_long(h, key.c_str(), value.cast<long long>(), nullptr, &status);
  else if (want == 'D') qv_header_set_double(h, key.c_str(), value.cast<double>(), nullptr, &status);
  else {
    std::string s = value.cast<std::string>();
    // Where the schema lists the permitted strings (the list ends with a null pointer), the text
    // must equal one of them, case included.
    if (k && k->values) {
      bool known = false;
      for (const char *const *v = k->values; *v; v++) known = known || s == *v;
      if (!known) {
        std::string list;
        for (const char *const *v = k->values; *v; v++) list += (list.empty() ? "" : ", ") + std::string(*v);
        refuse(kind_label(kind) + " keyword " + key + ": '" + s + "' is none of " + list);
      }
    }
    qv_header_set_string(h, key.c_str(), s.c_str(), nullptr, &status);
  }
  if (status) raise_model_error(status);
}

py::object add_table(File &f, int kind, int revision, py::list columns, py::dict header) {
  qv_file *file = f.edit();
  if (f.m->views)
    refuse("the file has live numpy views of its columns: release them (or copy) before "
           "adding tables");
  const schema::Table *t = schema::table(kind);
  if (!t) refuse("no OIFITS table of kind " + std::to_string(kind));
  // Revision 0 means the file's own: 2 for a file of revision 2, otherwise 1.
  if (revision == 0) revision = qv_file_revision(file) == 2 ? 2 : 1;
  // The schema marks what is defined and what is required with one bit per revision; this bit
  // picks the right one in the tests below.
  unsigned bit = revision == 2 ? schema::Rev2 : schema::Rev1;
  if (!(t->defined & bit))
    refuse(kind_label(kind) + " is not a table of revision " + std::to_string(revision));

  std::vector<Given> given;
  for (py::handle item : columns) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    std::string name = pair[0].cast<std::string>();
    // Through unsigned char, because toupper is undefined for negative values, which a byte
    // outside ASCII can be.
    for (char &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const schema::Column *sc = schema::column(*t, name.c_str());
    // Defined in the other revision but not in this one: treated as an extra column, with no type
    // or shape to meet.
    if (sc && !(sc->defined & bit)) sc = nullptr;
    py::array a = py::array::ensure(pair[1]);
    if (!a) refuse(kind_label(kind) + " column " + name + ": not an array");
    char k = a.dtype().kind();
    if (k == 'O') refuse(kind_label(kind) + " column " + name + ": values of mixed types");
    if (sc && !fits_into(k, sc->type))
      refuse(kind_label(kind) + " column " + name + ": " +
             py::str(a.dtype()).cast<std::string>() + " values where the standard has FITS type " +
             std::string(1, sc->type));
    if (!sc && !letter_of(a.dtype()))
      refuse(kind_label(kind) + " column " + name + ": no FITS type holds " +
             py::str(a.dtype()).cast<std::string>());
    // Compared after the change to upper case, so "flag" and "FLAG" are the same column given
    // twice.
    for (const Given &g : given)
      if (g.name == name) refuse(kind_label(kind) + " column " + name + " given twice");
    given.push_back({name, a, sc});
  }
  // Looks for the columns this revision requires, before the file gets a new table. A missing
  // TARGET_ID passes here because the step near the end can fill it from the file's single target.
  for (int i = 0; i < t->ncols; i++) {
    const schema::Column &c = t->cols[i];
    if (!(c.required & bit)) continue;
    bool found = false;
    for (const Given &g : given) found = found || g.standard == &c;
    // Flags have a value every reader expects when none is given: unflagged.
    if (!found && strcmp(c.name, "FLAG") != 0 && strcmp(c.name, "TIME") != 0 &&
        strcmp(c.name, "TARGET_ID") != 0)
      refuse(kind_label(kind) + ": mandatory column " + c.name + " not given");
  }

  // With no columns the table has no rows. A scalar in first place also gives 0 here, and
  // check_shape then refuses it.
  long long nrows = given.empty() ? 0 : static_cast<long long>(given[0].values.ndim() ? given[0].values.shape(0) : 0);
  long nwave = table_nwave(file, *t, given, header);
  for (const Given &g : given) {
    long repeat = g.standard ? standard_repeat(*g.standard, nwave) : row_cells(g.values);
    check_shape(g, nrows, repeat, nwave, kind);
  }

  int status = 0;
  qv_hdu *hdu = qv_file_add_table(file, kind, revision, nrows, nwave, -1, &status);
  if (!hdu) raise_model_error(status);
  // From here on the file has the new table, so a failure must take it out. The index is looked up
  // at that moment, and the removal has a status of its own, apart from the one that may already
  // hold the error.
  auto undo = [&]() {
    int s = 0;
    qv_file_remove_hdu(file, qv_file_hdu_index(file, hdu), &s);
  };
  try {
    qv_header *h = qv_hdu_header(hdu);
    for (auto item : header)
      set_keyword(h, *t, py::str(item.first).cast<std::string>(), item.second, kind);
    // DATE-OBS has no blank form: the data's first night where it is wanted.
    const schema::Keyword *dateObs = schema::keyword(*t, "DATE-OBS");
    // Filled in where this revision requires it and the caller gave none. A table without rows or
    // without MJD has no date to offer and is refused.
    if (dateObs && (dateObs->required & bit) && !header.contains("DATE-OBS")) {
      std::string date;
      for (const Given &g : given)
        if (g.name == "MJD" && nrows > 0) {
          py::array_t<double> mjd = py::array_t<double>::ensure(g.values);
          double lo = INFINITY;
          // The earliest MJD wins; a NaN compares false and is passed over. A lowest value of
          // 51544.3 gives 2000-01-01, the first ten characters being the date without its time.
          for (py::ssize_t i = 0; i < mjd.size(); i++) lo = std::min(lo, mjd.data()[i]);
          date = quorvel::primary::iso_date(lo).substr(0, 10);
        }
      if (date.empty()) refuse(kind_label(kind) + ": DATE-OBS not given and no MJD to take it from");
      qv_header_set_string(h, "DATE-OBS", date.c_str(), nullptr, &status);
    }
    for (const Given &g : given) {
      qv_column *col = qv_hdu_find_column(hdu, g.name.c_str());
      if (col && g.standard && g.standard->type == 'A' &&
          longest_string(g.values) > qv_column_repeat(col)) {
        // Wider than the standard's width: the text is kept whole.
        qv_hdu_remove_column(hdu, g.name.c_str(), &status);
        col = nullptr;
      }
      // No such column in the new table: an extra one, a standard one the table was not made with,
      // or the string column just removed for its width.
      if (!col) {
        char type = g.standard ? g.standard->type : letter_of(g.values.dtype());
        long repeat = g.standard ? standard_repeat(*g.standard, nwave) : row_cells(g.values);
        std::vector<long> dims;
        if (type == 'A') {
          // The widest of the standard's width, the longest value and 1: a standard width of 16
          // with a text of 20 bytes gives 20, and a column of empty strings still gets one
          // character.
          repeat = std::max(repeat, std::max(1L, longest_string(g.values)));
        } else if (g.standard && g.standard->repeat == schema::Repeat::NWave2) {
          dims = {nwave, nwave};
        } else if (!g.standard && g.values.ndim() > 2) {
          // FITS lists the fastest axis first and numpy the slowest, so the axes are reversed:
          // shape (10, 4, 3) gives dims {3, 4} with 12 cells per row. A reader of the column
          // reverses them back. Two-dimensional arrays need no dims, as the repeat says it all.
          for (py::ssize_t i = g.values.ndim() - 1; i >= 1; i--) dims.push_back(g.values.shape(i));
        }
        const char *unit = g.standard && g.standard->unitRule == schema::Unit::Fixed ? g.standard->unit : "";
        col = qv_hdu_add_column(hdu, g.name.c_str(), type, repeat, dims.data(),
                                static_cast<int>(dims.size()), unit, -1, &status);
        if (!col) raise_model_error(status);
      }
      fill(col, g, nrows);
    }
    // One target: the data are its.
    if (kind != QV_OI_TARGET && qv_hdu_find_column(hdu, "TARGET_ID")) {
      bool given_id = false;
      for (const Given &g : given) given_id = given_id || g.name == "TARGET_ID";
      const qv_hdu *targets = qv_file_table(file, QV_OI_TARGET, 0);
      // Rows without a target can be assigned when the file has exactly one; with none or several
      // the choice would be a guess, so the table is refused. A table without rows needs no
      // target.
      if (!given_id && nrows > 0) {
        if (!targets || qv_hdu_nrows(targets) != 1)
          refuse(kind_label(kind) + ": TARGET_ID not given and the file has " +
                 std::to_string(targets ? qv_hdu_nrows(targets) : 0) + " targets");
        qv_column *src = qv_hdu_find_column(targets, "TARGET_ID");
        // The returned array belongs to the caller, hence the free below.
        long long *ids = qv_column_to_long(src, &status);
        if (!ids) raise_model_error(status);
        qv_column *dst = qv_hdu_find_column(hdu, "TARGET_ID");
        auto *out = static_cast<short *>(qv_column_data(dst));
        // The buffer is written as 16-bit integers, so the loop runs on condition that the column
        // has that type.
        for (long long r = 0; r < nrows && qv_column_type(dst) == 'I'; r++)
          out[r] = static_cast<short>(ids[0]);
        std::free(ids);
      }
    }
  } catch (...) {
    // Catches Python's errors as well as the refusals above, so the file does not keep a
    // half-filled table.
    undo();
    throw;
  }
  // The handle shares the Model, which keeps the file's owner alive along with it.
  return py::cast(Hdu{f.m, hdu});
}

py::bytes to_bytes(const File &f) {
  qv_file *file = f.get();
  void *bytes = nullptr;
  size_t size = 0;
  int status = 0;
  {
    // Keeps the file while other threads may run; it is let go after the lock is taken back.
    Held held(f.m);
    py::gil_scoped_release unlocked;
    qv_error_clear();
    qv_file_write_memory(file, &bytes, &size, &status);
  }
  if (status) raise_model_error(status);
  // This copies, so the library's buffer can be freed right after.
  py::bytes out(static_cast<const char *>(bytes), size);
  std::free(bytes);
  return out;
}

std::unique_ptr<File> from_bytes(py::bytes data) {
  // A view into the bytes object without a copy. `data` holds a reference to it until the function
  // returns, and bytes do not change, so reading without the lock is sound.
  std::string_view view = data;
  int status = 0;
  qv_file *file = nullptr;
  {
    py::gil_scoped_release unlocked;
    qv_error_clear();
    file = qv_file_read_memory(view.data(), view.size(), &status);
  }
  // A null file with no status still needs an error code to raise.
  if (!file) raise_model_error(status ? status : FILE_NOT_OPENED);
  return std::make_unique<File>(std::make_shared<Model>(file));
}

void complete_primary(File &f) {
  int status = 0;
  if (qv_file_revision(f.edit()) != 2) refuse("the primary header of revision 1 needs nothing");
  qv_file_complete_primary(f.get(), &status);
  if (status) raise_model_error(status);
}

std::string describe(const File &f, bool json) {
  char *text = qv_file_describe(f.get(), json ? QV_DESCRIBE_JSON : QV_DESCRIBE_TEXT, nullptr, nullptr);
  // A null result becomes an empty string, and freeing null does nothing.
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

} // namespace

void register_build(py::module_ &mod) {
  mod.def("describe", &describe, py::arg("file"), py::arg("json"));
  mod.def("add_table", &add_table, py::arg("file"), py::arg("kind"), py::arg("revision"),
          py::arg("columns"), py::arg("header"));
  mod.def("to_bytes", &to_bytes, py::arg("file"));
  mod.def("from_bytes", &from_bytes, py::arg("data"));
  mod.def("complete_primary", &complete_primary, py::arg("file"));
}

} // namespace oidata_py
