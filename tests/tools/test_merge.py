"""quorvel-merge and quorvel-convert --revision 2 as a user runs them.

Run by ctest: test_merge.py. QUORVEL_MERGE and QUORVEL_CONVERT name the
tools, QUORVEL_SOURCE_DIR the checkout (the sample and the real files in
tests/data). What the tools write is read back with astropy and judged by
fitsverify where it is installed.
"""
import os
import shutil
import subprocess
import unittest

import numpy as np
from astropy.io import fits

from scratch import ScratchDir

MERGE = os.environ.get("QUORVEL_MERGE", "quorvel-merge")
CONVERT = os.environ.get("QUORVEL_CONVERT", "quorvel-convert")
SOURCE = os.environ.get("QUORVEL_SOURCE_DIR", ".")
SAMPLE = os.path.join(SOURCE, "examples", "sample.fits")
AMBER = os.path.join(SOURCE, "tests", "data", "amber-rev1.fits")
GRAVITY = os.path.join(SOURCE, "tests", "data", "gravity-rev2.fits")
WIDE = os.path.join(SOURCE, "tests", "data", "wide-strings-rev2.fits")
DATA = ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX")


def run(tool, *args):
    return subprocess.run([tool, *args], capture_output=True, timeout=120,
                          env=dict(os.environ, LC_ALL="C"))


def lines(result):
    return result.stderr.decode().splitlines()


def tables(hdul, name):
    return [h for h in hdul[1:] if h.header.get("EXTNAME") == name]


class Tool(ScratchDir):
    PROG = "quorvel-merge"

    def assertVerifies(self, path):
        if shutil.which("fitsverify") is None:
            return
        v = subprocess.run(["fitsverify", "-q", "-e", path], capture_output=True)
        self.assertEqual(v.returncode, 0, v.stdout.decode())

    def assertFailsOneLine(self, result, status, *words):
        self.assertEqual(result.returncode, status, result.stderr)
        err = lines(result)
        self.assertEqual(len(err), 1, err)
        for w in words:
            self.assertIn(w, err[0])


