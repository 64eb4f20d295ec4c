"""Plots of interferometric data, with matplotlib.

    import oidata, oidata.plot
    with oidata.open("night.fits") as f:
        fig = oidata.plot.plot(f, kind="vis2")              # a preset
        fig = oidata.plot.plot(f, x="mjd", y="t3phi", color_by="baseline")
        fig.savefig("t3phi.png")

Any quantity of AXES against any other: the measured ones (vis2, visamp,
visphi, t3amp, t3phi, flux) and the coordinates of each point (wavelength,
sf, baseline, pa, mjd, ha). The presets (KINDS) are the usual plots: "uv"
(the uv coverage, both signs), "vis2" and "t3phi" against spatial frequency
(of the triangle's longest baseline for T3), "visamp", "visphi" and "flux"
against wavelength, and "all" (one row of panels for each preset the data
has).

Every plot has one panel per instrument (panels="kind": per FT/SC kind;
"none": one panel); a panel with nothing to draw says why in its middle.
Points are coloured by COLOR_BY, with one legend for the whole figure that
names every group drawn, or a colour bar where the groups are more than
LEGEND_MAX or continuous (wavelength). Phases are drawn within -180..180
degrees. Flagged points are left out, or drawn hollow with
show_flagged=True.

What matplotlib can draw: each group of points is one collection of markers
(in SVG and PDF drawn as pixels above RASTER_ABOVE points), its error bars
paths of at most ERRORBAR_CHUNK bars (one path of millions overflows Agg),
and a panel of more than ERRORBARS_MAX points draws the error bars of an
evenly spread share of them, saying so in its corner.

The points, their selection, baseline names, nights and the coordinates of
each point come from the library (File.to_table and the selection
keywords); this module only places them on a page.
"""

import datetime
import math
import textwrap

import numpy as np

__all__ = ["axis", "axes", "AXES", "KINDS", "COLOR_BY", "PANELS", "LEGEND_MAX", "RASTER_ABOVE",
           "ERRORBARS_MAX", "ERRORBAR_CHUNK", "plot", "available"]

# name: (to_table column or measured quantity, label, scale of the drawn value, phase)
_MEASURED = {
    "vis2": ("VIS2DATA", "Squared visibility"),
    "visamp": ("VISAMP", "Visibility amplitude"),
    "visphi": ("VISPHI", "Visibility phase"),
    "t3amp": ("T3AMP", "Closure amplitude"),
    "t3phi": ("T3PHI", "Closure phase"),
    "flux": ("FLUXDATA", "Flux"),
}
_PHASES = ("VISPHI", "T3PHI")
# name: (to_table column, label, factor to the drawn unit)
_COORDINATES = {
    "wavelength": ("wavelength", u"Wavelength (\u00b5m)", 1e6),
    "sf": ("sf", u"Spatial frequency (10\u2076 rad\u207b\u00b9)", 1e-6),
    "baseline": ("baseline_length", "Baseline length (m)", 1.0),
    "pa": ("position_angle", u"Position angle (deg)", 1.0),
    "mjd": ("mjd", "MJD", 1.0),
    "ha": ("hour_angle", "Hour angle (h)", 1.0),
}
AXES = tuple(_MEASURED) + tuple(_COORDINATES)
_ALIASES = {"spatial-frequency": "sf", "spatial_frequency": "sf", "length": "baseline",
            "baseline-length": "baseline", "baseline_length": "baseline",
            "position-angle": "pa", "position_angle": "pa", "hour-angle": "ha",
            "hour_angle": "ha", "time": "mjd"}

# The presets: (x, y), and the uv coverage.
_PRESETS = {"uv": None, "vis2": ("sf", "vis2"), "t3phi": ("sf", "t3phi"),
            "visamp": ("wavelength", "visamp"), "visphi": ("wavelength", "visphi"),
            "flux": ("wavelength", "flux")}
KINDS = tuple(_PRESETS)
_TITLE = {"uv": "uv coverage", "vis2": "Squared visibility", "t3phi": "Closure phase",
          "visamp": "Visibility amplitude", "visphi": "Visibility phase", "flux": "Flux"}
# Against what a measured quantity is drawn when only it is named.
_DEFAULT_X = {"vis2": "sf", "visamp": "wavelength", "visphi": "wavelength", "t3amp": "sf",
              "t3phi": "sf", "flux": "wavelength"}

# Measured quantities that share their points (the same record and channel).
_SAME_POINTS = ({"visamp", "visphi"}, {"t3amp", "t3phi"})

COLOR_BY = ("instrument", "baseline", "wavelength", "target", "night", "file")
PANELS = ("instrument", "kind", "none")

