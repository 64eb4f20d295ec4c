"""OIFITS files (revisions 1 and 2) as numpy arrays.

    import oidata
    with oidata.open("night.fits") as f:
        print(f.summary())
        for t in f.vis2:
            sf = t.spatial_frequency()            # u, v, r: (nrows, nwave)
            v2 = t["VIS2DATA"]                    # a view, float64 (nrows, nwave)

oidata.open(path) reads a whole file into a File: File.header (the primary
header, keyword -> value in card order), File.hdus (every HDU, the primary
first), File.tables (the OIFITS tables in file order) and per kind
File.targets, .arrays, .wavelengths, .vis, .vis2, .t3, .flux, .corr and
.inspol. A table's columns are numpy arrays on the file's own buffers
(t[name]); what is assigned into them is what File.write(path) writes.
oidata.merge([File, ...]) merges files into a new File, File.convert(revision)
gives a File in the form of revision 1 or 2.

The revision-1 datasets that quorvel.Filter.apply works on are here too, as
before: read(path) gives a Dataset, and write, summary, counts and release
take one.
"""

from . import _dataset
from ._file import (ColumnInfo, DataTable, File, Finding, HDU, OiArray, OiCorr,  # noqa: F401
                    OiFlux, OiInspol, OiT3, OiTarget, OiVis, OiVis2, OiWavelength,
                    OIFITSWarning, SpatialFrequency, Table, from_bytes, from_hdulist, merge,
                    new, open)
from ._header import Card, Header  # noqa: F401

for _cls in (OIFITSWarning, File, HDU, Table, DataTable, OiTarget, OiArray, OiWavelength, OiVis, OiVis2,
             OiT3, OiFlux, OiCorr, OiInspol, Header, Card, ColumnInfo, SpatialFrequency, Finding):
    _cls.__module__ = __name__
del _cls

# The revision-1 datasets, shared with quorvel's filter through SWIG's type
# registry: the class that SWIG registered, and its functions with words.
Dataset = _dataset.Dataset
Dataset.__module__ = __name__
Dataset.__doc__ = """A revision-1 dataset (the records of oifile.h), from read() or
quorvel.Filter.apply(); what read() gives goes with the object, what apply()
gives only with release()."""


def read(path):
    """Reads an OIFITS file into a revision-1 Dataset that Python owns.
    IOError with CFITSIO's message if it fails."""
    return _dataset.read(path)


def write(dataset, path):
    """Writes a Dataset to a new file; fails if it exists (CFITSIO's '!name'
    replaces it)."""
    return _dataset.write(dataset, path)


def summary(dataset):
    """The text quorvel-summary prints for a Dataset."""
    return _dataset.summary(dataset)


def counts(dataset):
    """A Dataset's (OI_ARRAY, OI_WAVELENGTH, OI_VIS, OI_VIS2, OI_T3) table
    counts."""
    return _dataset.counts(dataset)


def release(dataset):
    """Frees a Dataset now (one from quorvel.Filter.apply is freed only so);
    using it later raises ValueError, releasing it again does nothing."""
    return _dataset.release(dataset)


__all__ = ["open", "OIFITSWarning", "merge", "File", "HDU", "Table", "DataTable", "OiTarget", "OiArray",
           "OiWavelength", "OiVis", "OiVis2", "OiT3", "OiFlux", "OiCorr", "OiInspol",
           "Header", "Card", "ColumnInfo", "SpatialFrequency", "Finding",
           "Dataset", "read", "write", "summary", "counts", "release"]


def __getattr__(name):
    # oidata.plot (and the other optional modules) load on first use, so that
    # `import oidata` does not import matplotlib.
    if name in _LAZY:
        import importlib
        try:
            return importlib.import_module("." + name, __name__)
        except ModuleNotFoundError as e:
            if e.name and e.name.startswith(__name__ + "."):
                raise AttributeError("module %r has no attribute %r" % (__name__, name)) from None
            raise
    if name in ("companion", "simulate"):
        from . import fit
        return getattr(fit, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


_LAZY = ("plot", "table", "fit")
