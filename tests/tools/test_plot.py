"""File.to_table against quorvel-export, the plots against astropy (points
counted from matplotlib's artists), and quorvel-plot as a user runs it.

Run by ctest, one test class per entry: test_plot.py ClassName, with the
oidata package on PYTHONPATH and QUORVEL_EXPORT, QUORVEL_PLOT, QUORVEL_SAMPLE,
QUORVEL_DATA in the environment.
"""
import csv
import datetime
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

import numpy as np
from astropy.io import fits

import matplotlib
matplotlib.use("Agg")
import oidata  # noqa: E402
import oidata.plot  # noqa: E402
from oidata import table  # noqa: E402
from scratch import ScratchDir  # noqa: E402

EXPORT = os.environ.get("QUORVEL_EXPORT", "quorvel-export")
PLOT = os.environ.get("QUORVEL_PLOT", "quorvel-plot")
SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
DATA = os.environ.get("QUORVEL_DATA", "tests/data")
GRAVITY = os.path.join(DATA, "gravity-rev2.fits")
AMBER = os.path.join(DATA, "amber-rev1.fits")
SOURCE = os.environ.get("QUORVEL_SOURCE_DIR", ".")


def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, timeout=300,
                          env=dict(os.environ, LC_ALL="C"))


def exported(path, *options):
    r = run([EXPORT] + list(options) + [path])
    assert r.returncode == 0, r.stderr
    lines = list(csv.reader(io.StringIO(r.stdout.decode())))
    return lines[0], lines[2:]  # the second line gives the units


def with_empty_tables(test):
    """The sample with an OI_VIS, OI_VIS2 and OI_T3 of no rows after its own."""
    d = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, d, True)
    path = os.path.join(d, "empty-tables.fits")
    with fits.open(SAMPLE) as h:
        for name in ("OI_VIS", "OI_VIS2", "OI_T3"):
            h.append(fits.BinTableHDU(data=h[name].data[:0], header=h[name].header))
        h.writeto(path)
    return path


class ToTable(unittest.TestCase):
    """File.to_table() is quorvel-export's text as arrays."""

    def assertSame(self, t, header, lines, where):
        self.assertEqual(header, list(table.COLUMNS))
        self.assertEqual(len(t["value"]), len(lines), where)
        for i, name in enumerate(table.COLUMNS):
            col = t[name]
            text = [l[i] for l in lines]
            if col.dtype == object:
                self.assertEqual(col.tolist(), text, "%s: %s" % (where, name))
            elif col.dtype == bool:
                self.assertEqual(["true" if x else "false" for x in col], text, name)
            elif col.dtype.kind == "i":
                self.assertEqual(col.tolist(), [int(x) for x in text], name)
            else:
                want = np.array([float(x) if x else np.nan for x in text])
                if name in ("wavelength", "bandwidth"):  # single precision in the file
                    col, want = col.astype(np.float32), want.astype(np.float32)
                np.testing.assert_array_equal(col, want, "%s: %s" % (where, name))

    def test_flux_and_stations_of_a_revision_2_file(self):
        with oidata.open(GRAVITY) as f:
            for options, selection in ((["--accept-flux=0"], dict(accept_flux=False)),
                                       (["--baseline=C1-D0"], dict(baseline=[("C1", "D0")]))):
                with self.subTest(options=options):
                    header, lines = exported(GRAVITY, *options)
                    self.assertSame(f.to_table(**selection), header, lines, options)

    def test_whole_files(self):
        for path in (SAMPLE, GRAVITY, AMBER):
            with self.subTest(file=path), oidata.open(path) as f:
                header, lines = exported(path)
                self.assertSame(f.to_table(), header, lines, path)

    def test_empty_data_tables_add_nothing(self):
        with oidata.open(with_empty_tables(self)) as f, oidata.open(SAMPLE) as g:
            got, want = f.to_table(), g.to_table()
        for name in table.COLUMNS:
            if name != "file":
                np.testing.assert_array_equal(got[name], want[name], name)

    def test_selections(self):
        cases = [
            (["--insname=SYNTH_K25", "--target-id=2"], dict(insname="SYNTH_K25", target_id=2)),
            (["--wave-min=1600", "--wave-max=2200", "--bas-min=30"],
             dict(wave_min=1600, wave_max=2200.0, bas_min="30")),
            (["--snr-min=10", "--accept-flagged=0", "--accept-t3amp=0"],
             dict(snr_min=10, accept_flagged=False, accept_t3amp=False)),
            (["--mjd-max=58902.1", "--accept-vis=0", "--arrname=SYNTH_4T"],
             dict(mjd_max=58902.1, accept_vis=False, arrname="SYNTH_4T")),
            (["--target=Synth_UD_star", "--baseline=S01-S07", "--baseline=S07-S12",
              "--baseline=s12-s01"],
             dict(target="Synth_UD_star", baseline=["S01-S07", ("S07", "S12"), "s12-s01"])),
            (["--target-id=1,2", "--exclude-station=S01", "--station=S07,S12,S20"],
             dict(target_id=[1, 2], exclude_station="S01", station=["S07", "S12,S20"])),
        ]
        with oidata.open(SAMPLE) as f:
            every = len(f.to_table()["value"])
            for options, selection in cases:
                with self.subTest(options=options):
                    header, lines = exported(SAMPLE, *options)
                    t = f.to_table(**selection)
                    self.assertSame(t, header, lines, options)
                    self.assertTrue(0 < len(lines) < every or "--snr-min=10" in options)


