"""Every data point of a file as one flat table: what quorvel-export writes.

File.to_table() gives a dict of numpy arrays, one entry per column of
quorvel-export's text (the same names, without the units in brackets), one
element per line: each channel of each record of the OI_VIS, OI_VIS2, OI_T3
and OI_FLUX tables, once per quantity, in file order. Missing numbers are
NaN, a missing TARGET_ID is -1, strings are str. The selection keywords
select what quorvel-export's filtering options select.
"""

import numpy as np

__all__ = ["COLUMNS", "UNITS", "to_table", "to_dataframe"]

# The columns of quorvel-export, in its order, and their units.
COLUMNS = ("file", "extname", "insname", "arrname", "target_id", "target", "mjd",
           "stations", "u", "v", "u2", "v2", "channel", "wavelength", "bandwidth",
           "sf_u", "sf_v", "sf", "quantity", "unit", "value", "error", "flag")
UNITS = {"mjd": "d", "u": "m", "v": "m", "u2": "m", "v2": "m", "wavelength": "m",
         "bandwidth": "m", "sf_u": "1/rad", "sf_v": "1/rad", "sf": "1/rad"}

# Per kind: (value column, error column, the switch that lets it through,
# whether its SNR is that of a phase, whether a table may lack it).
_QUANTITIES = {
    "OI_VIS": (("VISAMP", "VISAMPERR", "accept_vis", False, False),
               ("VISPHI", "VISPHIERR", "accept_vis", True, False),
               ("RVIS", "RVISERR", "accept_vis", False, True),
               ("IVIS", "IVISERR", "accept_vis", False, True)),
    "OI_VIS2": (("VIS2DATA", "VIS2ERR", "accept_vis2", False, False),),
    "OI_T3": (("T3AMP", "T3AMPERR", "accept_t3amp", False, False),
              ("T3PHI", "T3PHIERR", "accept_t3phi", True, False)),
    "OI_FLUX": (("FLUXDATA", "FLUXERR", None, False, False),),
}

# The dataset filter's phase SNR: 180 / 3.14159 over the error.
_PHASE_SNR = 57.295827908797776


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


def _loose(name):
    """Names the user types, as the model filter compares them: blanks,
    underscores and case do not count."""
    return "".join(c for c in name if c not in " \t_").upper()


def _named_targets(f, target):
    want = _loose(target)
    ids = set()
    for t in f.targets:
        if "TARGET_ID" in t and "TARGET" in t:
            for i, n in zip(np.asarray(t["TARGET_ID"]).ravel().tolist(), t["TARGET"].tolist()):
                if _loose(n) == want:
                    ids.add(int(i))
    return ids


def _station_pairs(t, baselines):
    """Station index pairs (smaller first) of the pairs of names, by STA_NAME
    or else TEL_NAME of the table's OI_ARRAY; None without one."""
    array = t.array
    if array is None or "STA_INDEX" not in array:
        return None
    ids = np.asarray(array["STA_INDEX"]).ravel().tolist()
    names = {c: [_loose(n) for n in array[c].tolist()] if c in array else [""] * len(ids)
             for c in ("STA_NAME", "TEL_NAME")}

    def named(name):
        want = _loose(name)
        out = [i for i, n in zip(ids, names["STA_NAME"]) if n == want]
        return out or [i for i, n in zip(ids, names["TEL_NAME"]) if n == want]
    return {(min(a, b), max(a, b)) for s1, s2 in baselines for a in named(s1) for b in named(s2)}


def _outside(x, window):
    return (x < window[0]) | (x > window[1])


def _select(kind, t, nrows, channels, sel):
    """The records that the selection keeps, and the SNR window's flags."""
    keep = np.ones(nrows, bool)
    tid = _column(t, "TARGET_ID", np.int64)
    if sel.get("target_id") is not None:
        keep &= tid[:, 0] == sel["target_id"] if tid is not None else False
    if sel.get("named") is not None:
        keep &= np.isin(tid[:, 0], list(sel["named"])) if tid is not None else False
    if sel.get("baselines"):
        pairs = _station_pairs(t, sel["baselines"])
        sta = _column(t, "STA_INDEX", np.int64)
        if pairs is None or sta is None:
            return np.zeros(nrows, bool)

        def pair_in(a, b):
            lo, hi = np.minimum(a, b), np.maximum(a, b)
            return np.array([(x, y) in pairs for x, y in zip(lo.tolist(), hi.tolist())], bool)
        if kind == "OI_FLUX":
            keep &= np.isin(sta[:, 0], [s for p in pairs for s in p])
        elif kind == "OI_T3":
            keep &= sta.shape[1] >= 3 and (pair_in(sta[:, 0], sta[:, 1]) & pair_in(
                sta[:, 1], sta[:, 2]) & pair_in(sta[:, 0], sta[:, 2]))
        else:
            keep &= sta.shape[1] >= 2 and pair_in(sta[:, 0], sta[:, 1])
    mjd = sel.get("mjd")
    if mjd is not None:
        m = _column(t, "MJD")
        m = m[:, 0] if m is not None else np.full(nrows, np.nan)
        keep &= ~_outside(m, mjd)
    bas = sel.get("baseline")
    if bas is not None and kind != "OI_FLUX":
        with np.errstate(invalid="ignore"):
            for u, v in _baselines(kind, t, nrows):
                keep &= ~_outside(np.sqrt(u * u + v * v), bas)
    return keep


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


