/* The dataset filter for Python: the class Filter over oi_filter_spec.
   Datasets are not wrapped here; they come from (and go back to) the
   dataset module, which shares this module's SWIG type registry. */
%module quorvel

%{
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fitsio.h>
#include "quorvel.h"

#if PY_VERSION_HEX >= 0x03000000
#define QV_BYTES_CHECK PyBytes_Check
#define QV_BYTES_SIZE PyBytes_GET_SIZE
#define QV_BYTES_DATA PyBytes_AS_STRING
#else
#define QV_BYTES_CHECK PyString_Check
#define QV_BYTES_SIZE PyString_GET_SIZE
#define QV_BYTES_DATA PyString_AS_STRING
#endif

static void *qv_xmalloc(size_t bytes) {
  void *p = malloc(bytes);
  if (!p) {
    fprintf(stderr, "quorvel: out of memory (allocating %lu bytes)\n",
            (unsigned long) bytes);
    abort();
  }
  return p;
}

/* The null record that None stands for must never be read: the reading
   functions raise this instead. */
static void qv_null_filter(const char *method) {
  PyErr_Format(PyExc_ValueError,
               "invalid null reference in method '%s', argument 1 of type "
               "'oi_filter_spec *'", method);
}

/* A name for a char[size] field: None is the empty name; otherwise at most
   size bytes (a name of exactly size bytes keeps no terminator). Under
   Python 3 a str counts as its UTF-8 bytes, so that it reads back whole. */
static int qv_name_in(PyObject *obj, char *field, size_t size,
                      swig_type_info *pcharType) {
  const char *bytes = NULL;
  size_t n = 0;
  PyObject *encoded = NULL;
  void *vptr = NULL;

  if (obj == Py_None) {
    /* empty */
  } else if (QV_BYTES_CHECK(obj)) {
    bytes = QV_BYTES_DATA(obj);
    n = (size_t) QV_BYTES_SIZE(obj);
#if PY_VERSION_HEX >= 0x03000000
  } else if (PyUnicode_Check(obj)) {
    encoded = PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape");
    if (!encoded) {
      PyErr_Clear();
      return SWIG_TypeError;
    }
    bytes = PyBytes_AS_STRING(encoded);
    n = (size_t) PyBytes_GET_SIZE(encoded);
#endif
  } else if (SWIG_ConvertPtr(obj, &vptr, pcharType, 0) == SWIG_OK) {
    bytes = (const char *) vptr;
    n = bytes ? strnlen(bytes, size + 1) : 0;
  } else {
    return SWIG_TypeError;
  }
  if (n > size) {
    Py_XDECREF(encoded);
    return SWIG_TypeError;
  }
  memset(field, 0, size);
  if (n) memcpy(field, bytes, n);
  Py_XDECREF(encoded);
  return SWIG_OK;
}

/* The text of a char[size] field up to its terminator, never past the field;
   None for a null record. */
static PyObject *qv_name_out(const char *field, size_t size) {
  if (!field) return SWIG_Py_Void();
#if PY_VERSION_HEX >= 0x03000000
  return PyUnicode_DecodeUTF8(field, (Py_ssize_t) strnlen(field, size),
                              "surrogateescape");
#else
  return PyString_FromStringAndSize(field, (Py_ssize_t) strnlen(field, size));
#endif
}

/* An int, a bool or a long: TypeError for anything else and for a long
   beyond the platform's long; OverflowError outside the 32-bit range. */
static int qv_int_in(PyObject *obj, int *val) {
  long v;
#if PY_VERSION_HEX < 0x03000000
  if (PyInt_Check(obj)) {
    v = PyInt_AsLong(obj);
  } else
#endif
  if (PyLong_Check(obj)) {
    v = PyLong_AsLong(obj);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return SWIG_TypeError;
    }
  } else {
    return SWIG_TypeError;
  }
  if (v < INT_MIN || v > INT_MAX) return SWIG_OverflowError;
  *val = (int) v;
  return SWIG_OK;
}

/* Checks a sequence of expectedDim Python floats and returns their values in
   a new array that the caller frees, or NULL with the exception set. */
static double *convert_double_array(PyObject *input, int expectedDim) {
  double *values;
  int i;
  if (!PySequence_Check(input)) {
    PyErr_SetString(PyExc_TypeError, "Expecting a sequence");
    return NULL;
  }
  if (PyObject_Length(input) != expectedDim) {
    char desc[40];
    PyErr_Clear();
    snprintf(desc, sizeof desc, "Expecting a sequence with %d elements",
             expectedDim);
    PyErr_SetString(PyExc_ValueError, desc);
    return NULL;
  }
  values = (double *) qv_xmalloc(expectedDim * sizeof(double));
  for (i = 0; i < expectedDim; i++) {
    PyObject *o = PySequence_GetItem(input, i);
    if (!o || !PyFloat_Check(o)) {
      Py_XDECREF(o);
      free(values);
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "Expecting a sequence of floats");
      return NULL;
    }
    values[i] = PyFloat_AsDouble(o);
    Py_DECREF(o);
  }
  return values;
}

/* As convert_double_array, narrowed to single precision. */
static float *convert_float_array(PyObject *input, int expectedDim) {
  double *wide = convert_double_array(input, expectedDim);
  float *values;
  int i;
  if (!wide) return NULL;
  values = (float *) qv_xmalloc(expectedDim * sizeof(float));
  for (i = 0; i < expectedDim; i++) values[i] = (float) wide[i];
  free(wide);
  return values;
}

static PyObject *qv_pair_out(double first, double second) {
  return Py_BuildValue("(dd)", first, second);
}
%}

/* The functions below set a Python exception instead of reading a null
   record; the wrapper then fails the call. */