# Expected points, from astropy alone.
QUANTITY = {"vis2": ("OI_VIS2", "VIS2DATA", "VIS2ERR"), "t3phi": ("OI_T3", "T3PHI", "T3PHIERR"),
            "t3amp": ("OI_T3", "T3AMP", "T3AMPERR"),
            "visamp": ("OI_VIS", "VISAMP", "VISAMPERR"), "visphi": ("OI_VIS", "VISPHI", "VISPHIERR"),
            "flux": ("OI_FLUX", "FLUXDATA", "FLUXERR")}
PRESETS = {"vis2": ("sf", "vis2"), "t3phi": ("sf", "t3phi"), "visamp": ("wavelength", "visamp"),
           "visphi": ("wavelength", "visphi"), "flux": ("wavelength", "flux")}


def data_column(h, name):
    names = {c.name.upper(): c.name for c in h.columns}
    if name == "FLUXDATA" and name not in names:
        name = "FLUX"
    return h.data[names[name]]


def astropy_points(path, quantity):
    """Every point of one quantity of AXES (vis2, t3phi, ...), from astropy:
    a dict of flat arrays (ins, value, error, flag, and each coordinate as
    the plots draw it: wavelength in um, sf in 10^6/rad, mjd, baseline
    length, position angle, and the names a colour may tell)."""
    ext, value, error = QUANTITY[quantity]
    cols = {k: [] for k in ("ins", "value", "error", "flag", "wavelength", "sf", "mjd",
                            "baseline", "pa", "ha", "stations", "target")}
    with fits.open(path) as f:
        waves = {h.header["INSNAME"]: h.data["EFF_WAVE"].astype(float)
                 for h in f[1:] if h.name == "OI_WAVELENGTH"}
        stations = {h.header["ARRNAME"]: dict(zip(h.data["STA_INDEX"].tolist(),
                                                  [n.strip() for n in h.data["STA_NAME"]]))
                    for h in f[1:] if h.name == "OI_ARRAY"}
        targets = dict(zip(f["OI_TARGET"].data["TARGET_ID"].tolist(),
                           [n.strip() for n in f["OI_TARGET"].data["TARGET"]]))
        ra = dict(zip(f["OI_TARGET"].data["TARGET_ID"].tolist(), f["OI_TARGET"].data["RAEP0"]))
        longitude = {h.header["ARRNAME"]: np.degrees(np.arctan2(h.header["ARRAYY"],
                                                                h.header["ARRAYX"]))
                     for h in f[1:] if h.name == "OI_ARRAY"}
        for h in f[1:]:
            if h.name != ext or len(h.data) == 0:
                continue
            d, lam = h.data, waves[h.header["INSNAME"]]
            shape = np.asarray(data_column(h, value)).shape
            if ext == "OI_T3":
                sides = [(d["U1COORD"], d["V1COORD"]), (d["U2COORD"], d["V2COORD"]),
                         (d["U1COORD"] + d["U2COORD"], d["V1COORD"] + d["V2COORD"])]
                lengths = np.array([np.hypot(u, v) for u, v in sides])
                longest = np.argmax(lengths, axis=0)  # ties to the first
                u = np.choose(longest, [s[0] for s in sides])
                v = np.choose(longest, [s[1] for s in sides])
            elif ext == "OI_FLUX":
                u = v = np.full(shape[0], np.nan)
            else:
                u, v = d["UCOORD"], d["VCOORD"]
            per_record = {"mjd": d["MJD"], "baseline": np.hypot(u, v),
                          "pa": np.degrees(np.arctan2(u, v)),
                          "ha": hour_angle(d["MJD"], longitude[h.header["ARRNAME"]],
                                           np.array([ra[t] for t in d["TARGET_ID"].tolist()])),
                          "target": [targets.get(t, "") for t in d["TARGET_ID"].tolist()]}
            if "STA_INDEX" in d.columns.names and ext != "OI_FLUX":
                names = stations.get(h.header.get("ARRNAME"), {})
                per_record["stations"] = ["-".join(names.get(i, str(i)) for i in row)
                                          for row in np.atleast_2d(d["STA_INDEX"]).tolist()]
            else:
                per_record["stations"] = [""] * shape[0]
            for k, a in per_record.items():
                cols[k].append(np.repeat(np.asarray(a, dtype=object if k in ("target", "stations")
                                                    else float), shape[1]))
            cols["ins"].append(np.full(shape[0] * shape[1], h.header["INSNAME"], dtype=object))
            cols["value"].append(np.asarray(data_column(h, value), float).ravel())
            cols["error"].append(np.asarray(data_column(h, error), float).ravel())
            cols["flag"].append(np.asarray(d["FLAG"], bool).ravel())
            cols["wavelength"].append(np.tile(lam * 1e6, shape[0]))
            cols["sf"].append((np.hypot(u, v)[:, None] / lam[None, :]).ravel() / 1e6)
    out = {k: np.concatenate(v) if v else np.zeros(0) for k, v in cols.items()}
    if quantity in ("t3phi", "visphi"):
        out["value"] = np.mod(out["value"] + 180, 360) - 180
    return out