# A legend names at most this many groups; more get a colour bar.
LEGEND_MAX = 30
# Above this many points an artist is drawn as pixels inside vector output,
# which would otherwise hold a path per marker.
RASTER_ABOVE = 5000
# A panel draws the error bars of at most this many points.
ERRORBARS_MAX = 200000
# Bars per path: Agg refuses a path that covers too many cells.
ERRORBAR_CHUNK = 5000
# Colours of a continuous colouring: one collection each, which Agg draws as
# markers stamped, far faster than a colour per point.
_LEVELS = 64

_UV_QUANTITIES = {"VISAMP", "VISPHI", "VIS2DATA", "T3AMP", "T3PHI", "FLUXDATA"}


def axis(name, what="axis"):
    """The name of AXES that `name` means (aliases such as 'hour-angle'
    too); ValueError for none."""
    if not isinstance(name, str):
        raise TypeError("%s must be a str, not %r" % (what, name))
    key = _ALIASES.get(name.lower(), name.lower())
    if key not in _MEASURED and key not in _COORDINATES:
        raise ValueError("%s must be one of %s, not %r" % (what, ", ".join(AXES), name))
    return key


def axes(x, y):
    """(x, y) of AXES that a plot of x (None: y's usual x) against y draws;
    ValueError for a pair no plot draws."""
    if y is None:
        raise ValueError("x needs y: what to draw against %s" % x)
    y = axis(y, "y")
    x = axis(x, "x") if x is not None else _DEFAULT_X.get(y)
    if x is None:
        raise ValueError("y=%r needs x" % y)
    if x == y:
        raise ValueError("x and y are both %s" % x)
    if x in _MEASURED and y in _MEASURED and {x, y} not in _SAME_POINTS:
        raise ValueError("%s and %s are not quantities of the same points" % (x, y))
    return x, y


class _Plot(object):
    """One plot: a preset, or x against y."""

    def __init__(self, name, x=None, y=None):
        self.name, self.x, self.y = name, x, y
        self.uv = name == "uv"

    @property
    def measured(self):
        return [a for a in (self.x, self.y) if a in _MEASURED]

    @property
    def quantities(self):
        if self.uv or not self.measured:
            return set(_UV_QUANTITIES)
        return {_MEASURED[a][0] for a in self.measured}

    @property
    def title(self):
        if self.name in _TITLE:
            return _TITLE[self.name]
        return "%s against %s" % (_label_of(self.y), _label_of(self.x).lower()
                                  if self.x not in ("mjd",) else "MJD")


def _label_of(a):
    return _MEASURED[a][1] if a in _MEASURED else _COORDINATES[a][1].split(" (")[0]


# ---------------------------------------------------------------- the data

def _data(files, plots, color_by, selection):
    quantities = set().union(*(p.quantities for p in plots))
    columns = {"extname", "insname", "quantity", "flag", "channel", "mjd", "file", "target"}
    if any(p.uv for p in plots):
        columns |= {"u", "v", "u2", "v2", "wavelength", "stations", "sf"}
    for p in plots:
        for a in (p.x, p.y):
            if a in _COORDINATES:
                columns.add(_COORDINATES[a][0])
        if p.measured:
            columns |= {"value", "error", "unit"}
    if len([p for p in plots if not p.uv and not p.measured]):
        columns |= {"u", "v", "u2", "v2"}
    columns |= {"instrument": set(), "baseline": {"stations"}, "wavelength": {"wavelength"},
                "target": {"target"}, "night": {"night"}, "file": set()}[color_by]
    parts = []
    for n, f in enumerate(files):
        d = f.to_table(quantities=quantities, columns=columns, **selection)
        d["file_index"] = np.full(len(d["flag"]), n, np.int64)
        parts.append(d)
    if len(parts) == 1:
        return parts[0]
    return {c: np.concatenate([p[c] for p in parts]) for c in parts[0]}


def _runs(d, idx):
    """Of the lines `idx` (ascending), where each point begins: a point's
    quantities are consecutive lines of one table, record and channel."""
    new = np.ones(len(idx), bool)
    if len(idx) > 1:
        same = idx[1:] == idx[:-1] + 1
        for key in ("channel", "mjd", "extname", "insname", "file_index", "u", "v"):
            if key not in d or not len(d[key]):
                continue
            a = d[key][idx]
            if a.dtype.kind == "f":
                same &= (a[1:] == a[:-1]) | (np.isnan(a[1:]) & np.isnan(a[:-1]))
            else:
                same &= a[1:] == a[:-1]
        new[1:] = ~same
    return new


