"""The standard plots of interferometric data, with matplotlib.

    import oidata, oidata.plot
    with oidata.open("night.fits") as f:
        fig = oidata.plot.plot(f, kind="vis2")
        fig.savefig("v2.png")

Kinds: "uv" (the uv coverage, both signs), "vis2" (squared visibility
against spatial frequency), "t3phi" (closure phase against the spatial
frequency of the triangle's longest baseline), "visamp", "visphi" and "flux"
(against wavelength), and "all" (one page with each that the data has).
Each group of points (an instrument, or a baseline with color_by="baseline")
is one artist: a collection of markers and one of error bars, never an
artist per point. Flagged points are left out, or drawn hollow with
show_flagged=True.
"""

import math

import numpy as np

from . import table as _table

__all__ = ["KINDS", "plot", "draw", "available"]

KINDS = ("uv", "vis2", "t3phi", "visamp", "visphi", "flux")

# Per kind: the quantity plotted, what a missing plot lacks, the y label.
_QUANTITY = {"vis2": "VIS2DATA", "t3phi": "T3PHI", "visamp": "VISAMP", "visphi": "VISPHI",
             "flux": "FLUXDATA"}
_YLABEL = {"vis2": "Squared visibility", "t3phi": "Closure phase", "visamp":
           "Visibility amplitude", "visphi": "Visibility phase", "flux": "Flux"}
_TITLE = {"uv": "uv coverage", "vis2": "Squared visibility", "t3phi": "Closure phase",
          "visamp": "Visibility amplitude", "visphi": "Visibility phase", "flux": "Flux"}

# Above this many points an artist is drawn as pixels inside vector output,
# which would otherwise hold a path per marker.
_RASTER_ABOVE = 5000


def _merge(tables):
    if len(tables) == 1:
        return tables[0]
    return {c: np.concatenate([t[c] for t in tables]) for c in _table.COLUMNS}


# What each kind draws; a plot of one kind reads only that.
_NEEDS = dict({k: {q} for k, q in _QUANTITY.items()},
              uv={"VISAMP", "VISPHI", "VIS2DATA", "T3AMP", "T3PHI", "FLUXDATA"})


# The columns the plots read.
_COLUMNS = set(_table.COLUMNS) - {"file", "arrname", "target_id", "bandwidth", "sf_u", "sf_v"}


def _data(files, selection, kinds):
    if not isinstance(files, (list, tuple)):
        files = [files]
    needed = set().union(*(_NEEDS[k] for k in kinds))
    columns = _COLUMNS - ({"value", "error", "unit"} if list(kinds) == ["uv"] else set())
    return _merge([_table.to_table(f, quantities=needed, columns=columns, **selection)
                   for f in files]), files


def _pairs(stations):
    """The baselines of a T3 triangle "A-B-C": A-B, B-C and A-C."""
    parts = stations.split("-")
    if len(parts) != 3:
        return [stations] * 3
    a, b, c = parts
    return ["%s-%s" % (a, b), "%s-%s" % (b, c), "%s-%s" % (a, c)]


def _one_line_per_point(d, sel):
    """Of the lines `sel` selects, the first of each point: a point's
    quantities are consecutive lines that share record and channel."""
    idx = np.nonzero(sel)[0]
    if len(idx) == 0:
        return idx
    first = np.ones(len(idx), bool)
    same = (idx[1:] == idx[:-1] + 1)
    for key in ("channel", "mjd", "u", "v", "u2", "v2"):
        a = d[key][idx]
        same &= (a[1:] == a[:-1]) | (np.isnan(a[1:]) & np.isnan(a[:-1])) \
            if a.dtype.kind == "f" else a[1:] == a[:-1]
    same &= d["extname"][idx][1:] == d["extname"][idx][:-1]
    first[1:] = ~same
    return idx[first]


def _uv_points(d, color_by):
    """Distinct (group, u/lambda, v/lambda) of every baseline and channel of
    OI_VIS, OI_VIS2 and OI_T3, and whether each is flagged in all its lines."""
    kinds = d["extname"]
    lam = d["wavelength"]
    groups, us, vs, flags = [], [], [], []
    two = _one_line_per_point(d, (kinds == "OI_VIS") | (kinds == "OI_VIS2"))
    groups.append(d["insname"][two] if color_by != "baseline" else d["stations"][two])
    us.append(d["u"][two] / lam[two])
    vs.append(d["v"][two] / lam[two])
    flags.append(d["flag"][two])
    three = _one_line_per_point(d, kinds == "OI_T3")
    if len(three):
        u1, v1, u2, v2 = (d[k][three] for k in ("u", "v", "u2", "v2"))
        l3 = lam[three]
        if color_by == "baseline":
            st = d["stations"][three]
            names = {s: _pairs(s) for s in set(st.tolist())}
            g = [np.array([names[s][i] for s in st.tolist()], dtype=object) for i in range(3)]
        else:
            g = [d["insname"][three]] * 3
        for i, (u, v) in enumerate(((u1, v1), (u2, v2), (u1 + u2, v1 + v2))):
            groups.append(g[i])
            us.append(u / l3)
            vs.append(v / l3)
            flags.append(d["flag"][three])
    group = np.concatenate(groups)
    u = np.concatenate(us)
    v = np.concatenate(vs)
    flag = np.concatenate(flags)
    ok = np.isfinite(u) & np.isfinite(v)
    group, u, v, flag = group[ok], u[ok], v[ok], flag[ok]
    out = []
    for name in sorted(set(group.tolist())):
        at = group == name
        gu, gv, gf = u[at], v[at], flag[at]
        # Distinct points by sorting u + iv (np.unique over rows is far slower).
        order = np.argsort(gu + 1j * gv)
        su, sv = gu[order], gv[order]
        first = np.ones(len(su), bool)
        first[1:] = (su[1:] != su[:-1]) | (sv[1:] != sv[:-1])
        ids = np.cumsum(first) - 1
        unflagged = np.bincount(ids, weights=~gf[order], minlength=ids[-1] + 1) > 0
        out.append((name, su[first], sv[first], ~unflagged))
    return out


