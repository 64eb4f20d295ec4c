"""Every data point of files as one flat table: what quorvel-export writes.

File.to_table() gives a dict of numpy arrays, one entry per column of
quorvel-export's text (the same names, in the same order; the units of its
second header line are UNITS), one element per line: each channel of each
record of the OI_VIS, OI_VIS2, OI_T3 and OI_FLUX tables, once per
quantity, in file order. The library's point table (oiexport.h) makes
every column; this module only hands them to numpy. Text columns are str
(dtype object), target_id and channel int64, flag bool, the rest float64;
missing numbers are NaN, a missing TARGET_ID is -1. The selection keywords
are quorvel-export's long options (see oidata._selection) and select what
they select, decided by the library's one selection.

The columns: file, extname, insname, arrname, target_id, target, mjd (d),
stations, u, v, u2, v2 (m: UCOORD, VCOORD; for OI_T3 the first baseline
and the second), channel (from 1), wavelength, bandwidth (m), sf_u, sf_v,
sf (1/rad: u/wavelength, v/wavelength and their modulus), quantity, unit,
value, error, flag, amptyp, phityp (an OI_VIS table's AMPTYP and PHITYP),
baseline_length (m), position_angle (deg, east of north, atan2(u, v)),
hour_angle (h, NaN where the array's position or the target's RA is
missing), night (int64: the MJD day number of the evening, local noon to
local noon at the table's own array; int64's smallest without an MJD).
For OI_T3 the spatial frequency, length and angle are the
triangle's longest side's.
"""

import numpy as np

from . import _model, _selection

__all__ = ["COLUMNS", "UNITS", "TYPES", "to_table", "to_dataframe"]

_TABLE = tuple(_model.points_columns())
# The columns of quorvel-export, in its order, their units and numpy types.
COLUMNS = tuple(c[0] for c in _TABLE)
UNITS = {c[0]: c[2] for c in _TABLE if c[2]}
TYPES = {c[0]: {"A": np.dtype(object), "K": np.dtype(np.int64), "D": np.dtype(np.float64),
                "L": np.dtype(bool)}[c[1]] for c in _TABLE}


def _files(f):
    return list(f) if isinstance(f, (list, tuple)) else [f]


def to_table(files, quantities=None, columns=None, **selection):
    """Every data point of files (an oidata.File or a list of them: one
    table, whose file column tells them apart) that the selection keeps, as
    a dict of numpy arrays.

    The selection keywords are those of File.filter (oidata._selection):
    the long options of quorvel-export, in its units, deciding in the
    library exactly what it decides; a point outside an SNR window is
    flagged, not removed. quantities (a set of names such as "VIS2DATA")
    keeps only their lines, with the flags the others give too; columns
    (names of COLUMNS) makes only those (the others come empty).
    """
    files = _files(files)
    for f in files:
        if f.closed:
            raise ValueError("I/O operation on a closed OIFITS file")
    names = [f.name if isinstance(f.name, str) else "" for f in files]
    if columns is not None:
        unknown = set(columns) - set(COLUMNS)
        if unknown:
            raise ValueError("no column %s in the point table (it has %s)"
                             % (", ".join(sorted(unknown)), ", ".join(COLUMNS)))
    made, _notes = _selection._said(
        _model.points, [f._handle for f in files], names, _selection.options(selection),
        None if quantities is None else sorted(quantities),
        None if columns is None else [c for c in COLUMNS if c in columns])
    out = {}
    for c in COLUMNS:
        if c not in made:
            out[c] = np.zeros(0, TYPES[c])
        elif TYPES[c] == object:
            codes, texts = made[c]
            out[c] = np.array(texts + [""], dtype=object)[codes]
        else:
            out[c] = made[c]
    return out


def to_dataframe(files, quantities=None, columns=None, **selection):
    """to_table() as a pandas DataFrame of the same columns and dtypes
    (ImportError without pandas)."""
    import pandas
    table = to_table(files, quantities=quantities, columns=columns, **selection)
    return pandas.DataFrame({c: table[c] for c in COLUMNS
                             if columns is None or c in columns}, columns=[
        c for c in COLUMNS if columns is None or c in columns])