class Merge(Tool):
    def test_real_files_every_reference_followed(self):
        out = self.path("all.fits")
        r = run(MERGE, "-o", out, GRAVITY, AMBER, WIDE)
        self.assertEqual(r.returncode, 0, r.stderr)
        err = lines(r)
        self.assertTrue(all(l.startswith("quorvel-merge: " + out + ": ") for l in err), err)
        self.assertEqual(sum("renamed 'VLTI_1'" in l for l in err), 1, err)
        self.assertEqual(sum("renamed 'VLTI_2'" in l for l in err), 1, err)
        self.assertVerifies(out)
        with fits.open(out) as m, fits.open(GRAVITY) as g, fits.open(AMBER) as a, \
                fits.open(WIDE) as w:
            self.assertEqual(m[0].header["CONTENT"], "OIFITS2")
            self.assertEqual(m[0].header["INSTRUME"], "MULTI")
            self.assertEqual(m[0].header["OBJECT"], "MULTI")
            self.assertEqual(len(m[0].header["HISTORY"]), 3)
            arrays = {h.header["ARRNAME"]: h for h in tables(m, "OI_ARRAY")}
            self.assertEqual(sorted(arrays), ["VLTI", "VLTI_1", "VLTI_2"])
            target = tables(m, "OI_TARGET")[0].data
            self.assertEqual(list(target["TARGET_ID"]), [1, 2, 3])
            names = [t.strip() for t in target["TARGET"]]
            self.assertEqual(names, ["CO_Ori_A", "T Tau", "LAMBDA_SCO"])
            inputs = [(g, "VLTI", "CO_Ori_A"), (a, "VLTI_1", "T Tau"),
                      (w, "VLTI_2", "LAMBDA_SCO")]
            for kind in DATA:
                merged = tables(m, kind)
                k = 0
                for src, arrname, tname in inputs:
                    for t in tables(src, kind):
                        got = merged[k]
                        k += 1
                        self.assertEqual(got.header["ARRNAME"], arrname)
                        self.assertEqual(got.header["INSNAME"], t.header["INSNAME"])
                        # Stations still name stations of the array they point at.
                        stations = set(arrays[arrname].data["STA_INDEX"])
                        self.assertTrue(set(np.ravel(got.data["STA_INDEX"])) <= stations)
                        for tid in got.data["TARGET_ID"]:
                            self.assertEqual(names[tid - 1], tname)
                        for col in t.columns.names:
                            if col != "TARGET_ID":
                                np.testing.assert_array_equal(got.data[col], t.data[col],
                                                              err_msg=kind + " " + col)
                self.assertEqual(k, len(merged))

    def test_file_with_itself_and_revision_one(self):
        out = self.path("twice.fits")
        r = run(MERGE, "--revision", "1", "-o", out, GRAVITY, GRAVITY)
        self.assertEqual(r.returncode, 0, r.stderr)
        err = lines(r)
        self.assertEqual(sum("is target 1" in l for l in err), 1, err)
        self.assertIn("quorvel-merge: %s: the same file as input 1 (%s): merged with itself"
                      % (GRAVITY, GRAVITY), err)
        self.assertTrue(any("OI_FLUX table: removed" in l for l in err), err)
        self.assertVerifies(out)
        with fits.open(out) as m, fits.open(GRAVITY) as g:
            self.assertNotIn("CONTENT", m[0].header)
            self.assertEqual(len(tables(m, "OI_WAVELENGTH")), 2)
            self.assertEqual(len(tables(m, "OI_VIS2")), 2 * len(tables(g, "OI_VIS2")))
            self.assertEqual(len(tables(m, "OI_FLUX")), 0)

    def test_long_object_kept_whole(self):
        # A long OBJECT on CONTINUE cards, as astropy writes it, in both inputs.
        name = "a target named at length, " * 5
        two = []
        for i in range(2):
            p = self.path("long%d.fits" % i)
            with fits.open(SAMPLE) as s:
                s[0].header["OBJECT"] = name.strip()
                s.writeto(p)
            two.append(p)
        with open(two[0], "rb") as f:
            self.assertIn(b"CONTINUE  '", f.read(2880 * 2))
        out = self.path("long.fits")
        r = run(MERGE, "-o", out, *two)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertVerifies(out)
        with fits.open(out) as m:
            self.assertEqual(m[0].header["OBJECT"], name.strip())

    def test_separation_and_names(self):
        # The sample moved by 2 arcsec: one target more or less.
        moved = self.path("moved.fits")
        with fits.open(SAMPLE) as s:
            t = tables(s, "OI_TARGET")[0]
            t.data["DECEP0"] = t.data["DECEP0"] + 2 / 3600
            s.writeto(moved)
        with fits.open(SAMPLE) as s:
            n = len(tables(s, "OI_TARGET")[0].data)
        for args, expected in ((["--separation", "1"], 2 * n), (["--separation", "3"], n),
                               (["--match-targets-by-name"], n)):
            out = self.path("m.fits")
            r = run(MERGE, "--overwrite", *args, "-o", out, SAMPLE, moved)
            self.assertEqual(r.returncode, 0, r.stderr)
            with fits.open(out) as m:
                self.assertEqual(len(tables(m, "OI_TARGET")[0].data), expected, args)
            self.assertEqual(sum("is target" in l for l in lines(r)), 2 * n - expected)

    def test_broken_reference_refused_without_output(self):
        broken = self.path("broken.fits")
        with fits.open(SAMPLE) as s:
            tables(s, "OI_VIS2")[0].header["INSNAME"] = "NOWHERE"
            s.writeto(broken)
        out = self.path("out.fits")
        r = run(MERGE, "-o", out, SAMPLE, broken)
        self.assertFailsOneLine(r, 1, broken, "INSNAME 'NOWHERE' names no OI_WAVELENGTH")
        self.assertFalse(os.path.exists(out))
        self.assertEqual(os.listdir(self.dir), ["broken.fits"])

    def test_unreadable_inputs_and_outputs(self):
        out = self.path("out.fits")
        notfits = self.path("notes.txt")
        with open(notfits, "w") as f:
            f.write("hello\n")
        for args, words in ((["-o", out, SAMPLE, self.path("missing.fits")], ["missing.fits"]),
                            (["-o", out, SAMPLE, notfits], [notfits, "not a FITS file"]),
                            (["--output", out, self.dir], [self.dir])):
            r = run(MERGE, *args)
            self.assertFailsOneLine(r, 1, *words)
            self.assertFalse(os.path.exists(out))
        shutil.copyfile(SAMPLE, out)
        before = open(out, "rb").read()
        self.assertFailsOneLine(run(MERGE, "-o", out, SAMPLE), 1, "already exists")
        self.assertFailsOneLine(run(MERGE, "--overwrite", "-o", out, out), 1, "is an input")
        self.assertEqual(open(out, "rb").read(), before)
        self.assertEqual(run(MERGE, "--overwrite", "-o", out, SAMPLE).returncode, 0)

    def test_command_line(self):
        for args in ([], ["-o", self.path("o.fits")], ["--revision", "3", "-o", "o.fits", SAMPLE],
                     ["--separation", "-1", "-o", "o.fits", SAMPLE], ["--bogus", "-o", "o.fits", SAMPLE],
                     ["-o"]):
            r = run(MERGE, *args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(len(lines(r)), 1, lines(r))
        # The output first, as it once was: refused, the new form shown.
        out = self.path("old.fits")
        shutil.copyfile(SAMPLE, out)
        r = run(MERGE, "--overwrite", SAMPLE, out)
        self.assertFailsOneLine(r, 2, "-o/--output", "-o %s %s" % (SAMPLE, out))
        with open(out, "rb") as f, open(SAMPLE, "rb") as g:
            self.assertEqual(f.read(), g.read())
        h = run(MERGE, "--help")
        self.assertEqual(h.returncode, 0)
        for option in (b"--output", b"--overwrite", b"--separation", b"--match-targets-by-name",
                       b"--revision"):
            self.assertIn(option, h.stdout)


class ConvertToTwo(Tool):
    def test_revision_one_to_two_and_back(self):
        two, back = self.path("two.fits"), self.path("back.fits")
        r = run(CONVERT, "--revision", "2", AMBER, two)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(any("TIME kept" in l for l in lines(r)), lines(r))
        self.assertVerifies(two)
        self.assertEqual(run(CONVERT, "--revision", "1", two, back).returncode, 0)
        with fits.open(AMBER) as a, fits.open(two) as t, fits.open(back) as b:
            self.assertEqual(t[0].header["CONTENT"], "OIFITS2")
            self.assertEqual(t[0].header["OBJECT"], "T Tau")
            self.assertEqual(t[0].header["TELESCOP"], "VLTI")
            self.assertTrue(t[0].header["DATE-OBS"].startswith("2020-12-02T03:44"))
            self.assertNotIn("CONTENT", b[0].header)
            for i in range(1, len(a)):
                self.assertEqual(t[i].header["OI_REVN"], 2)
                self.assertEqual(b[i].header["OI_REVN"], 1)
                for col in a[i].columns.names:
                    np.testing.assert_array_equal(t[i].data[col], a[i].data[col])
                    np.testing.assert_array_equal(b[i].data[col], a[i].data[col])

    def test_zero_time(self):
        out = self.path("zero.fits")
        r = run(CONVERT, "--revision", "2", "--zero-time", AMBER, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(any("TIME set to zero" in l for l in lines(r)), lines(r))
        with fits.open(out) as t, fits.open(AMBER) as a:
            for kind in ("OI_VIS", "OI_VIS2", "OI_T3"):
                self.assertTrue(np.all(tables(t, kind)[0].data["TIME"] == 0))
                np.testing.assert_array_equal(tables(t, kind)[0].data["MJD"],
                                              tables(a, kind)[0].data["MJD"])
        r = run(CONVERT, "--zero-time", AMBER, self.path("z1.fits"))
        self.assertEqual(r.returncode, 2)
        r = run(CONVERT, "--revision", "1", "--zero-time", AMBER, self.path("z1.fits"))
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
