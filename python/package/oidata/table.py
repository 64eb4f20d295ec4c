"""Every data point of a file as one flat table: what quorvel-export writes.

File.to_table() gives a dict of numpy arrays, one entry per column of
quorvel-export's text (the same names, without the units in brackets), one
element per line: each channel of each record of the OI_VIS, OI_VIS2, OI_T3
and OI_FLUX tables, once per quantity, in file order. Missing numbers are
NaN, a missing TARGET_ID is -1, strings are str. The selection keywords
are quorvel-export's long options (see oidata._selection) and select what
they select, decided by the library's one selection.
"""

import numpy as np

from . import _selection

__all__ = ["COLUMNS", "UNITS", "to_table", "to_dataframe"]

# The columns of quorvel-export, in its order, and their units.
COLUMNS = ("file", "extname", "insname", "arrname", "target_id", "target", "mjd",
           "stations", "u", "v", "u2", "v2", "channel", "wavelength", "bandwidth",
           "sf_u", "sf_v", "sf", "quantity", "unit", "value", "error", "flag")
UNITS = {"mjd": "d", "u": "m", "v": "m", "u2": "m", "v2": "m", "wavelength": "m",
         "bandwidth": "m", "sf_u": "1/rad", "sf_v": "1/rad", "sf": "1/rad"}

# Per kind: (value column, error column, whether a table may lack it).
_QUANTITIES = {
    "OI_VIS": (("VISAMP", "VISAMPERR", False), ("VISPHI", "VISPHIERR", False),
               ("RVIS", "RVISERR", True), ("IVIS", "IVISERR", True)),
    "OI_VIS2": (("VIS2DATA", "VIS2ERR", False),),
    "OI_T3": (("T3AMP", "T3AMPERR", False), ("T3PHI", "T3PHIERR", False)),
    "OI_FLUX": (("FLUXDATA", "FLUXERR", False),),
}


def _integers(a):
    """int64 of a column's values; NaN and values beyond int64 (a hostile
    TZERO) are int64's smallest, which no reference names, as in C."""
    a = np.asarray(a)
    if a.dtype.kind == "f":
        a = np.where(np.abs(a) < 2.0 ** 63, a, -2.0 ** 63)
    return a.astype(np.int64)


def _column(t, name, dtype=np.float64):
    """A numeric column as (nrows, width) of dtype, or None."""
    if name not in t:
        return None
    info = t.info(name)
    if info.format in "AX":
        return None
    a = np.asarray(t[name])
    if a.dtype.kind == "c":
        a = a.real
    a = a.reshape(a.shape[0], -1)
    return _integers(a) if np.issubdtype(dtype, np.integer) else a.astype(dtype, copy=False)


def _cells(a, nrows, nwave):
    """(nrows, nwave) from a (nrows, width) column, NaN beyond its width."""
    out = np.full((nrows, nwave), np.nan)
    if a is not None:
        w = min(a.shape[1], nwave)
        out[:, :w] = a[:, :w]
    return out


def _names(t, key):
    value = getattr(t, key, None)
    return value if isinstance(value, str) else ""


def _target_names(f):
    names = {}
    targets = f.targets
    if targets and "TARGET_ID" in targets[0] and "TARGET" in targets[0]:
        ids = np.asarray(targets[0]["TARGET_ID"]).ravel()
        for i, n in zip(ids.tolist(), targets[0]["TARGET"].tolist()):
            names.setdefault(int(i), n)   # the first row of an id, as lookups find it
    return names


def _baselines(kind, t, nrows):
    """The uv coordinates of each baseline of the records: one pair for OI_VIS
    and OI_VIS2, the triangle's three for OI_T3."""
    def one(name):
        a = _column(t, name)
        return a[:, 0] if a is not None else np.full(nrows, np.nan)
    if kind == "OI_T3":
        u1, v1, u2, v2 = (one(n) for n in ("U1COORD", "V1COORD", "U2COORD", "V2COORD"))
        return [(u1, v1), (u2, v2), (u1 + u2, v1 + v2)]
    return [(one("UCOORD"), one("VCOORD"))]