def _pairs(stations):
    """The baselines of a T3 triangle "A-B-C": A-B, B-C and A-C."""
    parts = stations.split("-")
    if len(parts) != 3:
        return [stations] * 3
    a, b, c = parts
    return ["%s-%s" % (a, b), "%s-%s" % (b, c), "%s-%s" % (a, c)]


def _wrap_phase(a):
    return np.mod(a + 180.0, 360.0) - 180.0


class _Points(object):
    """What a plot draws: coordinates, error bars, flags and the line of the
    table each point comes from (for its panel and its colour)."""

    def __init__(self, x, y, xerr, yerr, flag, line):
        self.x, self.y, self.xerr, self.yerr, self.flag, self.line = x, y, xerr, yerr, flag, line
        self.y_line = line   # the line of y's quantity, where it is another


def _value(d, axis, sel):
    """(values, errors) of one axis on the lines `sel`."""
    if axis in _MEASURED:
        v, e = d["value"][sel], d["error"][sel]
        if _MEASURED[axis][0] in _PHASES:
            v = _wrap_phase(v)
        return v, e
    column, _, scale = _COORDINATES[axis]
    v = d[column][sel]
    return (v * scale if scale != 1.0 else v), None


def _points(d, p):
    if p.uv:
        return _uv_points(d)
    q = d["quantity"]
    if len(p.measured) == 2:
        # A point's quantities are consecutive lines: each line of x's
        # quantity with the next, where that is y's of the same point.
        qx, qy = _MEASURED[p.x][0], _MEASURED[p.y][0]
        first = np.nonzero(q == qx)[0]
        nxt = np.minimum(first + 1, len(q) - 1)
        prv = np.maximum(first - 1, 0)
        lines = []
        for partner in (nxt, prv):
            ok = (q[partner] == qy) & (partner != first)
            pair = np.stack([first[ok], partner[ok]], axis=1).ravel()
            ok[ok] = ~_runs(d, np.sort(pair))[1::2] if len(pair) else ok[ok]
            lines.append((first[ok], partner[ok]))
        a = np.concatenate([lines[0][0], lines[1][0]])
        b = np.concatenate([lines[0][1], lines[1][1]])
        order = np.argsort(a, kind="stable")
        a, b = a[order], b[order]
        x, xe = _value(d, p.x, a)
        y, ye = _value(d, p.y, b)
        pts = _Points(x, y, xe, ye, d["flag"][a] | d["flag"][b], a)
        pts.y_line = b
        return pts
    if len(p.measured) == 1:
        m = p.measured[0]
        sel = np.nonzero(q == _MEASURED[m][0])[0]
    else:
        # Coordinates only: each point once, flagged where all its lines are.
        every = np.arange(len(q))
        new = _runs(d, every)
        ids = np.cumsum(new) - 1
        unflagged = np.bincount(ids, weights=~d["flag"], minlength=int(ids[-1]) + 1) > 0 \
            if len(ids) else np.zeros(0, bool)
        sel = every[new]
        x, _ = _value(d, p.x, sel)
        y, _ = _value(d, p.y, sel)
        return _Points(x, y, None, None, ~unflagged, sel)
    x, xe = _value(d, p.x, sel)
    y, ye = _value(d, p.y, sel)
    return _Points(x, y, xe, ye, d["flag"][sel], sel)


def _uv_points(d):
    """(u/lambda, v/lambda) of every baseline and channel of OI_VIS, OI_VIS2
    and OI_T3 (a triangle's three sides), each point once per line."""
    kinds = d["extname"]
    two = np.nonzero((kinds == "OI_VIS") | (kinds == "OI_VIS2"))[0]
    two = two[_runs(d, two)]
    three = np.nonzero(kinds == "OI_T3")[0]
    three = three[_runs(d, three)]
    lam = d["wavelength"]
    lines, us, vs, sides = [two], [d["u"][two] / lam[two]], [d["v"][two] / lam[two]], \
        [np.zeros(len(two), np.int8)]
    if len(three):
        u1, v1, u2, v2 = (d[k][three] for k in ("u", "v", "u2", "v2"))
        for i, (u, v) in enumerate(((u1, v1), (u2, v2), (u1 + u2, v1 + v2))):
            lines.append(three)
            us.append(u / lam[three])
            vs.append(v / lam[three])
            sides.append(np.full(len(three), i + 1, np.int8))
    line = np.concatenate(lines)
    # In rad^-1 until each point is found once (the drawing scales them).
    pts = _Points(np.concatenate(us), np.concatenate(vs), None, None, d["flag"][line], line)
    pts.side = np.concatenate(sides)
    return pts


