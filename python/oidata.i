/* Datasets for Python scripts: read an OIFITS file, describe it, count its
   tables, write it, release it. Shares SWIG's type registry with quorvel, so
   Filter.apply takes these datasets and returns them as Dataset objects. */
/* The low-level module is always the top-level _oidata: under Python 3 this
   proxy is oidata._dataset, inside the oidata package. */
%module(moduleimport="import $module") oidata

%{
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fitsio.h>
#include "oifile.h"

static void *od_xcalloc(size_t bytes) {
  void *p = calloc(1, bytes);
  if (!p) {
    fprintf(stderr, "oidata: out of memory (allocating %lu bytes)\n",
            (unsigned long) bytes);
    abort();
  }
  return p;
}

/* A released dataset keeps its Python object, holding a null pointer. */
static int od_missing(const oi_fits *pOi, const char *method) {
  if (pOi) return 0;
  PyErr_Format(PyExc_ValueError,
               "in method '%s': the dataset is None or has been released",
               method);
  return 1;
}

/* CFITSIO's reports are caught rather than printed, so that the exception
   carries them: the status text, then the message stack, oldest first. */
static void od_io_error(const char *what, const char *filename, int status) {
  char text[FLEN_STATUS], msg[FLEN_ERRMSG];
  GString *all = g_string_new(NULL);
  PyObject *value;
  fits_get_errstatus(status, text);
  g_string_printf(all, "cannot %s '%s': CFITSIO status %d (%s)", what,
                  filename, status, text);
  while (fits_read_errmsg(msg)) g_string_append_printf(all, "\n  %s", msg);
#if PY_VERSION_HEX >= 0x03000000
  value = PyUnicode_DecodeUTF8(all->str, (Py_ssize_t) all->len, "replace");
#else
  value = PyString_FromStringAndSize(all->str, (Py_ssize_t) all->len);
#endif
  g_string_free(all, TRUE);
  if (value) {
    PyErr_SetObject(PyExc_IOError, value);
    Py_DECREF(value);
  }
}
%}

/* The functions below raise by setting a Python exception. */
%exception {
  $action
  if (PyErr_Occurred()) SWIG_fail;
}

/* File names: str (or bytes under Python 3), handed to CFITSIO as they are. */
%typemap(in) const char *filename (PyObject *bytes = NULL) {
%#if PY_VERSION_HEX >= 0x03000000
  if (!PyUnicode_FSConverter($input, &bytes)) SWIG_fail;
  $1 = PyBytes_AS_STRING(bytes);
%#else
  if (!PyArg_Parse($input, "s", &$1)) SWIG_fail;
%#endif
}
%typemap(freearg) const char *filename {
  Py_XDECREF(bytes$argnum);
}

/* Dataset.__swig_destroy__(d) frees the dataset: the object then forgets its
   pointer, so that it is as after release (use raises ValueError, release
   does nothing) and nothing is freed twice. */
%typemap(in, noblock=1) oi_fits *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = (oi_fits *) argp;
  if ($disown) {
    SwigPyObject *holder = SWIG_Python_GetSwigThis($input);
    if (holder) holder->ptr = NULL;
  }
}

%rename(Dataset) oi_fits;
%nodefaultctor oi_fits;

typedef struct {
  %extend {
    /* Runs when Python drops a dataset that it owns (one from read). */
    ~oi_fits() {
      if ($self) {
        free_oi_fits($self);
        free($self);
      }
    }
  }
} oi_fits;

%newobject oidata_read;
%rename(read) oidata_read;
%rename(write) oidata_write;
%rename(summary) oidata_summary;
%rename(counts) oidata_counts;
%rename(release) oidata_release;

%inline %{
/* Reads an OIFITS file into a new dataset that Python owns. */
static oi_fits *oidata_read(const char *filename) {
  int status = 0, hushed = oi_hush_errors;
  oi_fits *pOi = (oi_fits *) od_xcalloc(sizeof *pOi);
  fits_clear_errmsg();
  oi_hush_errors = 1;
  read_oi_fits(filename, pOi, &status);
  oi_hush_errors = hushed;
  if (status == 0) return pOi;
  od_io_error("read", filename, status);
  /* Once the file opened, what was read is in pOi and must be released. */
  if (pOi->arrayHash) free_oi_fits(pOi);
  free(pOi);
  return NULL;
}

/* Writes the dataset to a new file; fails if the file exists (CFITSIO's
   "!name" replaces it). */
static void oidata_write(const oi_fits *dataset, const char *filename) {
  int status = 0, hushed = oi_hush_errors;
  if (od_missing(dataset, "write")) return;
  fits_clear_errmsg();
  oi_hush_errors = 1;
  write_oi_fits(filename, *dataset, &status);
  oi_hush_errors = hushed;
  if (status) od_io_error("write", filename, status);
}

/* The summary text, copied out of the shared buffer. */
static const char *oidata_summary(const oi_fits *dataset) {
  if (od_missing(dataset, "summary")) return NULL;
  return format_oi_fits_summary(dataset);
}

/* (OI_ARRAY, OI_WAVELENGTH, OI_VIS, OI_VIS2, OI_T3) table counts. */
static PyObject *oidata_counts(const oi_fits *dataset) {
  if (od_missing(dataset, "counts")) return NULL;
  return Py_BuildValue("(iiiii)", dataset->numArray, dataset->numWavelength,
                       dataset->numVis, dataset->numVis2, dataset->numT3);
}

/* Frees the dataset held by a Dataset object (or a bare pointer object),
   whoever made it, and leaves the object holding nothing, so that releasing
   it again, or Python dropping it, does nothing. */
static void oidata_release(PyObject *dataset) {
  void *vptr = NULL;
  SwigPyObject *holder;
  if (dataset == Py_None) return;
  if (!SWIG_IsOK(SWIG_ConvertPtr(dataset, &vptr, SWIGTYPE_p_oi_fits, 0))) {
    PyErr_SetString(PyExc_TypeError,
                    "in method 'release', argument 1 of type 'oi_fits *'");
    return;
  }
  holder = SWIG_Python_GetSwigThis(dataset);
  if (!vptr || !holder) return;
  free_oi_fits((oi_fits *) vptr);
  free(vptr);
  holder->ptr = NULL;
  holder->own = 0;
}
%}
