"""File.to_table against quorvel-export, the plots against astropy (points
counted from matplotlib's artists), and quorvel-plot as a user runs it.

Run by ctest, one test class per entry: test_plot.py ClassName, with the
oidata package on PYTHONPATH and QUORVEL_EXPORT, QUORVEL_PLOT, QUORVEL_SAMPLE,
QUORVEL_DATA in the environment.
"""
import csv
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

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
            "visamp": ("OI_VIS", "VISAMP", "VISAMPERR"), "visphi": ("OI_VIS", "VISPHI", "VISPHIERR"),
            "flux": ("OI_FLUX", "FLUXDATA", "FLUXERR")}


def data_column(h, name):
    names = {c.name.upper(): c.name for c in h.columns}
    if name == "FLUXDATA" and name not in names:
        name = "FLUX"
    return h.data[names[name]]


def expected_points(path, kind):
    """{instrument: (unflagged, flagged)} counts of finite points."""
    out = {}
    with fits.open(path) as f:
        for h in f[1:]:
            ext, value, _ = QUANTITY[kind]
            if h.name != ext:
                continue
            v = np.asarray(data_column(h, value), float)
            flag = np.asarray(h.data["FLAG"], bool)
            ok = np.isfinite(v)
            a, b = out.get(h.header["INSNAME"], (0, 0))
            out[h.header["INSNAME"]] = (a + int((ok & ~flag).sum()), b + int((ok & flag).sum()))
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


def drawn(fig):
    """{(axes title, legend-less gid, colour): points} from the collections."""
    out = {}
    for ax in fig.axes:
        for c in ax.collections:
            out.setdefault(ax.get_title(), []).append((c.get_gid(), len(c.get_offsets()),
                                                       c.get_label()))
    return out


class Plots(unittest.TestCase):
    def check_kind(self, path, kind, show_flagged):
        with oidata.open(path) as f:
            fig = oidata.plot.plot(f, kind=kind, show_flagged=show_flagged)
        self.assertEqual(fig.left_out, [])
        ax = [a for a in fig.axes if a.get_visible()]
        self.assertEqual(len(ax), 1)
        ax = ax[0]
        want = expected_uv(path) if kind == "uv" else expected_points(path, kind)
        scale = 2 if kind == "uv" else 1  # both signs
        solid = {c.get_label(): len(c.get_offsets()) for c in ax.collections
                 if c.get_gid() == "points"}
        self.assertEqual(solid, {k: scale * v[0] for k, v in want.items() if v[0]})
        hollow = sum(len(c.get_offsets()) for c in ax.collections if c.get_gid() == "flagged")
        self.assertEqual(hollow, scale * sum(v[1] for v in want.values()) if show_flagged else 0)
        if kind != "uv":
            # One error bar (two vertices) per point with an error.
            bars = [p for p in ax.patches if p.get_gid() == "errorbars"]
            self.assertEqual(len(bars), len(solid) + (len([v for v in want.values() if v[1]])
                                                      if show_flagged else 0))
            self.assertTrue(all(len(b.get_path().vertices) % 2 == 0 for b in bars))
        # Axes say what and in which unit; the legend names the instruments.
        self.assertRegex(ax.get_xlabel(), r"\(10\u2076 rad\u207b\u00b9\)|\(\u00b5m\)")
        self.assertTrue(ax.get_ylabel())
        self.assertEqual([t.get_text() for t in ax.get_legend().get_texts()], sorted(solid))
        self.assertIn(os.path.basename(path), fig._suptitle.get_text())
        return fig

    def test_every_kind(self):
        for path, kinds in ((SAMPLE, ("uv", "vis2", "t3phi", "visamp", "visphi")),
                            (GRAVITY, oidata.plot.KINDS)):
            for kind in kinds:
                for show in (False, True):
                    with self.subTest(file=path, kind=kind, show_flagged=show):
                        self.check_kind(path, kind, show)

    def test_empty_data_tables_draw_nothing(self):
        path = with_empty_tables(self)
        for kind in ("uv", "vis2", "t3phi", "visamp", "visphi"):
            with self.subTest(kind=kind):
                self.check_kind(path, kind, False)

    def test_units_and_titles(self):
        with oidata.open(GRAVITY) as f:
            fig = oidata.plot.plot(f, kind="flux")
            self.assertEqual(fig.axes[0].get_ylabel(), "Flux (%s)" % f.flux[0].info("FLUX").unit)
            fig = oidata.plot.plot(f, kind="t3phi")
            self.assertEqual(fig.axes[0].get_ylabel(), "Closure phase (deg)")
        with oidata.open(SAMPLE) as f:
            fig = oidata.plot.plot(f, kind="all")
            self.assertEqual(fig._suptitle.get_text(),
                             u"sample.fits \u2014 SYNTH BINARY, SYNTH UD STAR")
            visible = [a.get_title() for a in fig.axes if a.get_visible()]
            self.assertEqual(visible, ["uv coverage", "Squared visibility", "Closure phase",
                                       "Visibility amplitude", "Visibility phase"])
            fig = oidata.plot.plot(f, kind="vis2", color_by="baseline")
            labels = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
            self.assertEqual(len(labels), 6)
            self.assertTrue(all(re.match(r"^S\d\d-S\d\d$", l) for l in labels), labels)

    def test_several_files_share_a_plot(self):
        with oidata.open(SAMPLE) as a, oidata.open(GRAVITY) as b:
            fig = oidata.plot.plot([a, b], kind="vis2")
        solid = {c.get_label(): len(c.get_offsets()) for c in fig.axes[0].collections}
        want = dict(expected_points(SAMPLE, "vis2"), **expected_points(GRAVITY, "vis2"))
        self.assertEqual(solid, {k: v[0] for k, v in want.items()})
        self.assertTrue(fig._suptitle.get_text().startswith("sample.fits, gravity-rev2.fits"))

    def test_selection_reaches_the_plot(self):
        with oidata.open(SAMPLE) as f:
            fig = oidata.plot.plot(f, kind="vis2", insname="SYNTH_H6")
        labels = [c.get_label() for c in fig.axes[0].collections]
        self.assertEqual(labels, ["SYNTH_H6"])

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
            self.assertEqual([a.get_title() for a in fig.axes if a.get_visible()], ["Flux"])
            with self.assertRaisesRegex(ValueError, "cannot plot uv: no uv coordinates"):
                oidata.plot.plot(f, kind="uv")
            with self.assertRaisesRegex(ValueError, "no VIS2DATA data"):
                oidata.plot.plot(f, kind="vis2")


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