def _factorize(values):
    """(codes, names in order of first appearance) of an array of names or
    numbers. The table's lines come in long runs of one name (a table, a
    record), so only the first of each run is looked up."""
    n = len(values)
    if n == 0:
        return np.zeros(0, np.int64), []
    change = np.empty(n, bool)
    change[0] = True
    np.not_equal(values[1:], values[:-1], out=change[1:])
    heads = np.flatnonzero(change)
    lookup = {}
    codes = np.fromiter((lookup.setdefault(v, len(lookup)) for v in values[heads].tolist()),
                        np.int64, len(heads))
    return np.repeat(codes, np.diff(np.append(heads, n))), list(lookup)


def _night_name(day):
    if day == np.iinfo(np.int64).min:
        return "(no date)"
    return "night of %s" % (datetime.date(1858, 11, 17) + datetime.timedelta(days=int(day)))


def _file_name(f):
    n = getattr(f, "name", None) or "(new file)"
    return n.rsplit("/", 1)[-1]


def _color_names(d, pts, color_by, files):
    """The colour group's name of each point."""
    if color_by == "baseline":
        names = d["stations"][pts.line]
        if getattr(pts, "side", None) is not None and (pts.side > 0).any():
            # A side of a triangle is coloured as that baseline.
            t3 = pts.side > 0
            codes, found = _factorize(names[t3])
            sides = np.array([_pairs(s) for s in found], dtype=object).reshape(len(found), 3)
            names = names.copy()
            names[t3] = sides[codes, pts.side[t3] - 1]
        return names
    if color_by == "instrument":
        return d["insname"][pts.line]
    if color_by == "target":
        return d["target"][pts.line]
    if color_by == "file":
        return d["file_index"][pts.line]
    if color_by == "night":
        return d["night"][pts.line]
    raise AssertionError(color_by)


def _instrument_kind(name):
    """The panel of an instrument with panels="kind": the name up to its FT
    or SC word (GRAVITY_SC_P1 and GRAVITY_SC_P2 share GRAVITY_SC)."""
    words = name.split("_")
    for i, w in enumerate(words):
        if w.upper() in ("FT", "SC"):
            return "_".join(words[:i + 1])
    return name


# ---------------------------------------------------------------- drawing

def _colors(n):
    import matplotlib
    if n <= 10:
        cmap = matplotlib.colormaps["tab10"]
    elif n <= 20:
        cmap = matplotlib.colormaps["tab20"]
    else:
        cmap = matplotlib.colormaps["turbo"]
        return [cmap(0.05 + 0.9 * i / max(n - 1, 1)) for i in range(n)]
    return [cmap(i) for i in range(n)]


def _label(name):
    return name if name else "(unnamed)"


