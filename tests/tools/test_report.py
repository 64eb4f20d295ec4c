"""quorvel-report: the page it writes, checked as text and in a real
headless browser (Debian's chromium): it loads without a console message,
shows every plot, and its screenshot is not blank.

Run by ctest: test_report.py, with QUORVEL_REPORT, QUORVEL_SAMPLE and
QUORVEL_DATA in the environment (and the oidata package on PYTHONPATH).
"""
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from scratch import ScratchDir

REPORT = os.environ.get("QUORVEL_REPORT", "quorvel-report")
SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
DATA = os.environ.get("QUORVEL_DATA", "tests/data")
GRAVITY = os.path.join(DATA, "gravity-rev2.fits")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, timeout=300,
                          env=dict(os.environ, LC_ALL="C"))


class Elements(html.parser.HTMLParser):
    """Counts elements and collects the attributes that could fetch."""

    def __init__(self):
        super().__init__()
        self.count, self.fetches, self.titles = {}, [], []

    def handle_starttag(self, tag, attrs):
        self.count[tag] = self.count.get(tag, 0) + 1
        for k, v in attrs:
            if k in ("src", "href", "xlink:href") and v and not v.startswith(("#", "data:")):
                self.fetches.append((tag, k, v))
        if tag == "g" and dict(attrs).get("id", "").startswith("axes_"):
            self.titles.append(dict(attrs)["id"])


def browser(page, out_dir, *extra):
    """chromium on the page: (stdout, its console messages)."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=out_dir)
    args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
            "--hide-scrollbars"] + list(extra) + ["file://" + os.path.abspath(page)]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # chromium refuses to run as root otherwise
    r = subprocess.run(args, capture_output=True, timeout=120)
    console = [l for l in r.stderr.decode("utf-8", "replace").splitlines()
               if ":CONSOLE" in l or "Refused to" in l]
    return r, console


class Report(ScratchDir):
    PROG = "quorvel-report"

    def write_report(self):
        out = self.path("report.html")
        r = run([REPORT, SAMPLE, GRAVITY, "-o", out])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(out, encoding="utf-8") as f:
            return out, f.read()

    def test_page_is_self_contained(self):
        out, page = self.write_report()
        p = Elements()
        p.feed(page)
        self.assertEqual(p.count.get("svg"), 2)  # one page of plots per file
        self.assertEqual(p.count.get("section"), 2)
        self.assertNotIn("script", p.count)
        self.assertNotIn("link", p.count)
        self.assertEqual(p.fetches, [h for h in p.fetches if h[0] == "a"])  # links to sections
        fetch = re.search(r"url\((?!#)|@import|@font-face", page)  # clip paths are url(#id)
        self.assertIsNone(fetch, fetch and page[fetch.start() - 80:fetch.end() + 80])
        # The plots: five for the sample (no OI_FLUX), six for GRAVITY, each
        # a panel for each of the file's two instruments.
        self.assertEqual(len(p.titles), 22)
        for name in ("sample.fits", "gravity-rev2.fits", "OI_FLUX", "INSNAME=GRAVITY_SC",
                     "OIFITS data:"):
            self.assertIn(name, page)
        # Each file: its plots, then validation, then the notes, folded.
        for section in page.split("<section")[1:]:
            order = [section.index(h) for h in ("<h3>Tables</h3>", "<h3>Plots</h3>",
                                                "<h3>Validation</h3>", "<details")]
            self.assertEqual(order, sorted(order))
        self.assertEqual(p.count.get("details"), p.count.get("summary"))
        self.assertGreaterEqual(p.count.get("details"), 2)
        self.assertNotRegex(page, r"<details[^>]*\bopen\b")
        self.assertIn("Notes of the readers", page)
        # Both files' tables are of their file's revision: no revision warning.
        self.assertNotIn("Expecting value", page)
        # The checker's findings, as quorvel-check gives them.
        self.assertEqual(page.count("<h3>Validation</h3>"), 2)
        self.assertIn("Against revision 1: 0 errors, 0 warnings", page)  # the sample
        self.assertRegex(page, r"Against revision 2: 2 errors, \d+ warnings")
        self.assertIn("<td>COLUMN_MISSING</td>", page)  # GRAVITY's FLUX for FLUXDATA

    def test_in_a_browser(self):
        self.assertIsNotNone(CHROMIUM, "chromium is not installed (scripts/setup.sh installs it)")
        out, page = self.write_report()
        # The console is watched: a page with an error shows it.
        bad = self.path("bad.html")
        with open(bad, "w") as f:
            f.write("<!DOCTYPE html><p>x</p><script>console.error('seen'); nosuch();</script>")
        r, console = browser(bad, self.dir, "--dump-dom")
        self.assertEqual(len(console), 2, r.stderr)

        r, console = browser(out, self.dir, "--dump-dom")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(console, [])
        dom = Elements()
        dom.feed(r.stdout.decode("utf-8"))
        self.assertEqual(dom.count.get("svg"), 2)
        self.assertEqual(len(dom.titles), 22)
        self.assertGreaterEqual(dom.count.get("details", 0), 2)   # the notes, folded
        self.assertNotRegex(r.stdout.decode("utf-8"), r"<details[^>]*\bopen\b")

        shot = self.path("shot.png")
        r, console = browser(out, self.dir, "--screenshot=" + shot, "--window-size=1280,2400")
        self.assertEqual(console, [])
        import matplotlib.image
        pixels = matplotlib.image.imread(shot)[..., :3]
        self.assertEqual(pixels.shape[:2], (2400, 1280))
        ink = (pixels < 0.9).any(axis=-1).mean()
        colours = len(np.unique((pixels * 15).round().reshape(-1, 3), axis=0))
        self.assertGreater(ink, 0.02)      # text, tables and plots, not a white page
        self.assertGreater(colours, 10)    # the plots' colours among them

    def test_input_named_like_an_option(self):
        shutil.copy(SAMPLE, self.path("-x.fits"))
        r = run([REPORT, "-o", "report.html", "--", "-x.fits"], cwd=self.dir)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        with open(self.path("report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("Against revision 1: 0 errors, 0 warnings", page)
        self.assertNotIn("could not read", page)

    def test_failures(self):
        out = self.path("report.html")
        with open(self.path("notes.txt"), "w") as f:
            f.write("hello\n" * 600)
        r = run([REPORT, SAMPLE, self.path("notes.txt"), "-o", out])
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), r"^quorvel-report: .*notes.txt.*not a FITS file[^\n]*\n$")
        self.assertFalse(os.path.exists(out))
        r = run([REPORT, SAMPLE])
        self.assertEqual(r.returncode, 2)
        self.assertRegex(r.stderr.decode(), r"^quorvel-report: expected INPUT\.\.\. and -o[^\n]*\n$")
        self.assertEqual(run([REPORT, SAMPLE, "-o", out]).returncode, 0)
        r = run([REPORT, SAMPLE, "-o", out])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"already exists", r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["notes.txt", "report.html"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
