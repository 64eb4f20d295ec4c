"""The point table in its two forms: quorvel-export's text read back by
pandas is oidata's to_dataframe() (the same columns, dtypes and values),
several inputs make one table, and a file with a hostile array position,
target or station index gives NaN or nothing, not a crash or a warning.

Run by ctest with the oidata package on PYTHONPATH and QUORVEL_EXPORT,
QUORVEL_SAMPLE, QUORVEL_DATA in the environment.
"""
import csv
import io
import os
import subprocess
import sys
import unittest
import warnings

import numpy as np
import pandas as pd
from astropy.io import fits

import oidata
from oidata import table
from scratch import ScratchDir

EXPORT = os.environ.get("QUORVEL_EXPORT", "quorvel-export")
SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
DATA = os.environ.get("QUORVEL_DATA", "tests/data")
FILES = [SAMPLE, os.path.join(DATA, "gravity-rev2.fits"), os.path.join(DATA, "amber-rev1.fits")]


def run(args):
    return subprocess.run([EXPORT] + args, capture_output=True, timeout=120,
                          env=dict(os.environ, LC_ALL="C"))


def exported(args):
    r = run(args)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


class Table(ScratchDir):
    PROG = "quorvel-export"

    def test_csv_reads_back_as_the_dataframe(self):
        text = exported(["--stdout"] + FILES)
        csv = pd.read_csv(io.StringIO(text), skiprows=[1])
        opened = [oidata.open(p) for p in FILES]
        try:
            df = table.to_dataframe(opened)
        finally:
            for f in opened:
                f.close()
        self.assertEqual(list(csv.columns), list(df.columns))
        self.assertEqual(list(df.columns), list(table.COLUMNS))
        self.assertEqual(text.splitlines()[1].split(","),
                         [table.UNITS.get(c, "") for c in table.COLUMNS])
        self.assertEqual(sorted(set(df["file"])), sorted(FILES))
        for c in df.columns:
            self.assertEqual(df[c].dtype, table.TYPES[c], c)
            if df[c].dtype == object:
                csv[c] = csv[c].fillna("")  # an empty text field
            else:
                self.assertEqual(csv[c].dtype, df[c].dtype, c)
        # Single-precision wavelengths are written in their own shortest form.
        pd.testing.assert_frame_equal(csv, df, check_exact=False, rtol=1e-7)
        for c in ("baseline_length", "position_angle", "hour_angle", "sf", "value"):
            self.assertTrue(np.isfinite(df[c]).any(), c)

    def test_several_inputs_are_one_table(self):
        one = [exported([p]).splitlines(True) for p in FILES]
        want = "".join(one[0][:2] + sum((lines[2:] for lines in one), []))
        out, last = self.path("o.csv"), self.path("last.csv")
        self.assertEqual(exported(["--stdout"] + FILES), want)
        exported(FILES + ["-o", out])
        exported(FILES + [last])
        for path in (out, last):
            with open(path) as f:
                self.assertEqual(f.read(), want, path)
        with oidata.open(FILES[0]) as f, oidata.open(FILES[1]) as g:
            both, each = table.to_table([f, g]), [f.to_table(), g.to_table()]
        for c in table.COLUMNS:
            np.testing.assert_array_equal(both[c], np.concatenate([t[c] for t in each]), c)

    def test_hostile_position_target_and_stations(self):
        path = self.path("hostile.fits")
        with fits.open(SAMPLE) as h:
            h["OI_ARRAY"].header["ARRAYX"] = "not a number"
            h["OI_TARGET"].data["RAEP0"][0] = np.nan
            vis2 = h["OI_VIS2"]
            vis2.data["MJD"][0] = np.inf
            at = vis2.columns.names.index("STA_INDEX") + 1
            ins = vis2.header["INSNAME"]
            h.writeto(path)
        with fits.open(path, mode="update") as h:
            h["OI_VIS2"].header["TSCAL%d" % at] = 1e30  # beyond any integer
        text = exported([path])
        with oidata.open(path) as f:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                names = f.vis2[0].baselines
                t = f.to_table()
        self.assertTrue((names == "").all())
        self.assertTrue(np.isnan(t["hour_angle"]).all())
        self.assertTrue(np.isfinite(t["baseline_length"]).all())
        vis2 = t["extname"] == "OI_VIS2"
        self.assertTrue((t["stations"][vis2 & (t["insname"] == ins)] == "").all())
        lines = list(csv.reader(io.StringIO(text)))[2:]
        self.assertEqual(len(lines), len(t["value"]))
        ha, night = table.COLUMNS.index("hour_angle"), table.COLUMNS.index("night")
        self.assertTrue(all(line[ha] == "" for line in lines))
        # A record without a finite MJD has no night: empty, and int64's smallest.
        no_mjd = ~np.isfinite(t["mjd"])
        self.assertTrue(no_mjd.any() and (~no_mjd).any())
        self.assertEqual({l[night] for l, bad in zip(lines, no_mjd) if bad}, {""})
        self.assertTrue((t["night"][no_mjd] == np.iinfo(np.int64).min).all())
        self.assertTrue((t["night"][~no_mjd] > 50000).all())

    def test_a_table_beyond_memory_is_a_memory_error(self):
        path = self.path("big.fits")
        with fits.open(SAMPLE) as h:
            vis2 = h["OI_VIS2"]
            many = 200000 // len(vis2.data) + 1
            h[h.index_of("OI_VIS2")] = fits.BinTableHDU.from_columns(
                fits.ColDefs([fits.Column(c.name, c.format, c.unit, array=np.concatenate(
                    [vis2.data[c.name]] * many)) for c in vis2.columns]), header=vis2.header)
            h.writeto(path)
        # The columns take some 200 MB; the process gets 100 MB more than it has.
        code = (
            "import resource, sys, oidata\n"
            "f = oidata.open(sys.argv[1])\n"
            "size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
            "resource.setrlimit(resource.RLIMIT_AS, (size + (100 << 20), resource.RLIM_INFINITY))\n"
            "try:\n"
            "    f.to_table()\n"
            "except MemoryError as e:\n"
            "    print('MemoryError', e)\n")
        r = subprocess.run([sys.executable, "-c", code, path], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"^MemoryError no memory for a table of \d+ points")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