def _errorbars(ax, x, y, xerr, yerr, color, hollow, every):
    """The error bars of a group as paths of move/line pairs, every
    `every`-th point's, at most ERRORBAR_CHUNK bars a path."""
    import matplotlib.patches
    import matplotlib.path
    made = []
    for err, vertical in ((yerr, True), (xerr, False)):
        if err is None:
            continue
        ok = np.isfinite(err) & (err != 0)
        if every > 1:
            ok[np.arange(len(ok)) % every != 0] = False
        bx, by, e = x[ok], y[ok], np.abs(err[ok])
        if not len(bx):
            continue
        verts = np.empty((2 * len(bx), 2))
        if vertical:
            verts[0::2, 0] = verts[1::2, 0] = bx
            verts[0::2, 1], verts[1::2, 1] = by - e, by + e
        else:
            verts[0::2, 1] = verts[1::2, 1] = by
            verts[0::2, 0], verts[1::2, 0] = bx - e, bx + e
        step = 2 * ERRORBAR_CHUNK
        for start in range(0, len(verts), step):
            v = verts[start:start + step]
            codes = np.tile(np.array([matplotlib.path.Path.MOVETO, matplotlib.path.Path.LINETO],
                                     matplotlib.path.Path.code_type), len(v) // 2)
            patch = matplotlib.patches.PathPatch(matplotlib.path.Path(v, codes), fill=False,
                                                 edgecolor=color, lw=0.6,
                                                 alpha=0.5 if hollow else 0.8)
            patch.set_gid("errorbars")
            if len(v) // 2 > RASTER_ABOVE:
                patch.set_rasterized(True)
            # add_patch would walk every segment for the data limits.
            ax.add_artist(patch)
            made.append(patch)
        fin = np.isfinite(verts).all(axis=1)
        if fin.any():
            ax.update_datalim([verts[fin].min(axis=0), verts[fin].max(axis=0)])
    return made


def _empty(ax, why):
    ax.text(0.5, 0.5, why, transform=ax.transAxes, ha="center", va="center",
            color="0.35", wrap=True, gid="empty")
    ax.set_xticks([])
    ax.set_yticks([])


def _units(d, p, pts, where, npanels):
    """[{axis: units of its quantity}] of each panel."""
    out = [{} for _ in range(npanels)]
    if p.uv or "unit" not in d or not len(d["unit"]):
        return out
    for a in p.measured:
        codes, names = _factorize(d["unit"][pts.y_line if a == p.y else pts.line])
        for j in range(npanels):
            out[j][a] = {names[c] for c in np.unique(codes[where == j]).tolist()} - {""}
    return out


def _set_labels(ax, p, sel_units):
    def label(a, units):
        if a in _COORDINATES:
            return _COORDINATES[a][1]
        text = _MEASURED[a][1]
        if _MEASURED[a][0] in _PHASES:
            units = units or {"deg"}
        return text + (" (%s)" % ", ".join(sorted(units)) if units else "")
    if p.uv:
        ax.set_xlabel(u"u / \u03bb (10\u2076 rad\u207b\u00b9)")
        ax.set_ylabel(u"v / \u03bb (10\u2076 rad\u207b\u00b9)")
        return
    ax.set_xlabel(label(p.x, sel_units.get(p.x, set())))
    ax.set_ylabel(label(p.y, sel_units.get(p.y, set())))


def _title_lines(text, width):
    return "\n".join(textwrap.wrap(text, width=max(int(width), 20))) or text


class _Colouring(object):
    """Colour of each group, the same in every panel: categories, or a
    continuous quantity quantised into levels."""

    def __init__(self, color_by):
        self.color_by = color_by
        self.continuous = color_by == "wavelength"
        self.names = []        # categories in drawing order

    def collect(self, names):
        seen = set(self.names)
        for n in names:
            if n not in seen:
                seen.add(n)
                self.names.append(n)

    def finish(self, files, lo=None, hi=None):
        import matplotlib
        import matplotlib.colors
        if self.continuous:
            self.norm = matplotlib.colors.Normalize(lo, hi)
            self.cmap = matplotlib.colormaps["viridis"].resampled(_LEVELS)
            self.bar = True
            return
        self.files = [_file_name(f) for f in files]
        if self.color_by == "night":
            self.names.sort(key=lambda n: (n == np.iinfo(np.int64).min, n))
        elif self.color_by == "file":
            self.names.sort()   # input order
        else:
            self.names.sort(key=lambda n: (n == "", n))
        self.colors = dict(zip(self.names, _colors(len(self.names))))
        self.bar = len(self.names) > LEGEND_MAX

    def label(self, name):
        if self.color_by == "night":
            return _night_name(name)
        if self.color_by == "file":
            return self.files[name]
        return _label(name)


def _draw_panel(ax, p, pts, at, colouring, show_flagged, errorbars, group_names):
    """Draws the points `at` (indices into pts) on ax; returns why there is
    nothing, or None."""
    x, y, flag = pts.x[at], pts.y[at], pts.flag[at]
    xe = pts.xerr[at] if pts.xerr is not None else None
    ye = pts.yerr[at] if pts.yerr is not None else None
    finite = np.isfinite(x) & np.isfinite(y)
    if not len(at):
        return None
    if not finite.any():
        return "no finite values"
    shown = finite & (~flag | show_flagged)
    if not shown.any():
        return "every point flagged\n(--show-flagged draws them)"
    if colouring.continuous:
        lo, hi = colouring.norm.vmin, colouring.norm.vmax
        v = group_names[at]
        known = np.isfinite(v)
        level = np.clip(((np.where(known, v, lo) - lo) / ((hi - lo) or 1.0) * _LEVELS)
                        .astype(np.int64), 0, _LEVELS - 1)
        level[~known] = -1
        codes, names = level, None
    else:
        codes, names = _factorize(group_names[at])
    if p.uv:
        # Each (group, u, v) once: solid where any of its lines is unflagged.
        key = np.lexsort((y, x, codes))
        key = key[finite[key]]
        sx, sy, sc = x[key], y[key], codes[key]
        first = np.ones(len(key), bool)
        first[1:] = (sx[1:] != sx[:-1]) | (sy[1:] != sy[:-1]) | (sc[1:] != sc[:-1])
        ids = np.cumsum(first) - 1
        unflagged = np.bincount(ids, weights=~flag[key], minlength=int(ids[-1]) + 1) > 0
        x, y, codes = sx[first] / 1e6, sy[first] / 1e6, sc[first]
        flag = ~unflagged
        del key, sx, sy, sc, first, ids, unflagged
        xe = ye = None
        shown = ~flag | show_flagged
    n_shown = int(shown.sum())
    every = int(math.ceil(n_shown / float(ERRORBARS_MAX))) if n_shown > ERRORBARS_MAX else 1
    if errorbars and every > 1 and (xe is not None or ye is not None):
        ax.text(0.01, 0.01, "error bars of 1 point in %d" % every, transform=ax.transAxes,
                fontsize="x-small", color="0.4", gid="thinned")
    size = 9 if n_shown <= 20000 else 3
    order = np.argsort(codes * 2 + flag, kind="stable")
    key = (codes * 2 + flag)[order]
    bounds = np.flatnonzero(np.diff(key)) + 1
    drawn = []
    for run in np.split(order, bounds):
        if not len(run):
            continue
        code, hollow = int(codes[run[0]]), bool(flag[run[0]])
        if hollow and not show_flagged:
            continue
        run = run[shown[run]] if not p.uv else run
        if not len(run):
            continue
        if colouring.continuous:
            c = colouring.cmap(code) if code >= 0 else (0.6, 0.6, 0.6, 1.0)
            name = None
        else:
            name = names[code]
            c = colouring.colors[name]
        rx, ry = x[run], y[run]
        if p.uv:  # both signs
            rx, ry = np.concatenate([rx, -rx]), np.concatenate([ry, -ry])
        if errorbars and not p.uv:
            _errorbars(ax, rx, ry, xe[run] if xe is not None else None,
                       ye[run] if ye is not None else None, c, hollow, every)
        # Filled markers without an edge: half the drawing.
        coll = ax.scatter(rx, ry, s=size if not p.uv else 6, marker="o",
                          linewidths=0.8 if hollow else 0, zorder=2.5,
                          facecolors="none" if hollow else [c], edgecolors=[c],
                          label=None if colouring.continuous else colouring.label(name))
        coll.set_gid("flagged" if hollow else "points")
        if len(rx) > RASTER_ABOVE:
            coll.set_rasterized(True)
        drawn.append((name, hollow))
    return drawn


def available(d):
    """{preset: None if it can be drawn, else why not} for the presets the
    data holds, from a to_table() dict."""
    out = {}
    kinds = set(d["extname"].tolist())
    quantities = set(d["quantity"].tolist())
    if kinds:
        baselines = kinds & {"OI_VIS", "OI_VIS2", "OI_T3"}
        if not baselines:
            out["uv"] = "no uv coordinates (OI_FLUX has none)"
        elif "sf" in d and len(d["sf"]):
            sel = np.isin(d["extname"], list(baselines))
            out["uv"] = None if np.isfinite(d["sf"][sel]).any() else \
                "no uv coordinates with known wavelengths"
        else:
            out["uv"] = None
    for kind, xy in _PRESETS.items():
        if xy is None:
            continue
        q = _MEASURED[xy[1]][0]
        if q not in quantities:
            continue
        sel = d["quantity"] == q
        x = d[_COORDINATES[xy[0]][0]]
        if np.isfinite(x[sel]).any():
            out[kind] = None
        else:
            out[kind] = ("no spatial frequencies (no wavelengths or uv coordinates)"
                         if xy[0] == "sf" else "no wavelengths")
    return out


def _suptitle(files, d, width):
    names = ", ".join(_file_name(f) for f in files)
    targets = sorted(set(d["target"].tolist()) - {""}) if "target" in d else []
    title = names
    if targets:
        shown = targets if len(targets) <= 12 else targets[:12]
        title += u" \u2014 " + ", ".join(shown)
        if len(targets) > len(shown):
            title += " and %d more targets" % (len(targets) - len(shown))
    return _title_lines(title, width)


def plot(files, kind=None, x=None, y=None, color_by="instrument", log=False,
         panels="instrument", show_flagged=False, errorbars=True, figure=None, **selection):
    """A matplotlib Figure of oidata.File objects (one, or a list), with the
    selection keywords of File.to_table().

    kind is a preset of KINDS or "all" (the default); or x and y name two of
    AXES (y alone: against its usual x). color_by is one of COLOR_BY; log
    True (or "y") draws y on a log scale, "x" or "xy" the others; panels one
    of PANELS. The figure's `left_out` lists (preset, why) for each preset of
    "all" that the data could not give; a single plot that cannot be drawn
    raises ValueError saying why.
    """
    import matplotlib.figure
    if not isinstance(files, (list, tuple)):
        files = [files]
    if color_by not in COLOR_BY:
        raise ValueError("color_by must be one of %s, not %r" % (", ".join(COLOR_BY), color_by))
    if panels not in PANELS:
        raise ValueError("panels must be one of %s, not %r" % (", ".join(PANELS), panels))
    logs = {True: "y", False: "", None: ""}.get(log, log) if not isinstance(log, str) else log
    if logs not in ("", "x", "y", "xy", "yx"):
        raise ValueError("log must be True, False, 'x', 'y' or 'xy', not %r" % (log,))
    if x is not None or y is not None:
        if kind not in (None, "all"):
            raise ValueError("give kind or x and y, not both")
        x, y = axes(x, y)
        plots = [_Plot("%s-%s" % (x, y), x, y)]
        for k, xy in _PRESETS.items():
            if xy == (x, y):
                plots = [_Plot(k, x, y)]
        single = True
    else:
        kind = "all" if kind is None else kind
        if kind != "all" and kind not in KINDS:
            raise ValueError("kind must be one of %s or 'all', not %r" % (", ".join(KINDS), kind))
        names = KINDS if kind == "all" else [kind]
        plots = [_Plot(k, *(_PRESETS[k] or ())) for k in names]
        single = kind != "all"
    d = _data(files, plots, color_by, selection)

    # Which plots the data can give.
    left_out = []
    if not single:
        can = available(d)
        plots = [p for p in plots if can.get(p.name, False) is None]
        left_out = [(k, can[k]) for k in KINDS if can.get(k)]
        if not plots:
            why = "; ".join("%s: %s" % kl for kl in left_out) or "no data points"
            raise ValueError("nothing to plot (%s)" % why)
    points = [_points(d, p) for p in plots]
    if single:
        p, pts = plots[0], points[0]
        can = available(d) if p.name in KINDS else {}
        if can.get(p.name):
            raise ValueError("cannot plot %s: %s" % (p.name, can[p.name]))
        if not len(pts.line):
            what = "OI_VIS, OI_VIS2 or OI_T3 data" if p.uv else \
                " and ".join(_MEASURED[a][0] for a in p.measured) + " data" \
                if p.measured else "data points"
            raise ValueError("nothing to plot: no %s" % what)
        if not (np.isfinite(pts.x) & np.isfinite(pts.y)).any():
            raise ValueError("cannot plot %s against %s: no point has both" % (p.y, p.x))

    # Panels: the instruments (or their kinds) of the data, in name order.
    ins = d["insname"]
    if panels == "none":
        panel_of = np.zeros(len(ins), np.int64)
        panel_names = [""]
    else:
        names = ins if panels == "instrument" else \
            np.array([_instrument_kind(n) for n in ins.tolist()], dtype=object)
        codes, found = _factorize(names)
        ordered = sorted(found, key=lambda n: (n == "", n))
        rank = np.array([ordered.index(n) for n in found], np.int64)
        panel_of = rank[codes] if len(codes) else codes
        panel_names = ordered or [""]

    # Colours, the same in every panel and plot.
    colouring = _Colouring(color_by)
    groups = []
    if colouring.continuous:
        lam = d["wavelength"] * 1e6
        for pts in points:
            groups.append(lam[pts.line])
        fin = lam[np.isfinite(lam)]
        colouring.finish(files, *((fin.min(), fin.max()) if len(fin) else (0, 1)))
    else:
        for pts in points:
            g = _color_names(d, pts, color_by, files)
            groups.append(g)
            shown = pts.flag == 0 if not show_flagged else np.ones(len(g), bool)
            colouring.collect(set(g[shown & np.isfinite(pts.x) & np.isfinite(pts.y)].tolist()))
        colouring.finish(files)

    # Layout: each plot a row of panels (four at most a row); one panel each:
    # two plots a row.
    npanels = len(panel_names)
    if npanels == 1:
        ncols = 1 if len(plots) == 1 else 2
        cells = [(i, 0) for i in range(len(plots))]
        nrows = int(math.ceil(len(plots) / float(ncols)))
    else:
        ncols = min(npanels, 4)
        per = int(math.ceil(npanels / float(ncols)))
        cells = [(i, j) for i in range(len(plots)) for j in range(npanels)]
        nrows = per * len(plots)
    # What the drawing needs of the table, so that it is freed before: a
    # page of millions of points holds no second copy of them.
    where = [panel_of[pts.line] if len(pts.line) else np.zeros(0, np.int64) for pts in points]
    units = [_units(d, p, pts, pp, npanels) for p, pts, pp in zip(plots, points, where)]
    del panel_of
    width = 5.6 * ncols + (1.8 if not colouring.bar else 1.2)
    page_title = _suptitle(files, d, width * 11)
    d = None
    fig = figure or matplotlib.figure.Figure(figsize=(width, 4.2 * nrows + 0.6),
                                             layout="constrained")
    grid = fig.add_gridspec(nrows, ncols)
    made, drawn = [], []
    for n, (i, j) in enumerate(cells):
        if npanels == 1:
            r, c = divmod(i, ncols)
        else:
            r, c = i * int(math.ceil(npanels / float(ncols))) + j // ncols, j % ncols
        ax = fig.add_subplot(grid[r, c])
        p, pts = plots[i], points[i]
        at = np.nonzero(where[i] == j)[0]
        title = p.title if not panel_names[j] else "%s \u2014 %s" % (p.title, panel_names[j])
        ax.set_title(_title_lines(title, 5.6 * 11), fontsize="medium")
        result = _draw_panel(ax, p, pts, at, colouring, show_flagged, errorbars, groups[i])
        if result is None:
            result = "no %s" % ("OI_VIS, OI_VIS2 or OI_T3" if p.uv else
                                " or ".join(_MEASURED[a][0] for a in p.measured)
                                if p.measured else "data") + \
                (" for %s" % panel_names[j] if panel_names[j] else "")
        if isinstance(result, str):
            _empty(ax, result)
        else:
            drawn += result
        _set_labels(ax, p, units[i][j])
        if p.uv:
            ax.set_aspect("equal", adjustable="datalim")
            ax.axhline(0, color="0.85", lw=0.5, zorder=0)
            ax.axvline(0, color="0.85", lw=0.5, zorder=0)
        elif not isinstance(result, str):
            if "x" in logs:
                ax.set_xscale("log")
            if "y" in logs:
                ax.set_yscale("log")
            for a, which in ((p.x, ax.xaxis), (p.y, ax.yaxis)):
                if a == "mjd" and which.get_scale() == "linear":
                    # Whole dates, not an offset in powers of ten.
                    import matplotlib.ticker
                    which.set_major_locator(matplotlib.ticker.MaxNLocator(5))
                    which.get_major_formatter().set_useOffset(False)
        ax.grid(True, lw=0.3, alpha=0.5)
        ax.panel = panel_names[j]
        made.append(ax)

    _key(fig, made, colouring, drawn, show_flagged)
    fig.suptitle(page_title)
    fig.left_out = left_out
    return fig


def _key(fig, axes, colouring, drawn, show_flagged):
    """One legend naming every group drawn, or a colour bar."""
    import matplotlib
    import matplotlib.cm
    import matplotlib.colors
    import matplotlib.lines
    if not drawn:
        return
    if colouring.continuous:
        sm = matplotlib.cm.ScalarMappable(colouring.norm, colouring.cmap)
        bar = fig.colorbar(sm, ax=axes, label=u"Wavelength (\u00b5m)", shrink=0.9)
        bar.ax.set_gid("colorbar")
        return
    names = [n for n in colouring.names if any(d[0] == n for d in drawn)]
    labels = [colouring.label(n) for n in names]
    hollow = show_flagged and any(d[1] for d in drawn)
    if len(names) > LEGEND_MAX:
        cmap = matplotlib.colors.ListedColormap([colouring.colors[n] for n in names])
        norm = matplotlib.colors.BoundaryNorm(np.arange(len(names) + 1) - 0.5, len(names))
        sm = matplotlib.cm.ScalarMappable(norm, cmap)
        bar = fig.colorbar(sm, ax=axes, shrink=0.95,
                           label=colouring.color_by + (" (hollow: flagged)" if hollow else ""))
        step = int(math.ceil(len(names) / 40.0))
        bar.set_ticks(np.arange(0, len(names), step))
        bar.set_ticklabels(labels[::step], fontsize="x-small")
        bar.ax.set_gid("colorbar")
        return
    handles = [matplotlib.lines.Line2D([], [], ls="", marker="o", markersize=6,
                                       markerfacecolor=colouring.colors[n],
                                       markeredgewidth=0, label=l)
               for n, l in zip(names, labels)]
    if hollow:
        handles.append(matplotlib.lines.Line2D([], [], ls="", marker="o", markersize=6,
                                               markerfacecolor="none",
                                               markeredgecolor="0.3", label="flagged"))
    top = [a for a in axes if a.get_subplotspec().rowspan.start == 0]
    host = max(top, key=lambda a: a.get_subplotspec().colspan.start)
    ncol = 1 if len(handles) <= 16 else 2
    host.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0),
                borderaxespad=0.0, fontsize="small" if len(handles) <= 12 else "x-small",
                ncol=ncol, title=colouring.color_by, title_fontsize="small")
    fig.legend_host = host