def hour_angle(mjd, longitude, ra):
    """Hours, -12 to 12: astropy's mean sidereal time less the RA."""
    from astropy.utils import iers
    from astropy.time import Time
    import astropy.units
    iers.conf.auto_download = False   # no network: the tables astropy ships
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        lst = Time(np.asarray(mjd, float), format="mjd", scale="utc").sidereal_time(
            "mean", longitude=longitude * astropy.units.deg, model="IAU1982").deg
    return (np.mod(lst - ra + 180.0, 360.0) - 180.0) / 15.0


def expected_points(path, kind):
    """{instrument: (unflagged, flagged)} counts of finite points."""
    p = astropy_points(path, kind)
    ok = np.isfinite(p["value"])
    out = {}
    for ins in set(p["ins"].tolist()):
        at = ok & (p["ins"] == ins)
        out[ins] = (int((at & ~p["flag"]).sum()), int((at & p["flag"]).sum()))
    return out


def expected_uv(path):
    """{instrument: (solid, hollow)}: distinct (u/lambda, v/lambda) of every
    baseline and channel, solid where any of its data is unflagged."""
    points = {}
    with fits.open(path) as f:
        waves = {h.header["INSNAME"]: h.data["EFF_WAVE"].astype(float)
                 for h in f[1:] if h.name == "OI_WAVELENGTH"}
        for h in f[1:]:
            if h.name not in ("OI_VIS", "OI_VIS2", "OI_T3"):
                continue
            ins, d = h.header["INSNAME"], h.data
            lam = waves[ins]
            if h.name == "OI_T3":
                sides = [(d["U1COORD"], d["V1COORD"]), (d["U2COORD"], d["V2COORD"]),
                         (d["U1COORD"] + d["U2COORD"], d["V1COORD"] + d["V2COORD"])]
            else:
                sides = [(d["UCOORD"], d["VCOORD"])]
            flag = np.asarray(d["FLAG"], bool)
            for u, v in sides:
                for r in range(len(d)):
                    for k in range(len(lam)):
                        key = (ins, u[r] / lam[k], v[r] / lam[k])
                        points[key] = points.get(key, False) or not flag[r, k]
    out = {}
    for (ins, _, _), solid in points.items():
        a, b = out.get(ins, (0, 0))
        out[ins] = (a + solid, b + (not solid))
    return out


def panels(fig):
    """{panel name: axes} of the plot panels (not the colour bar)."""
    return {getattr(a, "panel", None): a for a in fig.axes if hasattr(a, "panel")}


def legend_of(fig):
    """{label: colour} of the figure's one legend."""
    legends = [a.get_legend() for a in fig.axes if a.get_legend() is not None]
    assert len(legends) <= 1, "one legend for the figure"
    if not legends:
        return {}
    handles = getattr(legends[0], "legend_handles", None) or legends[0].legendHandles
    return {t.get_text(): tuple(h.get_markerfacecolor()) if h.get_markerfacecolor() != "none"
            else "hollow" for t, h in zip(legends[0].get_texts(), handles)}


def drawn(ax, gid="points"):
    """{label: (n, colour)} of the collections of markers of one gid."""
    out = {}
    for c in ax.collections:
        if c.get_gid() != gid:
            continue
        colour = tuple(c.get_facecolor()[0] if gid == "points" else c.get_edgecolor()[0])
        n, seen = out.get(c.get_label(), (0, colour))
        assert np.allclose(seen, colour), "one colour per group"
        out[c.get_label()] = (n + len(c.get_offsets()), colour)
    return out


def offsets(ax, gid="points"):
    """The (x, y) drawn on ax, sorted."""
    xy = [np.asarray(c.get_offsets()) for c in ax.collections if c.get_gid() == gid]
    xy = np.concatenate(xy) if xy else np.zeros((0, 2))
    return by_x(xy)


def by_x(xy):
    """(x, y) rows sorted by x, then y where x agrees to the last bits."""
    return xy[np.lexsort((xy[:, 1], np.round(xy[:, 0], 9)))]


def texts(ax, gid):
    return [t.get_text() for t in ax.texts if t.get_gid() == gid]


def nights(path):
    """The nights of a file's data, local noon to local noon at its array."""
    out = set()
    with fits.open(path) as f:
        arrays = {h.header["ARRNAME"]: h.header for h in f[1:] if h.name == "OI_ARRAY"}
        for h in f[1:]:
            if h.name in ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX"):
                a = arrays.get(h.header.get("ARRNAME"), {})
                x, y = a.get("ARRAYX", 0.0), a.get("ARRAYY", 0.0)
                lon = np.degrees(np.arctan2(y, x)) if (x, y) != (0.0, 0.0) else 0.0
                for m in h.data["MJD"]:
                    day = int(np.floor(m + lon / 360.0 - 0.5))
                    out.add("night of %s" % (datetime.date(1858, 11, 17) +
                                             datetime.timedelta(days=day)))
    return out


def write_variant(test, source, name, edit):
    """A copy of `source` that edit(hdulist) changed, in a directory of the test."""
    d = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, d, True)
    path = os.path.join(d, name)
    with fits.open(source) as h:
        edit(h)
        h.writeto(path)
    return path


