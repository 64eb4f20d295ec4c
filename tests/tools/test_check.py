"""quorvel-check as a user runs it: reports, JSON, exit statuses, bad input.

Run by ctest, one test class per entry: test_check.py ClassName. The tool,
the sample and the source tree come from the environment (QUORVEL_CHECK,
QUORVEL_SAMPLE, QUORVEL_SOURCE_DIR). Broken files are made from the sample
with astropy.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np
from astropy.io import fits

from scratch import ScratchDir

CHECK = os.environ.get("QUORVEL_CHECK", "quorvel-check")
SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
SOURCE = os.environ.get("QUORVEL_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(SOURCE, "tests", "data")


def run(args, cwd=None):
    env = dict(os.environ, LC_ALL="C")
    return subprocess.run([CHECK] + args, cwd=cwd, env=env, capture_output=True, timeout=60)


def text(data):
    return data.decode("utf-8", "replace")


class TempDir(ScratchDir):
    PROG = "quorvel-check"

    def setUp(self):
        super().setUp()
        self.good = self.path("night.fits")
        shutil.copyfile(SAMPLE, self.good)

    def broken(self, name, edit):
        """The sample with `edit(hdulist)` applied, written as `name`."""
        with fits.open(SAMPLE) as f:
            hdus = fits.HDUList([h.copy() for h in f])
        edit(hdus)
        path = self.path(name)
        hdus.writeto(path)
        return path

    def json_of(self, args):
        r = run(["--json"] + args, cwd=self.dir)
        doc = json.loads(text(r.stdout))
        return r, doc


def consistent_dates(hdus):
    """DATE-OBS of every data table set to the date of its first MJD."""
    import datetime
    for h in hdus[1:]:
        if h.name in ("OI_VIS", "OI_VIS2", "OI_T3"):
            day = datetime.date(1858, 11, 17) + datetime.timedelta(int(h.data["MJD"].min()))
            h.header["DATE-OBS"] = day.isoformat()


def vis2(hdus):
    return [h for h in hdus if h.name == "OI_VIS2"][0]


def unknown_insname(hdus):
    vis2(hdus).header["INSNAME"] = "NOSUCHINS"


def negative_error(hdus):
    consistent_dates(hdus)
    h = vis2(hdus)
    h.data["FLAG"][:] = False
    h.data["VIS2ERR"][2:9, 1] = -0.5


class Report(TempDir):
    def test_sample_has_no_error(self):
        r = run([SAMPLE])
        self.assertEqual(r.returncode, 0, text(r.stdout) + text(r.stderr))
        self.assertEqual(r.stderr, b"")
        self.assertRegex(text(r.stdout).splitlines()[0],
                         r"^%s: revision 1: (no findings|0 errors, )" % re.escape(SAMPLE))

    def test_text_blocks_name_the_file(self):
        bad = self.broken("bad.fits", unknown_insname)
        r = run(["bad.fits"], cwd=self.dir)
        self.assertEqual(r.returncode, 1)
        with fits.open(bad) as f:
            index = [h.name for h in f].index("OI_VIS2")
        out = text(r.stdout)
        self.assertRegex(out, r"^bad\.fits: revision 1: 1 error \(NAME_UNKNOWN INSNAME in "
                              r"OI_VIS2 #%d\), \d+ warnings?, 0 infos\n" % index)
        self.assertIn("\nbad.fits: HDU %d (OI_VIS2):\n"
                      "  error NAME_UNKNOWN: OI_VIS2 #%d: INSNAME 'NOSUCHINS' names no "
                      "OI_WAVELENGTH table; the file's are 'SYNTH_H6', 'SYNTH_K25' [INSNAME]\n"
                      % (index, index), out)
        # Every block is headed by the file's name, in the order of the HDUs.
        heads = [int(m) for m in re.findall(r"^bad\.fits: HDU (\d+) \(", out, re.M)]
        self.assertEqual(heads, sorted(set(heads)))
        self.assertTrue(all(l.startswith(("bad.fits: ", "  ")) for l in out.splitlines()))

    def test_repeated_finding_once_with_rows(self):
        bad = self.broken("neg.fits", negative_error)
        r, doc = self.json_of(["neg.fits"])
        found = [f for f in doc["files"][0]["findings"] if f["rule"] == "NEGATIVE_ERROR"]
        self.assertEqual(len(found), 1, found)
        self.assertEqual(found[0]["count"], 7)
        self.assertEqual(found[0]["rows"], [3, 4, 5, 6, 7])
        self.assertEqual(found[0]["channel"], 2)
        self.assertEqual(found[0]["severity"], "warning")
        r = run(["neg.fits"], cwd=self.dir)
        self.assertIn("[VIS2ERR; 7 cells in rows 3, 4, 5, 6, 7, ...; first at channel 2]",
                      text(r.stdout))

    def test_json_document(self):
        bad = self.broken("bad.fits", unknown_insname)
        # A name that JSON must escape, and bytes that are not UTF-8.
        odd = self.path('q"uo\\te\x01\xff.fits'.encode("utf-8", "surrogateescape")
                        .decode("utf-8", "surrogateescape"))
        shutil.copyfile(bad, odd)
        r, doc = self.json_of(["bad.fits", os.path.basename(odd), "missing.fits"])
        self.assertEqual(r.returncode, 2)
        files = doc["files"]
        self.assertEqual([f["file"] for f in files[::2]], ["bad.fits", "missing.fits"])
        self.assertTrue(files[1]["file"].startswith('q"uo\\te\x01'))
        self.assertEqual(files[0]["revision"], 1)
        self.assertIsNone(files[2]["revision"])
        (f,) = [x for x in files[0]["findings"] if x["rule"] == "NAME_UNKNOWN"]
        self.assertEqual(set(f), {"severity", "rule", "hdu", "extname", "item", "rows",
                                  "channel", "count", "message"})
        self.assertEqual((f["severity"], f["rule"], f["extname"], f["item"], f["rows"], f["count"]),
                         ("error", "NAME_UNKNOWN", "OI_VIS2", "INSNAME", [], 1))
        self.assertEqual(files[1]["findings"], files[0]["findings"])
        (load,) = files[2]["findings"]
        self.assertEqual((load["rule"], load["hdu"]), ("FILE_LOAD", None))
        self.assertIn("No such file or directory", load["message"])

    def test_real_files(self):
        r, doc = self.json_of([os.path.join(DATA, n) for n in
                               ("amber-rev1.fits", "gravity-rev2.fits", "wide-strings-rev2.fits")])
        self.assertEqual(r.returncode, 1)
        amber, gravity, wide = doc["files"]
        self.assertEqual([amber["revision"], gravity["revision"], wide["revision"]], [1, 2, 2])
        rules = lambda f: {(x["rule"], x["extname"], x["item"]) for x in f["findings"]}
        self.assertIn(("COLUMN_MISSING", "OI_FLUX", "FLUXDATA"), rules(gravity))
        self.assertIn(("STRING_WIDTH", "OI_TARGET", "TARGET"), rules(wide))
        self.assertIn(("REV2_KEYWORD_IN_REV1", "OI_VIS", "AMPTYP"), rules(amber))


class ExitStatus(TempDir):
    def test_statuses(self):
        clean = self.broken("clean.fits", consistent_dates)  # no finding
        neg = self.broken("neg.fits", negative_error)         # warnings only
        bad = self.broken("bad.fits", unknown_insname)        # an error
        with open(self.path("notes.txt"), "w") as f:
            f.write("not FITS\n" * 400)
        for args, status in [([self.good], 0), ([neg], 0), (["--strict", neg], 1),
                             (["--strict", clean], 0), ([bad], 1), ([self.good, bad], 1),
                             (["notes.txt", bad], 2), (["--revision", "2", self.good], 1),
                             (["--revision=1", self.good], 0)]:
            with self.subTest(args=args):
                r = run(args, cwd=self.dir)
                self.assertEqual(r.returncode, status, text(r.stdout) + text(r.stderr))

    def test_unreadable_files_are_reported_and_the_others_checked(self):
        os.mkdir(self.path("subdir"))
        os.mkfifo(self.path("fifo.fits"))
        with open(self.path("empty.fits"), "wb"):
            pass
        with open(self.path("notes.txt"), "w") as f:
            f.write("hello\n" * 600)
        shutil.copyfile(SAMPLE, self.path("sample.fits"))
        cases = [("missing.fits", "No such file or directory"), ("subdir", "Is a directory"),
                 ("fifo.fits", "not a regular file"), ("empty.fits", "empty file"),
                 ("notes.txt", "not a FITS file"),
                 ("sample.fits[1]", "No such file or directory"),
                 ("-", "No such file or directory")]
        names = [n for n, _ in cases]
        r = run(names + ["sample.fits"], cwd=self.dir)
        self.assertEqual(r.returncode, 2)
        err = text(r.stderr).splitlines()
        self.assertEqual(len(err), len(cases), err)
        for line, (name, why) in zip(err, cases):
            self.assertRegex(line, "^quorvel-check: %s: .*%s" % (re.escape(name), why))
        out = text(r.stdout)
        for name, why in cases:
            self.assertIn("%s: not checked: 1 error (FILE_LOAD), 0 warnings, 0 infos\n"
                          "%s: the file:\n  error FILE_LOAD: cannot be read: " % (name, name), out)
        self.assertRegex(out, r"\nsample\.fits: revision 1: ")

    def test_usage(self):
        for args, message in [([], "no FILE given"), (["--revision", "3", self.good],
                                                      "--revision must be 1 or 2"),
                              (["--bogus", self.good], "Unknown option --bogus")]:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2)
                self.assertRegex(text(r.stderr), "^quorvel-check: %s" % re.escape(message))
                self.assertEqual(r.stdout, b"")
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        for option in ("--json", "--revision", "--strict", "FILE..."):
            self.assertIn(option, text(r.stdout))


class RuleControl(TempDir):
    def test_ignore_severity_and_strict(self):
        neg = self.broken("neg.fits", negative_error)   # warnings only
        bad = self.broken("bad.fits", unknown_insname)  # one error
        for args, status, rules in [
                ([neg], 0, {"NEGATIVE_ERROR"}),
                (["--strict", neg], 1, {"NEGATIVE_ERROR"}),
                (["--strict", "--ignore", "NEGATIVE_ERROR", neg], 0, set()),
                (["--strict", "--severity", "error", neg], 0, set()),
                (["--ignore", "DATE_MJD_MISMATCH,NAME_UNKNOWN", bad], 0, set()),
                (["--ignore", "DATE_MJD_MISMATCH", "--ignore", " NAME_UNKNOWN ", bad], 0, set()),
                (["--severity=warning", bad], 1, {"NAME_UNKNOWN"})]:
            with self.subTest(args=args):
                r, doc = self.json_of(args)
                self.assertEqual(r.returncode, status, text(r.stdout) + text(r.stderr))
                found = {f["rule"] for f in doc["files"][0]["findings"]} - {"DATE_MJD_MISMATCH"}
                self.assertEqual(found, rules)
        r, doc = self.json_of(["--ignore", "NEGATIVE_ERROR,NEGATIVE_ERROR", "--severity",
                               "warning", neg])
        self.assertEqual((doc["ignored"], doc["severity"]), (["NEGATIVE_ERROR"], "warning"))
        r, doc = self.json_of([neg])
        self.assertEqual((doc["ignored"], doc["severity"]), ([], "info"))

    def test_wrong_rule_control(self):
        for args, message in [(["--ignore", "NO_SUCH_RULE", self.good],
                               "--ignore: no rule is named NO_SUCH_RULE"),
                              (["--severity", "fatal", self.good],
                               "--severity: fatal is none of error, warning, info")]:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertRegex(text(r.stderr), "^quorvel-check: %s" % re.escape(message))


class Fix(TempDir):
    def fix(self, name, args=()):
        return run(["--fix", "-o", "fixed.fits"] + list(args) + [name], cwd=self.dir)

    def kinds(self, path, *extra):
        r, doc = self.json_of(list(extra) + [path])
        return {(f["rule"], f["severity"]) for f in doc["files"][0]["findings"]}

    def test_gravity_repaired_and_every_value_kept(self):
        src = os.path.join(DATA, "gravity-rev2.fits")
        shutil.copyfile(src, self.path("g.fits"))
        r = self.fix("g.fits")
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertEqual(r.stdout, b"")
        err = text(r.stderr).splitlines()
        self.assertIn("quorvel-check: g.fits: HDU 8 (OI_FLUX): column FLUX named FLUXDATA, "
                      "the standard's name", err)
        self.assertIn("quorvel-check: g.fits: HDU 1 (OI_ARRAY): column STA_NAME widened from 2 "
                      "to 16 characters, the standard's width", err)
        fixed = self.path("fixed.fits")
        self.assertNotIn(("COLUMN_MISSING", "error"), self.kinds(fixed))
        self.assertNotIn(("STRING_WIDTH", "info"), self.kinds(fixed))
        with fits.open(src) as a, fits.open(fixed) as b:
            self.assertEqual(len(a), len(b))
            history = [h for h in b[0].header["HISTORY"] if h.startswith("quorvel-check --fix:")]
            self.assertEqual(len(history), len(err))
            for x, y in zip(a, b):
                self.assertEqual(x.name, y.name)
                if not isinstance(x, fits.BinTableHDU):
                    continue
                for name in x.columns.names:
                    other = "FLUXDATA" if (x.name, name) == ("OI_FLUX", "FLUX") else name
                    u, v = x.data[name], y.data[other]
                    if u.dtype.kind in "SU":
                        self.assertEqual([c.rstrip() for c in u.ravel()],
                                         [c.rstrip() for c in v.ravel()], name)
                    else:
                        self.assertEqual(u.tobytes(), v.tobytes(), (x.name, name))
                    self.assertEqual(x.columns[name].unit, y.columns[other].unit)

    def test_each_repair(self):
        def edit(hdus):
            consistent_dates(hdus)
            hdus[0].header["CONTENT"] = "OIFITS 2"
            for h in hdus[1:]:
                if "OI_REVN" in h.header:
                    h.header["OI_REVN"] = 1 if h.name in ("OI_FLUX", "OI_CORR") else 2
            v = vis2(hdus)
            v.columns["TIME"].unit = "sec"
            arr = [h for h in hdus if h.name == "OI_ARRAY"][0]
            arr.header["FRAME"] = " GEOCENTRIC"
            hdus[0].header["EQUINOX"] = "2000.0"
        path = self.broken("odd.fits", edit)
        before = self.kinds("odd.fits")
        for kind in [("REVISION_MISMATCH", "error"), ("UNIT_SPELLING", "info"),
                     ("KEYWORD_VALUE", "error"), ("KEYWORD_TYPE", "error")]:
            self.assertIn(kind, before)
        r = self.fix("odd.fits")
        self.assertEqual(r.returncode, 0, text(r.stderr))
        after = self.kinds("fixed.fits")
        self.assertFalse(after & {("REVISION_MISMATCH", "error"), ("UNIT_SPELLING", "info"),
                                  ("KEYWORD_VALUE", "error"), ("KEYWORD_TYPE", "error")}, after)
        with fits.open(self.path("fixed.fits")) as f:
            self.assertEqual(f[0].header["CONTENT"], "OIFITS2")
            self.assertEqual(f[0].header["EQUINOX"], 2000.0)
            self.assertIsInstance(f[0].header["EQUINOX"], float)
            self.assertEqual(vis2(f).columns["TIME"].unit, "s")

    def test_nothing_to_repair_and_refusals(self):
        r = self.fix("night.fits")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(text(r.stderr), "quorvel-check: night.fits: nothing to repair; "
                                         "fixed.fits not written\n")
        self.assertFalse(os.path.exists(self.path("fixed.fits")))
        shutil.copyfile(os.path.join(DATA, "gravity-rev2.fits"), self.path("g.fits"))
        with open(self.path("fixed.fits"), "w") as f:
            f.write("keep")
        for args, status, message in [
                (["--fix", "-o", "fixed.fits", "g.fits"], 1, "fixed.fits: already exists"),
                (["--fix", "--overwrite", "-o", "g.fits", "g.fits"], 1, "g.fits: is an input file"),
                (["--fix", "g.fits"], 2, "--fix takes -o OUTPUT and one INPUT"),
                (["-o", "x.fits", "g.fits"], 2, "--fix takes -o OUTPUT and one INPUT"),
                (["--fix", "-o", "x.fits", "g.fits", "night.fits"], 2, "--fix takes -o"),
                (["--fix", "--json", "-o", "x.fits", "g.fits"], 2, "--fix takes no --json")]:
            with self.subTest(args=args):
                r = run(args, cwd=self.dir)
                self.assertEqual(r.returncode, status)
                self.assertRegex(text(r.stderr), "^quorvel-check: " + re.escape(message))
        with open(self.path("fixed.fits")) as f:
            self.assertEqual(f.read(), "keep")
        self.assertFalse(os.path.exists(self.path("x.fits")))
        r = run(["--fix", "--overwrite", "-o", "fixed.fits", "g.fits"], cwd=self.dir)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(sorted(os.listdir(self.dir)), ["fixed.fits", "g.fits", "night.fits"])


class Rules(TempDir):
    def test_man_page_lists_every_rule(self):
        r = run(["--list-rules"])
        self.assertEqual(r.returncode, 0)
        listed = {}
        for line in text(r.stdout).splitlines():
            name, severity, _ = re.split(r"\s+", line, maxsplit=2)
            listed[name] = severity
        with open(os.path.join(SOURCE, "tools", "quorvel-check.1")) as f:
            page = dict(re.findall(r"^\.BR ([A-Z0-9_]+) \" \((\w+)\)\"$", f.read(), re.M))
        self.assertEqual(page, listed)
        self.assertGreater(len(listed), 40)
        for name in listed:
            self.assertRegex(name, r"^[A-Z][A-Z0-9_]*$")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
