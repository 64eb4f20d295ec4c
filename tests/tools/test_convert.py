"""quorvel-convert as a user runs it: lossless copies and the revision-1 form.

Run by ctest: test_convert.py. QUORVEL_CONVERT names the tool, QUORVEL_SOURCE_DIR
the checkout (for the sample and the real files in tests/data).
"""
import os
import shutil
import subprocess
import unittest

from astropy.io import fits

from scratch import ScratchDir

CONVERT = os.environ.get("QUORVEL_CONVERT", "quorvel-convert")
SOURCE = os.environ.get("QUORVEL_SOURCE_DIR", ".")
SAMPLE = os.path.join(SOURCE, "examples", "sample.fits")
GRAVITY = os.path.join(SOURCE, "tests", "data", "gravity-rev2.fits")
WIDE = os.path.join(SOURCE, "tests", "data", "wide-strings-rev2.fits")


def run(*args):
    return subprocess.run([CONVERT, *args], capture_output=True, timeout=60,
                          env=dict(os.environ, LC_ALL="C"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Convert(ScratchDir):
    PROG = "quorvel-convert"

    def assertOneLine(self, result, status, *words):
        self.assertEqual(result.returncode, status, result.stderr)
        err = result.stderr.decode()
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("quorvel-convert: "), err)
        for w in words:
            self.assertIn(w, err)
        self.assertEqual(result.stdout, b"")

    def test_copies_are_byte_for_byte(self):
        for src in (SAMPLE, GRAVITY, WIDE):
            out = self.path("copy.fits")
            r = run(src, out)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""), src)
            self.assertEqual(read(out), read(src), src)
            os.unlink(out)

    def test_revision_one_form(self):
        out = self.path("rev1.fits")
        r = run("--revision", "1", GRAVITY, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.decode().splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertTrue(line.startswith("quorvel-convert: " + GRAVITY + ": revision 1 has no "),
                            line)
        self.assertTrue(any("OI_FLUX table" in l for l in lines))
        with fits.open(GRAVITY) as before, fits.open(out) as after:
            self.assertNotIn("CONTENT", after[0].header)
            names = [h.name for h in after]
            self.assertNotIn("OI_FLUX", names)
            for h in after[1:]:
                if h.name.startswith("OI_"):
                    self.assertEqual(h.header["OI_REVN"], 1, h.name)
            # Every data value that both revisions hold is kept, extra columns too.
            old = [h for h in before if h.name == "OI_VIS"]
            new = [h for h in after if h.name == "OI_VIS"]
            self.assertEqual(len(old), len(new))
            for a, b in zip(old, new):
                for name in b.columns.names:
                    self.assertTrue((a.data[name] == b.data[name]).all(), name)
                self.assertIn("VISDATA", b.columns.names)
        check = subprocess.run(["fitsverify", "-q", "-e", out], capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout)

    def test_existing_output_input_and_bad_command_lines(self):
        out = self.path("out.fits")
        with open(out, "wb") as f:
            f.write(b"keep")
        self.assertOneLine(run(SAMPLE, out), 1, out, "already exists")
        self.assertEqual(read(out), b"keep")
        r = run("--overwrite", SAMPLE, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(out), read(SAMPLE))
        mine = self.path("mine.fits")
        shutil.copyfile(SAMPLE, mine)
        self.assertOneLine(run("--overwrite", mine, mine), 1, "is an input file")
        self.assertEqual(read(mine), read(SAMPLE))
        self.assertEqual(run("--revision", "3", SAMPLE, self.path("x.fits")).returncode, 2)
        self.assertEqual(run(SAMPLE).returncode, 2)
        self.assertFalse(os.path.exists(self.path("x.fits")))

    def test_unreadable_inputs_leave_nothing(self):
        junk = self.path("junk.fits")
        with open(junk, "wb") as f:
            f.write(b"not a FITS file at all\n" * 200)
        cut = self.path("cut.fits")
        with open(cut, "wb") as f:
            f.write(read(SAMPLE)[:2880 * 3 + 100])
        for src, word in ((self.path("missing.fits"), "No such file"), (junk, "FITS"),
                          (cut, "FITS")):
            out = self.path("out.fits")
            self.assertOneLine(run(src, out), 1, src, word)
            self.assertEqual(sorted(os.listdir(self.dir)),
                             sorted(n for n in ("junk.fits", "cut.fits") if os.path.exists(self.path(n))))

    def test_names_are_literal(self):
        odd = self.path("a[1].fits")
        shutil.copyfile(SAMPLE, odd)
        out = self.path("!b.fits")
        r = run(odd, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(out), read(SAMPLE))


if __name__ == "__main__":
    unittest.main()