class Plots(unittest.TestCase):
    def check_kind(self, path, kind, show_flagged):
        """A preset: per instrument panel, its solid and hollow points counted
        against astropy, one error bar per point with an error, colours those
        of the one legend, which names every group drawn."""
        with oidata.open(path) as f:
            fig = oidata.plot.plot(f, kind=kind, show_flagged=show_flagged)
        self.assertEqual(fig.left_out, [])
        want = expected_uv(path) if kind == "uv" else expected_points(path, kind)
        scale = 2 if kind == "uv" else 1  # both signs
        shown = {k for k, v in want.items() if v[0] or (show_flagged and v[1])}
        legend = legend_of(fig)
        self.assertEqual(set(legend) - {"flagged"}, shown)
        self.assertEqual("flagged" in legend,
                         show_flagged and any(v[1] for k, v in want.items()))
        self.assertEqual(sorted(panels(fig)), sorted(want))
        for ins, ax in panels(fig).items():
            solid, hollow = drawn(ax), drawn(ax, "flagged")
            self.assertEqual({k: v[0] for k, v in solid.items()},
                             {ins: scale * want[ins][0]} if want[ins][0] else {})
            self.assertEqual(sum(v[0] for v in hollow.values()),
                             scale * want[ins][1] if show_flagged else 0)
            for label, (_, colour) in list(solid.items()) + list(hollow.items()):
                self.assertTrue(np.allclose(colour, legend[label]), label)
            if kind != "uv":
                bars = sum(len(b.get_path().vertices) // 2 for b in ax.patches
                           if b.get_gid() == "errorbars")
                p = astropy_points(path, kind)
                at = (p["ins"] == ins) & np.isfinite(p["value"]) & (~p["flag"] | show_flagged)
                err = p["error"][at]
                self.assertEqual(bars, int((np.isfinite(err) & (err != 0)).sum()))
            # Axes say what and in which unit; the title names the instrument.
            self.assertRegex(ax.get_xlabel(), r"\(10\u2076 rad\u207b\u00b9\)|\(\u00b5m\)")
            self.assertTrue(ax.get_ylabel())
            self.assertIn(ins, ax.get_title())
        self.assertIn(os.path.basename(path), fig._suptitle.get_text())
        return fig

    def test_every_kind(self):
        for path, kinds in ((SAMPLE, ("uv", "vis2", "t3phi", "visamp", "visphi")),
                            (GRAVITY, oidata.plot.KINDS),
                            (AMBER, ("uv", "vis2", "t3phi", "visamp", "visphi"))):
            for kind in kinds:
                for show in (False, True):
                    with self.subTest(file=path, kind=kind, show_flagged=show):
                        self.check_kind(path, kind, show)

    def test_axes_against_astropy(self):
        """--x/--y: the drawn (x, y) of each colour group are astropy's."""
        cases = [(SAMPLE, "mjd", "t3phi", "baseline"), (SAMPLE, "wavelength", "vis2", "target"),
                 (GRAVITY, "sf", "t3amp", "instrument"), (AMBER, "mjd", "visphi", "baseline"),
                 (SAMPLE, "visamp", "visphi", "target"), (GRAVITY, "wavelength", "flux", "target"),
                 (SAMPLE, "baseline", "vis2", "baseline"), (GRAVITY, "pa", "visamp", "baseline"),
                 (AMBER, "ha", "t3phi", "baseline"), (SAMPLE, "t3phi", "ha", "target")]
        for path, x, y, color_by in cases:
            with self.subTest(file=path, x=x, y=y, color_by=color_by), oidata.open(path) as f:
                fig = oidata.plot.plot(f, x=x, y=y, color_by=color_by)
                if y not in QUANTITY:   # a coordinate against a quantity
                    p = astropy_points(path, x)
                    xs, ys = p["value"], p[y]
                elif x in QUANTITY:
                    p = astropy_points(path, y)
                    xs, ys = astropy_points(path, x)["value"], p["value"]
                else:
                    p = astropy_points(path, y)
                    xs, ys = p[x], p["value"]
                group = {"baseline": p["stations"], "target": p["target"],
                         "instrument": p["ins"]}[color_by]
                ok = np.isfinite(xs) & np.isfinite(ys) & ~p["flag"]
                self.assertEqual(sorted(panels(fig)), sorted(set(p["ins"].tolist())))
                for ins, ax in panels(fig).items():
                    at = ok & (p["ins"] == ins)
                    counts = {g: int((at & (group == g)).sum()) for g in set(group[at].tolist())}
                    self.assertEqual({k: v[0] for k, v in drawn(ax).items()}, counts)
                    want = by_x(np.stack([xs[at], ys[at]], axis=1))
                    # Hour angles: astropy's sidereal time runs on UT1, the
                    # library's on UTC, under a second apart.
                    np.testing.assert_allclose(offsets(ax), want, rtol=1e-6,
                                               atol=3e-4 if "ha" in (x, y) else 0)
                self.assertEqual(set(legend_of(fig)), set(group[ok].tolist()))

    def test_phases_drawn_within_180(self):
        def turn(h):
            for name, col in (("OI_T3", "T3PHI"), ("OI_VIS", "VISPHI")):
                for t in h:
                    if t.name == name:
                        t.data[col] = t.data[col] + np.where(t.data[col] > 0, 360.0, -720.0)
        path = write_variant(self, SAMPLE, "turned.fits", turn)
        for kind in ("t3phi", "visphi"):
            with self.subTest(kind=kind), oidata.open(path) as f, oidata.open(SAMPLE) as g:
                turned, plain = (offsets(ax) for fig in (oidata.plot.plot(f, kind=kind),
                                                          oidata.plot.plot(g, kind=kind))
                                 for ax in [panels(fig)["SYNTH_H6"]])
                self.assertTrue((np.abs(turned[:, 1]) <= 180).all())
                np.testing.assert_allclose(turned, plain, atol=1e-9)

    def test_empty_panels_say_why(self):
        def flag_h6(h):
            for t in h:
                if t.name == "OI_VIS2" and t.header["INSNAME"] == "SYNTH_H6":
                    t.data["FLAG"][:] = True
                if t.name == "OI_T3" and t.header["INSNAME"] == "SYNTH_K25":
                    t.data["T3PHI"][:] = np.nan
        path = write_variant(self, SAMPLE, "flagged.fits", flag_h6)
        with oidata.open(path) as f:
            fig = oidata.plot.plot(f, kind="all")
            rows = {}
            for a in fig.axes:
                if hasattr(a, "panel"):
                    rows[(a.get_title().split(" \u2014 ")[0], a.panel)] = a
            h6 = rows[("Squared visibility", "SYNTH_H6")]
            self.assertEqual(texts(h6, "empty"), ["every point flagged\n(--show-flagged draws them)"])
            self.assertEqual(drawn(h6), {})
            self.assertEqual(texts(rows[("Closure phase", "SYNTH_K25")], "empty"),
                             ["no finite values"])
            self.assertEqual(texts(rows[("Closure phase", "SYNTH_H6")], "empty"), [])
            fig = oidata.plot.plot(f, kind="vis2", show_flagged=True)
            h6 = panels(fig)["SYNTH_H6"]
            self.assertEqual(texts(h6, "empty"), [])
            self.assertEqual(sum(v[0] for v in drawn(h6, "flagged").values()),
                             sum(expected_points(SAMPLE, "vis2")["SYNTH_H6"]))
        with oidata.open(GRAVITY) as a, oidata.open(SAMPLE) as b:
            fig = oidata.plot.plot([a, b], kind="all")
            flux = {a.panel: a for a in fig.axes if a.get_title().startswith("Flux")}
            self.assertEqual(texts(flux["SYNTH_H6"], "empty"), ["no FLUXDATA for SYNTH_H6"])
            self.assertEqual(texts(flux["GRAVITY_SC"], "empty"), [])

    def test_legend_complete_or_a_colour_bar(self):
        """Many targets: every one in the legend up to LEGEND_MAX, a colour
        bar naming them beyond; a long title wrapped within the figure."""
        def many_targets(n):
            def edit(h):
                names = ["STAR %02d WITH A LONG CATALOGUE NAME" % i for i in range(1, n + 1)]
                t = h["OI_TARGET"]
                rows = fits.FITS_rec.from_columns(t.columns, nrows=n)
                for c in t.columns.names:
                    rows[c][:] = t.data[c][0]
                rows["TARGET_ID"] = np.arange(1, n + 1)
                rows["TARGET"] = names
                h["OI_TARGET"] = fits.BinTableHDU(rows, header=t.header, name="OI_TARGET")
                k = 0
                for t in h:
                    if t.name in ("OI_VIS", "OI_VIS2", "OI_T3"):
                        t.data["TARGET_ID"] = (np.arange(len(t.data)) + k) % n + 1
                        k += len(t.data)
            return edit
        for n in (18, oidata.plot.LEGEND_MAX + 5):
            path = write_variant(self, SAMPLE, "targets%d.fits" % n, many_targets(n))
            with self.subTest(targets=n), oidata.open(path) as f:
                fig = oidata.plot.plot(f, kind="vis2", color_by="target")
                fig.canvas.draw()  # in the page, wrapped
                title = fig._suptitle
                self.assertGreater(title.get_text().count("\n"), 0)
                box = title.get_window_extent()
                self.assertLessEqual(box.x1 - box.x0, fig.bbox.width)
                names = {l for a in panels(fig).values() for l in drawn(a)}
                self.assertEqual(len(names), n)
                bars = [a for a in fig.axes if a.get_gid() == "colorbar"]
                if n <= oidata.plot.LEGEND_MAX:
                    self.assertEqual(set(legend_of(fig)), names)
                    self.assertEqual(bars, [])
                else:
                    self.assertEqual(legend_of(fig), {})
                    self.assertEqual(len(bars), 1)
                    labels = [t.get_text() for t in bars[0].get_yticklabels()]
                    step = int(np.ceil(n / 40.0))
                    self.assertEqual(labels, sorted(names)[::step])

    def test_flagged_groups_in_the_legend(self):
        """A baseline whose points are all flagged: in the legend (hollow
        points of its colour) only with show_flagged."""
        def flag_one(h):
            for t in h:
                if t.name == "OI_VIS2":
                    t.data["FLAG"][t.data["STA_INDEX"][:, 0] == t.data["STA_INDEX"][0, 0]] = True
        path = write_variant(self, SAMPLE, "one-flagged.fits", flag_one)
        with oidata.open(path) as f:
            hidden = oidata.plot.plot(f, kind="vis2", color_by="baseline")
            shown = oidata.plot.plot(f, kind="vis2", color_by="baseline", show_flagged=True)
        a, b = set(legend_of(hidden)), set(legend_of(shown)) - {"flagged"}
        self.assertLess(a, b)
        hollow_only = b - a
        for ax in panels(shown).values():
            for label, (_, colour) in drawn(ax, "flagged").items():
                self.assertTrue(np.allclose(colour, legend_of(shown)[label]))
            self.assertFalse(hollow_only & set(drawn(ax)))

    def test_colours_by_wavelength_night_and_file(self):
        with oidata.open(SAMPLE) as a, oidata.open(GRAVITY) as b:
            fig = oidata.plot.plot([a, b], kind="vis2", color_by="file")
            self.assertEqual(list(legend_of(fig)), ["sample.fits", "gravity-rev2.fits"])
            want = dict(expected_points(SAMPLE, "vis2"), **expected_points(GRAVITY, "vis2"))
            for ins, ax in panels(fig).items():
                self.assertEqual({k: v[0] for k, v in drawn(ax).items()},
                                 {"sample.fits" if ins.startswith("SYNTH") else
                                  "gravity-rev2.fits": want[ins][0]})
            fig = oidata.plot.plot([a, b], kind="vis2", color_by="night")
            self.assertEqual(sorted(legend_of(fig)), sorted(nights(SAMPLE) | nights(GRAVITY)))
            fig = oidata.plot.plot(a, kind="visamp", color_by="wavelength")
            bars = [x for x in fig.axes if x.get_gid() == "colorbar"]
            self.assertEqual(len(bars), 1)
            self.assertEqual(legend_of(fig), {})
            lo, hi = bars[0].get_ylim()
            self.assertAlmostEqual(lo, 1.525, 3)
            self.assertAlmostEqual(hi, 2.392, 3)
            # Every point in the colour of its wavelength: x is the wavelength.
            cmap, norm = fig.axes[0].collections[0].get_cmap(), None
            for ax in panels(fig).values():
                for c in ax.collections:
                    if c.get_gid() != "points":
                        continue
                    x = np.asarray(c.get_offsets())[:, 0]
                    level = np.clip(((x - lo) / (hi - lo) * 64).astype(int), 0, 63)
                    self.assertEqual(len(set(level.tolist())), 1)

    def test_panels_and_log(self):
        def polarisations(h):
            extra = []
            for t in list(h[1:]):
                if t.header.get("INSNAME") == "GRAVITY_SC":
                    t.header["INSNAME"] = "GRAVITY_SC_P1"
                    copy = t.copy()
                    copy.header["INSNAME"] = "GRAVITY_SC_P2"
                    extra.append(copy)
            h.extend(extra)
        path = write_variant(self, GRAVITY, "pol.fits", polarisations)
        want = expected_points(GRAVITY, "vis2")
        with oidata.open(path) as f:
            for mode, names in (("instrument", ["GRAVITY_FT", "GRAVITY_SC_P1", "GRAVITY_SC_P2"]),
                                ("kind", ["GRAVITY_FT", "GRAVITY_SC"]), ("none", [""])):
                with self.subTest(panels=mode):
                    fig = oidata.plot.plot(f, kind="vis2", panels=mode, log=True)
                    self.assertEqual(sorted(panels(fig)), names)
                    total = sum(v[0] for ax in panels(fig).values()
                                for v in drawn(ax).values())
                    self.assertEqual(total, want["GRAVITY_FT"][0] + 2 * want["GRAVITY_SC"][0])
                    self.assertEqual({ax.get_yscale() for ax in panels(fig).values()}, {"log"})
                    self.assertEqual({ax.get_xscale() for ax in panels(fig).values()}, {"linear"})

    def test_units_and_titles(self):
        with oidata.open(GRAVITY) as f:
            fig = oidata.plot.plot(f, kind="flux")
            unit = f.flux[0].info("FLUX").unit
            self.assertEqual({a.get_ylabel() for a in panels(fig).values()}, {"Flux (%s)" % unit})
            fig = oidata.plot.plot(f, kind="t3phi")
            self.assertEqual({a.get_ylabel() for a in panels(fig).values()},
                             {"Closure phase (deg)"})
        with oidata.open(SAMPLE) as f:
            fig = oidata.plot.plot(f, kind="all")
            self.assertEqual(fig._suptitle.get_text(),
                             u"sample.fits \u2014 SYNTH BINARY, SYNTH UD STAR")
            titles = [a.get_title() for a in fig.axes if hasattr(a, "panel")]
            self.assertEqual(titles, ["%s \u2014 %s" % (t, ins) for t in
                                      ["uv coverage", "Squared visibility", "Closure phase",
                                       "Visibility amplitude", "Visibility phase"]
                                      for ins in ("SYNTH_H6", "SYNTH_K25")])
            fig = oidata.plot.plot(f, kind="vis2", color_by="baseline")
            labels = list(legend_of(fig))
            self.assertEqual(len(labels), 6)
            self.assertTrue(all(re.match(r"^S\d\d-S\d\d$", l) for l in labels), labels)

    def test_several_files_share_a_plot(self):
        with oidata.open(SAMPLE) as a, oidata.open(GRAVITY) as b:
            fig = oidata.plot.plot([a, b], kind="vis2")
        want = dict(expected_points(SAMPLE, "vis2"), **expected_points(GRAVITY, "vis2"))
        self.assertEqual({ins: drawn(ax)[ins][0] for ins, ax in panels(fig).items()},
                         {k: v[0] for k, v in want.items()})
        self.assertTrue(fig._suptitle.get_text().startswith("sample.fits, gravity-rev2.fits"))

    def test_selection_reaches_the_plot(self):
        with oidata.open(SAMPLE) as f:
            fig = oidata.plot.plot(f, kind="vis2", insname="SYNTH_H6")
        self.assertEqual(list(panels(fig)), ["SYNTH_H6"])
        self.assertEqual(list(legend_of(fig)), ["SYNTH_H6"])

    def test_refusals(self):
        with oidata.open(SAMPLE) as f:
            for kw, message in ((dict(x="mjd"), "x needs y"),
                                (dict(kind="vis2", y="t3phi"), "kind or x and y"),
                                (dict(y="bogus"), "y must be one of"),
                                (dict(x="vis2", y="t3phi"), "not quantities of the same points"),
                                (dict(x="mjd", y="mjd"), "both mjd"),
                                (dict(y="flux"), "nothing to plot: no FLUXDATA data"),
                                (dict(color_by="colour"), "color_by must be one of"),
                                (dict(panels="all"), "panels must be one of"),
                                (dict(log="z"), "log must be")):
                with self.subTest(**kw), self.assertRaisesRegex(ValueError, message):
                    oidata.plot.plot(f, **kw)

    def test_what_cannot_be_drawn(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d, True)
        only_flux = os.path.join(d, "flux.fits")
        with fits.open(GRAVITY) as f:
            fits.HDUList([h for h in f if h.name not in ("OI_VIS", "OI_VIS2", "OI_T3")]) \
                .writeto(only_flux)
        with oidata.open(only_flux) as f:
            fig = oidata.plot.plot(f, kind="all")
            self.assertEqual(fig.left_out, [("uv", "no uv coordinates (OI_FLUX has none)")])
            self.assertEqual({a.get_title().split(" \u2014 ")[0] for a in panels(fig).values()},
                             {"Flux"})
            with self.assertRaisesRegex(ValueError, "cannot plot uv: no uv coordinates"):
                oidata.plot.plot(f, kind="uv")
            with self.assertRaisesRegex(ValueError, "no VIS2DATA data"):
                oidata.plot.plot(f, kind="vis2")


