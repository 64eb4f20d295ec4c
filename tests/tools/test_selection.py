"""One selection, four consumers: for each fixture and each selection,
quorvel-filter (its output exported), quorvel-export, File.to_table and the
squared-visibility plot keep the same points, with the same flags.

Run by ctest with the oidata package on PYTHONPATH and QUORVEL_FILTER,
QUORVEL_EXPORT, QUORVEL_SAMPLE, QUORVEL_DATA in the environment.
"""
import csv
import io
import os
import subprocess
import sys
import unittest

import numpy as np
from astropy.io import fits

import matplotlib
matplotlib.use("Agg")
import oidata  # noqa: E402
import oidata.plot  # noqa: E402
from scratch import ScratchDir  # noqa: E402

FILTER = os.environ.get("QUORVEL_FILTER", "quorvel-filter")
EXPORT = os.environ.get("QUORVEL_EXPORT", "quorvel-export")
SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
DATA = os.environ.get("QUORVEL_DATA", "tests/data")


def run(args):
    return subprocess.run(args, capture_output=True, timeout=300, env=dict(os.environ, LC_ALL="C"))


def edited(path, edit):
    with fits.open(SAMPLE) as f:
        hdus = fits.HDUList([h.copy() for h in f])
    edit(hdus)
    hdus.writeto(path)


def dated_before_zero(hdus):
    hdus["OI_VIS2"].data["MJD"][0] = -1.0


def in_microns(hdus):
    for h in hdus:
        if h.name == "OI_WAVELENGTH":
            h.data["EFF_WAVE"] *= 1e6
            h.data["EFF_BAND"] *= 1e6
            h.columns["EFF_WAVE"].unit = "um"


def one_name_twice(hdus):
    twin = hdus["OI_WAVELENGTH"].copy()
    twin.data["EFF_WAVE"] *= 2
    hdus.append(twin)


def on_the_edge(hdus):
    hdus["OI_VIS2"].data["UCOORD"][0] = 3.0
    hdus["OI_VIS2"].data["VCOORD"][0] = 4.0


def key(mjd, u, v, wavelength, value, flag):
    return (float(mjd), float(u), float(v), float(np.float32(wavelength)), float(value),
            bool(flag))


def from_export(text):
    rows = list(csv.reader(io.StringIO(text)))[2:]  # names, units
    return sorted(key(r[6], r[8], r[9], r[13] or "nan", r[20], r[22] == "true")
                  for r in rows if r[18] == "VIS2DATA")


class Consumers(ScratchDir):
    PROG = "quorvel-selection"

    def fixtures(self):
        out = {"sample": SAMPLE, "gravity": os.path.join(DATA, "gravity-rev2.fits")}
        for name, edit in (("mjd-1", dated_before_zero), ("microns", in_microns),
                           ("twice", one_name_twice), ("edge", on_the_edge)):
            out[name] = self.path(name + ".fits")
            edited(out[name], edit)
        return out

    def test_every_consumer_keeps_the_same_points(self):
        selections = [[], ["--bas-max=5"], ["--wave-min=1500", "--wave-max=1600"],
                      ["--snr-min=10", "--snr-max=40"], ["--mjd-max=58902.1"],
                      ["--accept-flagged=0", "--bas-min= 60"]]
        named = [["--station=S01,S07", "--station=S12", "--exclude-target=synth_ud_star"],
                 ["--target-id=2", "--exclude-baseline=S07-S12"]]
        for name, path in self.fixtures().items():
            for options in selections + (named if name != "gravity" else []):
                with self.subTest(fixture=name, options=options):
                    self.same_points(path, options)

    def same_points(self, path, options):
        r = run([EXPORT] + options + [path])
        self.assertEqual(r.returncode, 0, r.stderr)
        exported = from_export(r.stdout.decode())

        out = self.path("out-%d.fits" % len(os.listdir(self.dir)))
        r = run([FILTER] + options + [path, out])
        if r.returncode == 1 and b"keeps no data table" in r.stderr:
            filtered = []
        else:
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run([EXPORT, out])
            filtered = from_export(r.stdout.decode())
        self.assertEqual(filtered, exported)

        keywords = {}
        for o in options:
            name, text = o[2:].split("=", 1)
            keywords.setdefault(name.replace("-", "_"), []).append(text)
        with oidata.open(path) as f:
            t = f.to_table(**keywords)
            at = t["quantity"] == "VIS2DATA"
            tabled = sorted(key(*row) for row in zip(*(t[c][at] for c in (
                "mjd", "u", "v", "wavelength", "value", "flag"))))
            self.assertEqual(tabled, exported)
            # The plot draws each finite point, flagged ones hollow.
            drawable = sum(1 for p in zip(t["sf"][at], t["value"][at])
                           if np.isfinite(p[0]) and np.isfinite(p[1]))
            if drawable == 0:
                return
            fig = oidata.plot.plot(f, kind="vis2", show_flagged=True, **keywords)
            drawn = sum(len(c.get_offsets()) for a in fig.axes for c in a.collections
                        if c.get_gid() in ("points", "flagged"))
            self.assertEqual(drawn, drawable)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