def _stations(t, nrows):
    if "STA_INDEX" not in t:
        return np.full(nrows, "", dtype=object)
    index = _integers(np.asarray(t["STA_INDEX"]).reshape(nrows, -1))
    known = {}
    array = t.array
    if array is not None and "STA_INDEX" in array and "STA_NAME" in array:
        for i, n in zip(np.asarray(array["STA_INDEX"]).ravel().tolist(),
                        array["STA_NAME"].tolist()):
            known.setdefault(int(i), n)
    # Rows share few combinations: name each once.
    combos, inverse = np.unique(index, axis=0, return_inverse=True)
    text = np.array(["-".join(known.get(i) or str(i) for i in row) for row in combos.tolist()]
                    + [""], dtype=object)
    return text[inverse.ravel()] if len(combos) else text[np.zeros(nrows, int) - 1]


def to_table(f, quantities=None, columns=None, **selection):
    """Every data point of f (an oidata.File) that the selection keeps, as a
    dict of numpy arrays.

    The selection keywords are those of File.filter (oidata._selection):
    the long options of quorvel-export, in its units, deciding in the
    library exactly what it decides; a point outside an SNR window is
    flagged, not removed. quantities (a set of names such as "VIS2DATA")
    keeps only their lines, with the flags the others give too; columns
    (names of COLUMNS) makes only those (the others come empty).
    """
    plan = _selection.plan(f._handle, selection)
    parts = {c: [] for c in COLUMNS}
    made = set(COLUMNS) if columns is None else set(columns)

    def add(name, make):
        if name in made:
            parts[name].append(make())
    targets = _target_names(f)
    name = f.name if f.name is not None else ""
    for index, nwave, kept_rows, kept_channels, set_flags, wave_hdu, to_metres, accepted \
            in plan:
        t = f.hdus[index]
        kind = t.extname
        ins, arr = _names(t, "insname"), _names(t, "arrname")
        qs = []
        for value, error, optional in _QUANTITIES[kind]:
            if value not in accepted:
                continue
            v = _column(t, value)
            if v is None:
                continue
            qs.append((value, v, _column(t, error), t.info(value).unit, optional))
        shown = [q for q in qs if quantities is None or q[0] in quantities]
        if not shown:
            continue
        nrows = t.nrows
        if nrows == 0:  # no lines, whatever channel count it claims
            continue

        # Wavelengths in metres, from the instrument's table the plan names.
        lam = np.full(nwave, np.nan)
        band = np.full(nwave, np.nan)
        if wave_hdu >= 0:
            w = f.hdus[wave_hdu]
            for dst, col in ((lam, "EFF_WAVE"), (band, "EFF_BAND")):
                a = _column(w, col)
                if a is not None:
                    n = min(len(a), nwave)
                    dst[:n] = a[:n, 0] * to_metres if to_metres != 1.0 else a[:n, 0]
        channels = np.arange(nwave) if kept_channels is None else np.nonzero(kept_channels)[0]
        if len(channels) == 0:
            continue
        flag_col = t["FLAG"] if "FLAG" in t and t.info("FLAG").format == "L" else None
        flags = np.zeros((nrows, nwave), bool)
        if flag_col is not None:
            fc = np.asarray(flag_col).reshape(nrows, -1)
            n = min(fc.shape[1], nwave)
            flags[:, :n] = fc[:, :n]
        if set_flags is not None:
            flags |= set_flags
        flags = flags[:, channels]
        rows = np.arange(nrows) if kept_rows is None else np.nonzero(kept_rows)[0]
        if len(rows) == 0:
            continue
        flags = flags[rows]

        qs = shown
        nr, nc, nq = len(rows), len(channels), len(qs)
        shape = (nr, nc, nq)

        def per_record(a):
            return np.broadcast_to(a[:, None, None], shape).ravel()

        def per_channel(a):
            return np.broadcast_to(a[None, :, None], shape).ravel()

        def per_quantity(a):
            return np.broadcast_to(a[None, None, :], shape).ravel()

        def const(x, dtype=object):
            return np.full(nr * nc * nq, x, dtype=dtype)

        add("file", lambda: const(name))
        add("extname", lambda: const(kind))
        add("insname", lambda: const(ins))
        add("arrname", lambda: const(arr))
        tid = _column(t, "TARGET_ID", np.int64)
        ids = tid[rows, 0] if tid is not None else np.full(nr, -1, np.int64)
        add("target_id", lambda: per_record(ids))
        add("target", lambda: per_record(np.array([targets.get(i, "") for i in ids.tolist()],
                                                   dtype=object)))
        m = _column(t, "MJD")
        add("mjd", lambda: per_record(m[rows, 0] if m is not None else np.full(nr, np.nan)))
        add("stations", lambda: per_record(_stations(t, nrows)[rows]))
        uv = _baselines(kind, t, nrows) if kind != "OI_FLUX" else []
        nan = np.full(nr, np.nan)
        coords = [uv[0][0][rows], uv[0][1][rows]] if uv else [nan, nan]
        coords += [uv[1][0][rows], uv[1][1][rows]] if kind == "OI_T3" else [nan, nan]
        for key, c in zip(("u", "v", "u2", "v2"), coords):
            add(key, lambda c=c: per_record(c))
        add("channel", lambda: per_channel(channels + 1))
        add("wavelength", lambda: per_channel(lam[channels]))
        add("bandwidth", lambda: per_channel(band[channels]))
        if uv:
            su, sv = uv[0][0][rows], uv[0][1][rows]
            if kind == "OI_T3":
                # The triangle's longest baseline stands for it; ties go to
                # the first, as quorvel-export has them.
                b = [np.sqrt(u[rows] ** 2 + v[rows] ** 2) for u, v in uv]
                second = (b[1] > b[0]) & (b[1] >= b[2])
                third = (b[2] > b[0]) & (b[2] > b[1])
                su = np.where(second, uv[1][0][rows], np.where(third, uv[2][0][rows], su))
                sv = np.where(second, uv[1][1][rows], np.where(third, uv[2][1][rows], sv))
            fu = su[:, None] / lam[channels][None, :]
            fv = sv[:, None] / lam[channels][None, :]
            fr = np.sqrt(fu * fu + fv * fv)
        else:
            fu = fv = fr = np.full((nr, nc), np.nan)
        for key, a in (("sf_u", fu), ("sf_v", fv), ("sf", fr)):
            add(key, lambda a=a: np.broadcast_to(a[:, :, None], shape).ravel())
        add("quantity", lambda: per_quantity(np.array([q[0] for q in qs], dtype=object)))
        add("unit", lambda: per_quantity(np.array([q[3] for q in qs], dtype=object)))
        for key, i in (("value", 1), ("error", 2)):
            add(key, lambda i=i: np.stack([_cells(q[i], nrows, nwave)[rows][:, channels]
                                           for q in qs], axis=-1).ravel())
        add("flag", lambda: np.broadcast_to(flags[:, :, None], shape).ravel())

    dtypes = {"target_id": np.int64, "channel": np.int64, "flag": bool}
    out = {}
    for c in COLUMNS:
        dtype = dtypes.get(c, object if c in ("file", "extname", "insname", "arrname",
                                               "target", "stations", "quantity", "unit")
                           else np.float64)
        out[c] = np.concatenate(parts[c]).astype(dtype, copy=False) if parts[c] \
            else np.zeros(0, dtype)
    return out


def to_dataframe(f, **selection):
    """to_table() as a pandas DataFrame (ImportError without pandas)."""
    import pandas
    return pandas.DataFrame(to_table(f, **selection), columns=list(COLUMNS))