%exception {
  $action
  if (PyErr_Occurred()) SWIG_fail;
}

/* Names: a byte string (or str under Python 3) of at most 71 bytes, a
   "char *" pointer object, or None. */
%typemap(in) char [FLEN_VALUE] (char temp[$1_dim0], int res) {
  res = qv_name_in($input, temp, $1_dim0, $descriptor(char *));
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = temp;
}
%typemap(out) char [FLEN_VALUE] {
  $result = qv_name_out($1, $1_dim0);
}

%typemap(in) int (int res) {
  res = qv_int_in($input, &$1);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
}

/* Ranges: exactly two Python floats in, a new tuple of two floats out. */
%typemap(in) double [2] (double *values = NULL) {
  values = convert_double_array($input, $1_dim0);
  if (!values) SWIG_fail;
  $1 = values;
}
%typemap(freearg) double [2] {
  free(values$argnum);
}
%typemap(in) float [2] (float *values = NULL) {
  values = convert_float_array($input, $1_dim0);
  if (!values) SWIG_fail;
  $1 = values;
}
%typemap(freearg) float [2] {
  free(values$argnum);
}
%typemap(out) double [2], float [2] {
  $result = qv_pair_out($1[0], $1[1]);
}

/* Registered for pointer objects of other modules; no function here takes
   or returns them. */
%types(double *, float *);

%{
/* The attributes' accessors. A null record (None) stores nothing; the name
   getters give None for it and the other getters raise. */
static void oi_filter_spec_arrname_set(oi_filter_spec *self, char *value) {
  if (self) memcpy(self->arrname, value, sizeof self->arrname);
}
static char *oi_filter_spec_arrname_get(oi_filter_spec *self) {
  return self ? self->arrname : NULL;
}
static void oi_filter_spec_insname_set(oi_filter_spec *self, char *value) {
  if (self) memcpy(self->insname, value, sizeof self->insname);
}
static char *oi_filter_spec_insname_get(oi_filter_spec *self) {
  return self ? self->insname : NULL;
}

#define QV_INT_ACCESSORS(field)                                              \
  static void oi_filter_spec_##field##_set(oi_filter_spec *self, int value) { \
    if (self) self->field = value;                                           \
  }                                                                          \
  static int oi_filter_spec_##field##_get(oi_filter_spec *self) {            \
    if (!self) {                                                             \
      qv_null_filter("Filter_" #field "_get");                               \
      return 0;                                                              \
    }                                                                        \
    return self->field;                                                      \
  }
QV_INT_ACCESSORS(target_id)
QV_INT_ACCESSORS(accept_vis)
QV_INT_ACCESSORS(accept_vis2)
QV_INT_ACCESSORS(accept_t3amp)
QV_INT_ACCESSORS(accept_t3phi)

#define QV_RANGE_ACCESSORS(field, type)                                      \
  static void oi_filter_spec_##field##_set(oi_filter_spec *self,             \
                                           type *value) {                    \
    if (self) {                                                              \
      self->field[0] = value[0];                                             \
      self->field[1] = value[1];                                             \
    }                                                                        \
  }                                                                          \
  static type *oi_filter_spec_##field##_get(oi_filter_spec *self) {          \
    if (!self) {                                                             \
      qv_null_filter("Filter_" #field "_get");                               \
      return NULL;                                                           \
    }                                                                        \
    return self->field;                                                      \
  }
QV_RANGE_ACCESSORS(mjd_range, double)
QV_RANGE_ACCESSORS(wave_range, float)
%}

%typemap(check) const oi_fits *inOi {
  if (!$1) {
    %argument_nullref("$type", $symname, $argnum);
  }
}

/* Filter.__swig_destroy__(f) frees the record: the object then forgets its
   pointer, and any later use of it raises ValueError (destroying it again
   does nothing). None still stands for a null record, as above. */
%typemap(in, noblock=1) oi_filter_spec *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = (oi_filter_spec *) argp;
  if ($input != Py_None) {
    SwigPyObject *holder = SWIG_Python_GetSwigThis($input);
    if ($disown) {
      if (holder) holder->ptr = NULL;
    } else if (!$1) {
      PyErr_SetString(PyExc_ValueError,
                      "in method '$symname': the filter has been destroyed");
      SWIG_fail;
    }
  }
}

%rename(Filter) oi_filter_spec;
/* A misspelt attribute must fail, not quietly leave the filter open. */
%pythonnondynamic oi_filter_spec;

typedef struct {
  %extend {
    char arrname[FLEN_VALUE];
    char insname[FLEN_VALUE];
    int target_id;
    double mjd_range[2];
    float wave_range[2];
    int accept_vis;
    int accept_vis2;
    int accept_t3amp;
    int accept_t3phi;

    oi_filter_spec() {
      oi_filter_spec *pFilter = (oi_filter_spec *) qv_xmalloc(sizeof *pFilter);
      memset(pFilter, 0, sizeof *pFilter);
      init_oi_filter(pFilter);
      return pFilter;
    }
    ~oi_filter_spec() {
      free($self);
    }
    /* A copy is made on return, so later use of the shared text buffer does
       not touch the string that Python holds. */
    const char *__str__() {
      if (!$self) {
        qv_null_filter("Filter___str__");
        return NULL;
      }
      return format_oi_filter($self);
    }
    /* The result belongs to the caller; only the dataset module releases it. */
    oi_fits *apply(const oi_fits *inOi) {
      oi_fits *outOi;
      if (!$self) {
        qv_null_filter("Filter_apply");
        return NULL;
      }
      outOi = (oi_fits *) qv_xmalloc(sizeof *outOi);
      apply_oi_filter(inOi, $self, outOi);
      return outOi;
    }
  }
} oi_filter_spec;