def available(d):
    """{kind: None if it can be drawn, else why not} for the kinds the data
    holds, from a to_table() dict."""
    out = {}
    kinds = set(d["extname"].tolist())
    quantities = set(d["quantity"].tolist())
    if kinds:
        baselines = kinds & {"OI_VIS", "OI_VIS2", "OI_T3"}
        if not baselines:
            out["uv"] = "no uv coordinates (OI_FLUX has none)"
        else:
            sel = np.isin(d["extname"], list(baselines))
            has = np.isfinite(d["sf"][sel]).any()
            out["uv"] = None if has else "no uv coordinates with known wavelengths"
    for kind, q in _QUANTITY.items():
        if q not in quantities:
            continue
        sel = d["quantity"] == q
        x = d["sf"] if kind in ("vis2", "t3phi") else d["wavelength"]
        if np.isfinite(x[sel]).any():
            out[kind] = None
        else:
            out[kind] = ("no spatial frequencies (no wavelengths or uv coordinates)"
                         if kind in ("vis2", "t3phi") else "no wavelengths")
    return out


def _colors(names):
    import matplotlib
    cmap = matplotlib.colormaps["tab10" if len(names) <= 10 else "tab20"]
    return {n: cmap(i % cmap.N) for i, n in enumerate(names)}


def _label(name):
    return name if name else "(unnamed)"


def _draw_uv(ax, d, color_by, show_flagged):
    points = _uv_points(d, color_by)
    colors = _colors([p[0] for p in points])
    for name, u, v, flagged in points:
        for hollow in (False, True):
            sel = flagged if hollow else ~flagged
            if hollow and not show_flagged or not sel.any():
                continue
            uu = np.concatenate([u[sel], -u[sel]]) / 1e6
            vv = np.concatenate([v[sel], -v[sel]]) / 1e6
            c = colors[name]
            # Filled markers without an edge: half the drawing.
            coll = ax.scatter(uu, vv, s=6, marker="o", linewidths=0.8 if hollow else 0,
                              facecolors="none" if hollow else [c], edgecolors=[c],
                              label=None if hollow else _label(name))
            coll.set_gid("flagged" if hollow else "points")
            if len(uu) > _RASTER_ABOVE:
                coll.set_rasterized(True)
    ax.set_xlabel(u"u / \u03bb (10\u2076 rad\u207b\u00b9)")
    ax.set_ylabel(u"v / \u03bb (10\u2076 rad\u207b\u00b9)")
    ax.set_aspect("equal", adjustable="datalim")
    ax.axhline(0, color="0.85", lw=0.5, zorder=0)
    ax.axvline(0, color="0.85", lw=0.5, zorder=0)


def _errorbars(ax, x, y, err, color, hollow):
    """The error bars of a group as one path: a pair of vertices per bar."""
    import matplotlib.patches
    import matplotlib.path
    ok = np.isfinite(err) & (err != 0)
    x, y, e = x[ok], y[ok], np.abs(err[ok])
    if len(x) == 0:
        return None
    verts = np.empty((2 * len(x), 2))
    verts[0::2, 0] = verts[1::2, 0] = x
    verts[0::2, 1] = y - e
    verts[1::2, 1] = y + e
    codes = np.tile(np.array([matplotlib.path.Path.MOVETO, matplotlib.path.Path.LINETO],
                             matplotlib.path.Path.code_type), len(x))
    patch = matplotlib.patches.PathPatch(matplotlib.path.Path(verts, codes), fill=False,
                                         edgecolor=color, lw=0.6,
                                         alpha=0.5 if hollow else 0.8)
    patch.set_gid("errorbars")
    if len(x) > _RASTER_ABOVE:
        patch.set_rasterized(True)
    # add_patch would walk the path's every segment for the data limits.
    ax.add_artist(patch)
    ax.update_datalim([(x.min(), (y - e).min()), (x.max(), (y + e).max())])
    return patch


