"""quorvel-simulate, quorvel-fit and quorvel-companion as a user runs them:
a simulated file fitted back, the JSON documents, the plots, and refusals
(hostile data among them: nothing usable, everything flagged)."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scratch import ScratchDir  # noqa: E402

SIMULATE = os.environ["QUORVEL_SIMULATE"]
FIT = os.environ["QUORVEL_FIT"]
COMPANION = os.environ["QUORVEL_COMPANION"]
FILTER = os.environ["QUORVEL_FILTER"]
SAMPLE = os.environ["QUORVEL_SAMPLE"]
TRUTH = "ud(diam=1.8) + point(f=0.03, x=5, y=-3)"


def run(*args):
    return subprocess.run(list(args), capture_output=True)


def all_flagged(scratch):
    """The binary's data with every channel flagged (by an SNR window that
    none reaches)."""
    out = scratch.path("flagged.fits")
    r = run(FILTER, "--target-id", "1", "--snr-min", "1e9", "--snr-max", "1e10", SAMPLE, out)
    scratch.assertEqual(r.returncode, 0, r.stderr.decode())
    return out


def simulated(scratch):
    sim = scratch.path("sim.fits")
    r = run(SIMULATE, "--model", TRUTH, "--like", SAMPLE, "-o", sim, "--noise")
    scratch.assertEqual(r.returncode, 0, r.stderr.decode())
    return sim


class Tool(ScratchDir):
    def existing(self):
        """A picture that is there already."""
        path = self.path("old.png")
        with open(path, "wb") as f:
            f.write(b"old")
        return path


class Simulate(Tool):
    PROG = "quorvel-simulate"

    def simulate(self, *extra):
        out = self.path("sim.fits")
        r = run(SIMULATE, "--model", TRUTH, "--like", SAMPLE, "-o", out, *extra)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return out

    def test_seeded_noise_is_reproducible(self):
        a = self.simulate("--noise", "--seed", "5")
        with open(a, "rb") as f:
            first = f.read()
        b = self.simulate("--noise", "--seed", "5", "--overwrite")
        with open(b, "rb") as f:
            self.assertEqual(f.read(), first)
        c = self.simulate("--noise", "--seed", "6", "--overwrite")
        with open(c, "rb") as f:
            self.assertNotEqual(f.read(), first)

    def test_refusals(self):
        out = self.simulate()
        cases = [
            (["--model", "ud(diam=1", "--like", SAMPLE, "-o", self.path("x.fits")], 2,
             r"--model: at character 10: expected ',' or '\)', found the end$"),
            (["--model", "ud(diam=-2)", "--like", SAMPLE, "-o", self.path("x.fits")], 2,
             r"--model: ud.diam = -2 is out of its bounds \[0, inf\]$"),
            (["--model", "ud()", "-o", self.path("x.fits")], 2, "expected --model SPEC"),
            (["--model", "ud()", "--like", SAMPLE, "-o", out], 1, ".*already exists"),
            (["--model", "ud()", "--like", out, "-o", out, "--overwrite"], 1, ".*input"),
            (["--model", "ud()", "--like", self.path("none.fits"), "-o", self.path("y.fits")], 1,
             ".*none.fits: "),
            (["--model", "ud()", "--like", SAMPLE, "-o", self.path("z.fits"), "--smearing", "x"], 2,
             "--smearing: 'x' is none of none, sinc, numeric$"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                self.assertFailsWith(run(SIMULATE, *args), message, status)
        for name in ("x.fits", "z.fits"):
            self.assertFalse(os.path.exists(self.path(name)), name)

    def test_flagged_values_are_replaced_too(self):
        # Every value of a file all flagged takes the model's; a fit of the
        # result still has nothing to use.
        flagged, out = all_flagged(self), self.path("sim.fits")
        r = run(SIMULATE, "--model", "ud(diam=1.8)", "--like", flagged, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(flagged, "rb") as a, open(out, "rb") as b:
            self.assertNotEqual(a.read(), b.read())
        r = run(FIT, "--model", "ud(diam=1)", out)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), "sim.fits: every observable is flagged or undefined\n$")


class Fit(Tool):
    PROG = "quorvel-fit"

    def test_recovers_the_simulated_binary_as_json(self):
        sim = simulated(self)
        r = run(FIT, "--json", "--target", "synth binary", "--model",
                "ud(diam=1) + point(f=0.02, x=4, y=-2)", sim)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        doc = json.loads(r.stdout)
        self.assertEqual(set(doc), {"parameters", "chi2_reduced", "ndof"})
        self.assertEqual(list(doc["parameters"]), ["ud.diam", "point.f", "point.x", "point.y"])
        truth = {"ud.diam": 1.8, "point.f": 0.03, "point.x": 5, "point.y": -3}
        for name, p in doc["parameters"].items():
            self.assertEqual(set(p), {"value", "error"})
            self.assertLess(abs(p["value"] - truth[name]), 4 * p["error"], name)
        self.assertLess(abs(doc["chi2_reduced"] - 1), 0.2)
        self.assertIsInstance(doc["ndof"], int)
        # Fixed parameters are no longer in the result; the text names them fixed.
        r = run(FIT, "--target-id", "1", "--fix", "point.x,point.y", "--model",
                "ud(diam=1) + point(f=0.02, x=5, y=-3)", sim)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertRegex(r.stdout.decode(), r"point.x +5 \(fixed\)")

    def test_refusals(self):
        cases = [
            (["--model", "ud(diam=1)", SAMPLE], 1,
             "examples/sample.fits: holds data of several targets \\('SYNTH BINARY', "
             "'SYNTH UD STAR'\\): choose one$"),
            (["--model", "ud(diam=1)", "--fix", "ud.size", SAMPLE], 2,
             "--fix: the model has no parameter 'ud.size'$"),
            (["--model", "ud(diam=1)", "--observables", "v2,cp", SAMPLE], 2,
             "--observables: 'cp' is no observable"),
            (["--model", "ud(diam=1)", "--target-id", "1", "--observables", "flux", SAMPLE], 1,
             ".*sample.fits: no observable the model can use$"),
            (["--model", "ud(diam=1)", self.path("absent.fits")], 1, ".*absent.fits: "),
            (["--model", "ud(diam=1)"], 2, "expected at least one FILE"),
            (["--model", "ud(x=1"], 2, "--model: at character 7"),
            (["--model", "ud(diam=1) + point(f=-0.5)", SAMPLE], 2,
             r"--model: point.f = -0.5 is out of its bounds \[0, inf\]$"),
            (["--model", "ud(diam=1)", all_flagged(self)], 1,
             ".*flagged.fits: every observable is flagged or undefined$"),
            (["--model", "ud(diam=1)", "--target-id", "1", "--plot", self.path("fit.jpg"), SAMPLE],
             2, "--plot: .*fit.jpg: must end in .png, .svg or .pdf$"),
            (["--model", "ud(diam=1)", "--target-id", "1", "--plot", self.existing(), SAMPLE], 1,
             r".*old.png: already exists \(use --overwrite to replace it\)$"),
            (["--model", "ud(diam=1)", "--wave-max", "abc", SAMPLE], 2,
             "--wave-max: 'abc' is not a finite number$"),
            (["--model", "ud(diam=1)", "--target", "vega", SAMPLE], 1,
             ".*sample.fits: --target: no target is named 'vega'"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = run(FIT, *args)
                self.assertFailsWith(r, message.replace("examples/sample.fits", ".*sample.fits"),
                                     status)
                self.assertEqual(r.stdout, b"")
        with open(self.path("old.png"), "rb") as f:
            self.assertEqual(f.read(), b"old")


class Companion(Tool):
    PROG = "quorvel-companion"

    def test_finds_the_simulated_companion(self):
        sim = simulated(self)
        r = run(COMPANION, "--json", "--target-id", "1", "--rmax", "8", "--step", "2",
                "--threads", "2", sim)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        doc = json.loads(r.stdout)
        self.assertEqual(set(doc), {"best", "minima", "ndof", "limits"})
        best = doc["best"]
        self.assertEqual(set(best), {"x", "y", "f", "diam", "chi2_reduced", "chi2_reduced_single",
                                     "nsigma", "x_error", "y_error", "f_error", "diam_error"})
        self.assertLess(abs(best["x"] - 5), 4 * best["x_error"])
        self.assertLess(abs(best["y"] + 3), 4 * best["y_error"])
        self.assertLess(abs(best["f"] - 3), 4 * best["f_error"])
        self.assertGreater(best["nsigma"], 10)
        self.assertGreater(best["chi2_reduced_single"], 3 * best["chi2_reduced"])
        self.assertEqual(doc["minima"][0]["x"], best["x"])
        self.assertEqual(len(doc["limits"]["radius"]), len(doc["limits"]["5sigma_chi2"]))

    def test_refusals(self):
        cases = [
            (["--flux", "0", SAMPLE], 2, "--flux: must be above 0"),
            (["--rmin", "5", "--rmax", "3", SAMPLE], 2, "--rmin: must be below --rmax$"),
            (["--step", "-1", SAMPLE], 2, "--step: must be a finite number"),
            (["--threads", "-1", SAMPLE], 2, "--threads: must be 0"),
            ([SAMPLE], 1, ".*sample.fits: holds data of several targets"),
            (["--target-id", "1", "--observables", "flux", SAMPLE], 1,
             ".*sample.fits: no observable the model can use$"),
            (["--observables", "v2,cp", SAMPLE], 2, "--observables: 'cp' is no observable"),
            ([all_flagged(self)], 1, ".*flagged.fits: every observable is flagged or undefined$"),
            (["--plot", self.path("map"), SAMPLE], 2, "--plot: .*map: must end in"),
            (["--target-id", "1", "--plot", self.existing(), SAMPLE], 1, ".*old.png: already exists"),
            ([], 2, "expected at least one FILE"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = run(COMPANION, *args)
                self.assertFailsWith(r, message, status)
                self.assertEqual(r.stdout, b"")
        with open(self.path("old.png"), "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_plot_without_the_package(self):
        # A copy of the program, away from the package it was built beside:
        # refused before any work.
        tool = self.path(self.PROG)
        shutil.copy(COMPANION, tool)
        r = run(tool, "--target-id", "1", "--plot", self.path("maps.png"), SAMPLE)
        self.assertFailsWith(r, r".*maps.png: the oidata package \(Python 3\) is not where it "
                             "was installed$")
        self.assertEqual(r.stdout, b"")
        self.assertFalse(os.path.exists(self.path("maps.png")))


class Plots(ScratchDir):
    """--plot, where the oidata package and matplotlib are."""
    PROG = "quorvel-companion"

    def test_companion_maps_and_fit_residuals(self):
        sim = simulated(self)
        search = ["--json", "--target-id", "1", "--rmax", "4", "--step", "1", "--threads", "2", sim]
        plain = run(COMPANION, *search)
        self.assertEqual(plain.returncode, 0, plain.stderr.decode())
        for name, magic in (("maps.png", b"\x89PNG\r\n\x1a\n"), ("maps.svg", b"<?xml")):
            with self.subTest(name=name):
                r = run(COMPANION, "--plot", self.path(name), *search)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(r.stdout, plain.stdout)
                with open(self.path(name), "rb") as f:
                    self.assertTrue(f.read().startswith(magic))
        # An existing picture is replaced only with --overwrite; nothing but
        # it is left in the directory.
        r = run(FIT, "--target-id", "1", "--model", "ud(diam=1.5) + point(f=0.02, x=5, y=-3)",
                "--plot", self.path("maps.png"), "--overwrite", sim)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(self.path("maps.png"), "rb") as f:
            self.assertTrue(f.read().startswith(b"\x89PNG"))
        r = run(FIT, "--target-id", "1", "--model", "ud(diam=1.5)", "--plot",
                self.path("fit.pdf"), sim)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(self.path("fit.pdf"), "rb") as f:
            self.assertTrue(f.read().startswith(b"%PDF"))
        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["fit.pdf", "maps.png", "maps.svg", "sim.fits"])


if __name__ == "__main__":
    suite = sys.argv.pop(1) if len(sys.argv) > 1 else None
    unittest.main(defaultTest=suite)