def to_table(f, arrname=None, insname=None, target_id=None, mjd=None, wavelength=None,
             baseline=None, snr=None, accept_vis=True, accept_vis2=True, accept_t3amp=True,
             accept_t3phi=True, accept_flagged=True, target=None, baselines=None,
             accept_flux=True, quantities=None, columns=None):
    """Every data point of f (an oidata.File) as a dict of numpy arrays.

    arrname, insname and target_id keep the tables or records of that name
    or id; mjd (days), wavelength (m), baseline (m) and snr are windows
    (low, high), both ends included; the accept_* switches keep or leave out
    kinds of data, accept_flagged=False leaves out records whose every
    channel is flagged. As with quorvel-export, a point outside the snr
    window is flagged, not removed. target keeps the target of that name
    (blanks, underscores and case not counting), baselines (pairs of station
    names) the records of those station pairs (OI_T3: all three sides;
    OI_FLUX: their stations), accept_flux=False leaves out OI_FLUX. quantities (a set of names such as
    "VIS2DATA") keeps only their lines, with the flags the others give too;
    columns (names of COLUMNS) makes only those (the others come empty).
    """
    sel = dict(target_id=target_id, mjd=mjd, baseline=baseline, baselines=baselines,
               named=_named_targets(f, target) if target else None)
    accept = dict(accept_vis=accept_vis, accept_vis2=accept_vis2,
                  accept_t3amp=accept_t3amp, accept_t3phi=accept_t3phi)
    parts = {c: [] for c in COLUMNS}
    made = set(COLUMNS) if columns is None else set(columns)

    def add(name, make):
        if name in made:
            parts[name].append(make())
    targets = _target_names(f)
    name = f.name if f.name is not None else ""
    for t in f.tables:
        kind = t.extname
        if kind not in _QUANTITIES or kind == "OI_FLUX" and not accept_flux:
            continue
        ins, arr = _names(t, "insname"), _names(t, "arrname")
        if insname and ins != insname or arrname and arr != arrname:
            continue
        qs = []
        for value, error, switch, phase, optional in _QUANTITIES[kind]:
            if switch is not None and not accept[switch]:
                continue
            v = _column(t, value)
            if v is None:
                continue
            qs.append((value, v, _column(t, error), t.info(value).unit, phase, optional))
        shown = [q for q in qs if quantities is None or q[0] in quantities]
        if not shown:
            continue
        nrows, nwave = t.nrows, t.nwave
        if nrows == 0:  # no lines, whatever channel count it claims
            continue

        w = t.wavelength
        lam = np.full(nwave, np.nan, np.float32)
        band = np.full(nwave, np.nan, np.float32)
        if w is not None:
            for dst, col in ((lam, "EFF_WAVE"), (band, "EFF_BAND")):
                a = _column(w, col, np.float32)
                if a is not None:
                    n = min(len(a), nwave)
                    dst[:n] = a[:n, 0]
        channels = np.arange(nwave)
        if wavelength is not None:
            lo, hi = np.float32(wavelength[0]), np.float32(wavelength[1])
            with np.errstate(invalid="ignore"):
                channels = channels[~((lam < lo) | (lam > hi))]
        if len(channels) == 0:
            continue

        keep = _select(kind, t, nrows, channels, sel)
        flag_col = t["FLAG"] if "FLAG" in t and t.info("FLAG").format == "L" else None
        flags = np.zeros((nrows, nwave), bool)
        if flag_col is not None:
            fc = np.asarray(flag_col).reshape(nrows, -1)
            n = min(fc.shape[1], nwave)
            flags[:, :n] = fc[:, :n]
        flags = flags[:, channels]
        if snr is not None:
            lo, hi = np.float32(snr[0]), np.float32(snr[1])
            with np.errstate(all="ignore"):
                for value, v, e, _, phase, optional in qs:
                    if optional:
                        continue
                    num = _PHASE_SNR if phase else _cells(v, nrows, nwave)[:, channels]
                    ratio = (num / _cells(e, nrows, nwave)[:, channels]).astype(np.float32)
                    flags |= (ratio < lo) | (ratio > hi)
        if not accept_flagged:
            keep &= ~flags.all(axis=1)
        rows = np.nonzero(keep)[0]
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
        add("wavelength", lambda: per_channel(lam[channels].astype(np.float64)))
        add("bandwidth", lambda: per_channel(band[channels].astype(np.float64)))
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
            fu = su[:, None] / lam[channels].astype(np.float64)[None, :]
            fv = sv[:, None] / lam[channels].astype(np.float64)[None, :]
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