def _draw_points(ax, d, kind, color_by, show_flagged):
    sel = d["quantity"] == _QUANTITY[kind]
    against_sf = kind in ("vis2", "t3phi")
    x = (d["sf"] / 1e6) if against_sf else (d["wavelength"] * 1e6)
    x, y, err, flag = x[sel], d["value"][sel], d["error"][sel], d["flag"][sel]
    group = (d["stations"] if color_by == "baseline" else d["insname"])[sel]
    ok = np.isfinite(x) & np.isfinite(y)
    x, y, err, flag, group = x[ok], y[ok], err[ok], flag[ok], group[ok]
    names = sorted(set(group.tolist()))
    colors = _colors(names)
    for name in names:
        at = group == name
        for hollow in (False, True):
            s = at & (flag if hollow else ~flag)
            if hollow and not show_flagged or not s.any():
                continue
            c = colors[name]
            _errorbars(ax, x[s], y[s], err[s], c, hollow)
            coll = ax.scatter(x[s], y[s], s=9, marker="o", linewidths=0.8, zorder=2.5,
                              facecolors="none" if hollow else [c], edgecolors=[c],
                              label=None if hollow else _label(name))
            coll.set_gid("flagged" if hollow else "points")
            if s.sum() > _RASTER_ABOVE:
                coll.set_rasterized(True)
    units = set(d["unit"][sel].tolist()) - {""}
    ylabel = _YLABEL[kind]
    if kind in ("t3phi", "visphi"):
        units = units or {"deg"}
    if units:
        ylabel += " (%s)" % ", ".join(sorted(units))
    ax.set_ylabel(ylabel)
    ax.set_xlabel(u"Spatial frequency (10\u2076 rad\u207b\u00b9)" if against_sf
                  else u"Wavelength (\u00b5m)")


def draw(ax, d, kind, color_by="instrument", show_flagged=False):
    """Draws one kind of plot of a to_table() dict on a matplotlib Axes."""
    if kind == "uv":
        _draw_uv(ax, d, color_by, show_flagged)
    else:
        _draw_points(ax, d, kind, color_by, show_flagged)
    ax.set_title(_TITLE[kind])
    handles, labels = ax.get_legend_handles_labels()
    if labels:
        # "best" looks at every point: too slow for many.
        many = sum(len(c.get_offsets()) for c in ax.collections) > 20000
        ax.legend(fontsize="small" if len(labels) <= 8 else "x-small",
                  ncol=1 if len(labels) <= 8 else 2, markerscale=1.5,
                  loc="upper right" if many else "best")
    ax.grid(True, lw=0.3, alpha=0.5)


def _title(files, d):
    names = []
    for f in files:
        n = getattr(f, "name", None) or "(new file)"
        names.append(n.rsplit("/", 1)[-1])
    targets = sorted(set(d["target"].tolist()) - {""})
    title = ", ".join(names)
    if targets:
        title += u" \u2014 " + ", ".join(targets)
    return title


def plot(files, kind="all", color_by="instrument", show_flagged=False, figure=None,
         **selection):
    """A matplotlib Figure of one kind of plot (or "all") of one or more
    oidata.File objects, with the selection keywords of File.to_table().

    color_by is "instrument" or "baseline". The figure's `left_out`
    attribute lists (kind, why) for each plot the data could not give; a
    single kind that cannot be drawn raises ValueError saying why.
    """
    import matplotlib.figure
    if kind != "all" and kind not in KINDS:
        raise ValueError("kind must be one of %s or 'all', not %r" % (", ".join(KINDS), kind))
    if color_by not in ("instrument", "baseline"):
        raise ValueError("color_by must be 'instrument' or 'baseline', not %r" % (color_by,))
    d, files = _data(files, selection, KINDS if kind == "all" else [kind])
    can = available(d)
    if kind == "all":
        kinds = [k for k in KINDS if can.get(k, False) is None]
        left_out = [(k, can[k]) for k in KINDS if can.get(k)]
        if not kinds:
            why = "; ".join("%s: %s" % kl for kl in left_out) or "no data points"
            raise ValueError("nothing to plot (%s)" % why)
    else:
        if kind not in can:
            what = "OI_VIS, OI_VIS2 or OI_T3" if kind == "uv" else _QUANTITY[kind]
            raise ValueError("nothing to plot: no %s data" % what)
        if can[kind]:
            raise ValueError("cannot plot %s: %s" % (kind, can[kind]))
        kinds, left_out = [kind], []
    ncols = 1 if len(kinds) == 1 else 2
    nrows = int(math.ceil(len(kinds) / float(ncols)))
    fig = figure or matplotlib.figure.Figure(figsize=(6.4 * ncols, 4.8 * nrows + 0.4),
                                             layout="constrained")
    axes = fig.subplots(nrows, ncols, squeeze=False).ravel()
    for ax, k in zip(axes, kinds):
        draw(ax, d, k, color_by=color_by, show_flagged=show_flagged)
    for ax in axes[len(kinds):]:
        ax.set_visible(False)
    fig.suptitle(_title(files, d))
    fig.left_out = left_out
    return fig