def big_file(test, nrec, nwave):
    """OI_VIS2 of nrec records of nwave channels, of 6 baselines, every
    error bar as tall as the plot."""
    import importlib.util
    spec = importlib.util.spec_from_file_location(
        "bench_plot", os.path.join(SOURCE, "bench", "bench_plot.py"))
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    d = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, d, True)
    path = os.path.join(d, "big.fits")
    bench.make_file(path, nrec, nwave)
    with fits.open(path, mode="update") as h:
        h["OI_VIS2"].data["VIS2ERR"] = 5.0
    return path


class Large(unittest.TestCase):
    """Beyond what Agg draws in one path: error bars in bounded paths,
    thinned beyond a limit that the figure says, every marker drawn."""

    def test_error_bars_split_and_thinned(self):
        path = big_file(self, 1500, 8)   # 12,000 points
        limits = (oidata.plot.ERRORBARS_MAX, oidata.plot.ERRORBAR_CHUNK)
        self.addCleanup(setattr, oidata.plot, "ERRORBARS_MAX", limits[0])
        self.addCleanup(setattr, oidata.plot, "ERRORBAR_CHUNK", limits[1])
        want = expected_points(path, "vis2")["BENCH"][0]
        for most, chunk, every in ((20000, 1000, 1), (5000, 700, 3), (3000, 500, 4)):
            oidata.plot.ERRORBARS_MAX, oidata.plot.ERRORBAR_CHUNK = most, chunk
            with self.subTest(most=most), oidata.open(path) as f:
                fig = oidata.plot.plot(f, kind="vis2", color_by="baseline")
                ax = panels(fig)["BENCH"]
                self.assertEqual(sum(v[0] for v in drawn(ax).values()), want)
                sizes = [len(b.get_path().vertices) // 2 for b in ax.patches
                         if b.get_gid() == "errorbars"]
                self.assertLessEqual(max(sizes), chunk)
                # Every `every`-th point of each baseline.
                per = [v[0] for v in drawn(ax).values()]
                self.assertEqual(sum(sizes), sum(-(-n // every) for n in per))
                self.assertEqual(texts(ax, "thinned"),
                                 ["error bars of 1 point in %d" % every] if every > 1 else [])
                for fmt in ("png", "svg"):
                    fig.savefig(io.BytesIO(), format=fmt, dpi=200)


class Tool(ScratchDir):
    PROG = "quorvel-plot"

    def test_kinds_and_formats(self):
        magic = {"png": b"\x89PNG", "svg": b"<?xml", "pdf": b"%PDF"}
        for kind, fmt in (("all", "png"), ("uv", "svg"), ("vis2", "pdf"), ("t3phi", "png"),
                          ("visamp", "svg"), ("visphi", "png"), ("flux", "png")):
            with self.subTest(kind=kind, fmt=fmt):
                out = self.path("%s.%s" % (kind, fmt))
                r = run([PLOT, "--kind", kind, GRAVITY, "-o", out])
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(len(magic[fmt])), magic[fmt])
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".")), [])

    def test_axes_colours_and_panels(self):
        """The options reach the plot: what is drawn is the library call's."""
        cases = [(["--x=mjd", "--y=t3phi", "--color-by=baseline"], dict(x="mjd", y="t3phi",
                                                                        color_by="baseline")),
                 (["--y=vis2", "--log", "--panels=none", "--color-by=night"],
                  dict(y="vis2", log=True, panels="none", color_by="night")),
                 (["--x=visamp", "--y=visphi", "--color-by=wavelength", "--no-errorbars"],
                  dict(x="visamp", y="visphi", color_by="wavelength", errorbars=False)),
                 (["--kind=uv", "--color-by=target", "--show-flagged", "--panels=kind"],
                  dict(kind="uv", color_by="target", show_flagged=True, panels="kind"))]
        for options, kw in cases:
            with self.subTest(options=options):
                out = self.path("plot.svg")
                r = run([PLOT, "--overwrite"] + options + [SAMPLE, "-o", out])
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                with oidata.open(SAMPLE) as f:
                    fig = oidata.plot.plot(f, **kw)
                want = io.StringIO()
                fig.savefig(want, format="svg", metadata={"Date": None})
                with open(out) as f:
                    got = f.read()
                # The same figure: the same axes, texts and number of markers.
                for pattern in (r'<g id="axes_\d+">', r'<g id="PathCollection_\d+">',
                                r'<!-- [^>]* -->'):
                    self.assertEqual(re.findall(pattern, got), re.findall(pattern, want.getvalue()),
                                     pattern)
        for args, message in ((["--x=mjd"], "--x needs --y"),
                              (["--kind=vis2", "--y=vis2"], "--kind or --x/--y, not both"),
                              (["--y=phase"], "--y must be one of"),
                              (["--color-by=colour"], "argument --color-by"),
                              (["--x=vis2", "--y=t3phi"], "vis2 and t3phi are not quantities")):
            with self.subTest(args=args):
                r = run([PLOT] + args + [SAMPLE, "-o", self.path("x.png")])
                self.assertFailsWith(r, message, status=2)
                self.assertFalse(os.path.exists(self.path("x.png")))

    def test_left_out_and_refusals(self):
        only_flux = self.path("flux.fits")
        with fits.open(GRAVITY) as f:
            fits.HDUList([h for h in f if h.name not in ("OI_VIS", "OI_VIS2", "OI_T3")]) \
                .writeto(only_flux)
        out = self.path("all.png")
        r = run([PLOT, only_flux, "-o", out])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode(), "quorvel-plot: %s: left out uv (no uv coordinates "
                         "(OI_FLUX has none))\n" % only_flux)
        self.assertTrue(os.path.exists(out))
        r = run([PLOT, only_flux, "-o", out])
        self.assertFailsWith(r, re.escape(out) + r": already exists \(use --overwrite")
        r = run([PLOT, "--kind=uv", "--overwrite", only_flux, "-o", out])
        self.assertFailsWith(r, re.escape(only_flux) + ": cannot plot uv: no uv coordinates")
        r = run([PLOT, "--overwrite", only_flux, "-o", only_flux + ".png"])
        self.assertEqual(r.returncode, 0)
        r = run([PLOT, "--overwrite", only_flux, "-o", only_flux])
        self.assertEqual(r.returncode, 2)  # not a picture's name

    def test_hostile_files(self):
        """The fuzz target's kept inputs: a picture, or one line and status 1."""
        d = os.path.join(SOURCE, "fuzz", "regressions")
        for name in sorted(os.listdir(d)):
            with self.subTest(name=name):
                out = self.path(name + ".png")
                r = run([PLOT, os.path.join(d, name), "-o", out])
                self.assertIn(r.returncode, (0, 1), r.stderr)
                self.assertEqual(r.stderr.count(b"\n"), r.returncode, r.stderr)
                self.assertEqual(os.path.exists(out), r.returncode == 0)

    def test_bad_input_and_usage(self):
        with open(self.path("notes.txt"), "w") as f:
            f.write("hello\n" * 600)
        out = self.path("x.png")
        for name, message in (("missing.fits", "No such file or directory"), ("notes.txt", "not a FITS file")):
            with self.subTest(name=name):
                r = run([PLOT, self.path(name), "-o", out])
                self.assertFailsWith(r, ".*" + re.escape(name) + ".*" + message)
                self.assertFalse(os.path.exists(out))
        for args, message in (([], "expected INPUT"), ([SAMPLE], "expected -o OUT"),
                              ([SAMPLE, "-o", "x.gif"], "x.gif: OUT must end in"),
                              (["--kind=bogus", SAMPLE, "-o", out], "argument --kind"),
                              (["--target-id=abc", SAMPLE, "-o", out], "--target-id: 'abc' is not"),
                              (["--wave-min=nan", SAMPLE, "-o", out], "--wave-min: 'nan' is not"),
                              (["--bogus", SAMPLE, "-o", out], "unrecognized arguments")):
            with self.subTest(args=args):
                self.assertFailsWith(run([PLOT] + args), message, status=2)
        r = run([PLOT, "--help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"--show-flagged", r.stdout)
        self.assertIn(b"--wave-min", r.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
