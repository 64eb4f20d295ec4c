"""quorvel-bin as a user runs it: real files binned and checked, OI_CORR against
numpy's A C A^T, the command line's refusals, and the selection's options.

Run by ctest: test_bin.py. QUORVEL_BIN, QUORVEL_CHECK and QUORVEL_FILTER name
the tools, QUORVEL_SOURCE_DIR the checkout.
"""
import gzip
import json
import os
import subprocess
import unittest

import numpy as np
from astropy.io import fits

from scratch import ScratchDir

BIN = os.environ.get("QUORVEL_BIN", "quorvel-bin")
CHECK = os.environ.get("QUORVEL_CHECK", "quorvel-check")
FILTER = os.environ.get("QUORVEL_FILTER", "quorvel-filter")
SOURCE = os.environ.get("QUORVEL_SOURCE_DIR", ".")
REAL = [os.path.join(SOURCE, "examples", "sample.fits")] + [
    os.path.join(SOURCE, "tests", "data", n)
    for n in ("gravity-rev2.fits", "amber-rev1.fits", "wide-strings-rev2.fits")]


def run(*args, tool=BIN):
    return subprocess.run([tool, *args], capture_output=True, timeout=120,
                          env=dict(os.environ, LC_ALL="C"))


def findings(path):
    r = subprocess.run([CHECK, "--json", path], capture_output=True, timeout=120)
    doc = json.loads(r.stdout)
    return {(f["severity"], f["rule"]) for f in doc["files"][0]["findings"]}


class RealFiles(ScratchDir):
    PROG = "quorvel-bin"

    def test_binned_files_check_and_read(self):
        for src in REAL:
            for how in (["--channels", "3"], ["--resolution", "20", "--errors", "max"],
                        ["--time", "7200"]):
                with self.subTest(file=os.path.basename(src), how=how):
                    out = self.path("out.fits")
                    if os.path.exists(out):
                        os.unlink(out)
                    r = run(*how, src, out)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    for line in r.stderr.decode().splitlines():
                        self.assertTrue(line.startswith("quorvel-bin: " + src + ": "), line)
                    # no finding that the input lacks
                    self.assertLessEqual(findings(out), findings(src))
                    with fits.open(src) as a, fits.open(out) as b:
                        self.assertEqual([h.name for h in a], [h.name for h in b])
                        waves = {h.header["INSNAME"]: len(h.data) for h in b
                                 if h.name == "OI_WAVELENGTH"}
                        for h in b:
                            if h.name in ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX"):
                                self.assertEqual(h.data["FLAG"].shape[1:],
                                                 (waves[h.header["INSNAME"]],))
                        self.assertIn("quorvel bin:", str(b[0].header["HISTORY"]))


def corr_file(path, nwave=6, nrows=2, seed=3):
    """A revision-2 OI_VIS2 with CORRINDX_VIS2DATA into an OI_CORR of known
    correlations (a random positive-definite matrix); one channel flagged."""
    rng = np.random.default_rng(seed)
    n = nwave * nrows
    m = rng.normal(size=(n, n))
    cov = m @ m.T + n * np.eye(n)
    sd = np.sqrt(np.diag(cov))
    rho = cov / np.outer(sd, sd)
    prim = fits.PrimaryHDU()
    prim.header["CONTENT"] = "OIFITS2"
    target = fits.BinTableHDU.from_columns([
        fits.Column("TARGET_ID", "I", array=[1]),
        fits.Column("TARGET", "16A", array=["STAR"]),
        fits.Column("RAEP0", "D", array=[10.0]), fits.Column("DECEP0", "D", array=[-20.0]),
        fits.Column("EQUINOX", "E", array=[2000.0])], name="OI_TARGET")
    target.header["OI_REVN"] = 2
    wave = fits.BinTableHDU.from_columns([
        fits.Column("EFF_WAVE", "E", array=2.0e-6 + 1e-8 * np.arange(nwave)),
        fits.Column("EFF_BAND", "E", array=np.full(nwave, 1e-8))], name="OI_WAVELENGTH")
    wave.header["OI_REVN"] = 2
    wave.header["INSNAME"] = "INS"
    value = rng.uniform(0.2, 0.9, size=(nrows, nwave))
    err = sd.reshape(nrows, nwave) * 0.01
    flag = np.zeros((nrows, nwave), bool)
    flag[0, 1] = True
    vis2 = fits.BinTableHDU.from_columns([
        fits.Column("TARGET_ID", "I", array=np.ones(nrows)),
        fits.Column("TIME", "D", array=np.zeros(nrows)),
        fits.Column("MJD", "D", array=58849.0 + 0.01 * np.arange(nrows)),
        fits.Column("INT_TIME", "D", array=np.full(nrows, 10.0)),
        fits.Column("VIS2DATA", f"{nwave}D", array=value),
        fits.Column("VIS2ERR", f"{nwave}D", array=err),
        fits.Column("CORRINDX_VIS2DATA", "J", array=1 + nwave * np.arange(nrows)),
        fits.Column("UCOORD", "D", array=np.full(nrows, 30.0), unit="m"),
        fits.Column("VCOORD", "D", array=np.full(nrows, 40.0), unit="m"),
        fits.Column("STA_INDEX", "2I", array=np.tile([1, 2], (nrows, 1))),
        fits.Column("FLAG", f"{nwave}L", array=flag)], name="OI_VIS2")
    for k, v in (("OI_REVN", 2), ("DATE-OBS", "2020-01-01"), ("ARRNAME", "ARR"),
                 ("INSNAME", "INS"), ("CORRNAME", "C")):
        vis2.header[k] = v
    ii, jj = np.triu_indices(n, 1)
    corr = fits.BinTableHDU.from_columns([
        fits.Column("IINDX", "J", array=ii + 1), fits.Column("JINDX", "J", array=jj + 1),
        fits.Column("CORR", "D", array=rho[ii, jj])], name="OI_CORR")
    for k, v in (("OI_REVN", 1), ("CORRNAME", "C"), ("NDATA", n)):
        corr.header[k] = v
    fits.HDUList([prim, target, wave, vis2, corr]).writeto(path)
    return value, err, flag, rho


class Correlations(ScratchDir):
    PROG = "quorvel-bin"

    def test_oi_corr_is_a_c_a_transposed(self):
        nwave, nrows, per = 6, 2, 2
        # by channels alone, then with both records (864 s apart) in one window
        for merged in (False, True):
            with self.subTest(merged=merged):
                src, out = self.path("corr.fits"), self.path("binned.fits")
                for p in (src, out):
                    if os.path.exists(p):
                        os.unlink(p)
                value, err, flag, rho = corr_file(src, nwave, nrows)
                args = ["--channels", str(per)] + (["--time", "1000"] if merged else [])
                r = run(*args, src, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                # A: each bin the weighted mean of its unflagged cells
                groups = [list(range(nrows))] if merged else [[row] for row in range(nrows)]
                nb = nwave // per
                a = np.zeros((len(groups) * nb, nrows * nwave))
                for g, rows in enumerate(groups):
                    for b in range(nb):
                        cells = [row * nwave + c for row in rows
                                 for c in range(b * per, (b + 1) * per) if not flag[row, c]]
                        w = 1 / err.ravel()[cells] ** 2
                        a[g * nb + b, cells] = w / w.sum()
                sd = err.ravel()
                cov = a @ (rho * np.outer(sd, sd)) @ a.T
                want_err = np.sqrt(np.diag(cov))
                want_rho = cov / np.outer(want_err, want_err)
                with fits.open(out) as f:
                    got = f["OI_VIS2"].data
                    self.assertEqual(len(got), len(groups))
                    np.testing.assert_allclose(got["VIS2ERR"].ravel(), want_err, rtol=1e-12)
                    np.testing.assert_allclose(got["VIS2DATA"].ravel(),
                                               a @ value.ravel(), rtol=1e-13)
                    np.testing.assert_array_equal(got["CORRINDX_VIS2DATA"],
                                                  1 + nb * np.arange(len(groups)))
                    c = f["OI_CORR"]
                    self.assertEqual(c.header["NDATA"], len(groups) * nb)
                    dense = np.eye(len(groups) * nb)
                    dense[c.data["IINDX"] - 1, c.data["JINDX"] - 1] = c.data["CORR"]
                    self.assertTrue(np.all(c.data["IINDX"] < c.data["JINDX"]))
                    np.testing.assert_allclose(np.triu(dense), np.triu(want_rho), rtol=1e-11,
                                               atol=1e-14)

    def test_by_one_channel_keeps_the_matrix(self):
        src, out = self.path("corr.fits"), self.path("same.fits")
        corr_file(src)
        r = run("--channels", "1", src, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with fits.open(src) as a, fits.open(out) as b:
            for name in ("OI_VIS2", "OI_CORR"):
                for col in a[name].columns.names:
                    np.testing.assert_array_equal(a[name].data[col], b[name].data[col])


class CommandLine(ScratchDir):
    PROG = "quorvel-bin"

    def test_wrong_command_lines_exit_2(self):
        sample = REAL[0]
        for args, message in [
                (["--channels", "abc"], "--channels: 'abc' is not a whole number"),
                (["--channels", "nan"], "--channels: 'nan'"),
                (["--channels", "0"], "--channels: '0'"),
                (["--channels", "2.5"], "--channels: '2.5'"),
                (["--resolution", "0x10"], "--resolution: '0x10'"),
                (["--time", "-5"], "--time: '-5'"),
                (["--channels", "2", "--resolution", "10"], "--channels, --resolution and --grid"),
                (["--errors", "biggest", "--channels", "2"], "--errors: 'biggest'"),
                ([], "nothing to do")]:
            with self.subTest(args=args):
                out = self.path("out.fits")
                self.assertFailsWith(run(*args, sample, out), message, 2)
                self.assertFalse(os.path.exists(out))

    def test_refusals_exit_1_and_write_nothing(self):
        sample = REAL[0]
        grid = self.path("grid.txt")
        with open(grid, "w") as f:
            f.write("# far away\n5000 5100\n")
        bad_grid = self.path("bad.txt")
        with open(bad_grid, "w") as f:
            f.write("1500\n1400\n")
        words = self.path("words.txt")
        with open(words, "w") as f:
            f.write("1500 1600\n# fine so far\n1700 1.8um\n")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        for args, message in [
                (["--channels", "30"], ".*cannot bin: bins of 30 channels are wider than every"),
                (["--grid", grid], ".*cannot bin: the grid matches no channel of the file"),
                (["--grid", bad_grid], ".*bad.txt: edges must increase"),
                (["--grid", words], ".*words.txt: line 3: '1.8um' is not a wavelength in nm"),
                # Opened as every input is: a FIFO without a writer must not block.
                (["--grid", fifo], ".*fifo: not a regular file"),
                (["--grid", self.dir], ".*: Is a directory"),
                (["--grid", self.path("missing.txt")], ".*missing.txt: No such file"),
                (["--channels", "2", "--insname", "NOPE"],
                 ".*no OI_WAVELENGTH is named 'NOPE'; the file has 'SYNTH_H6', 'SYNTH_K25'")]:
            with self.subTest(args=args):
                out = self.path("out.fits")
                self.assertFailsWith(run(*args, sample, out), message, 1)
                self.assertFalse(os.path.exists(out))

    def test_outputs_never_replace_what_they_should_not(self):
        sample = REAL[0]
        out = self.path("out.fits")
        with open(out, "w") as f:
            f.write("keep")
        self.assertFailsWith(run("--channels", "2", sample, out), ".*already exists", 1)
        with open(out) as f:
            self.assertEqual(f.read(), "keep")
        r = run("--channels", "2", "--overwrite", sample, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        copy = self.path("in.fits")
        with open(sample, "rb") as a, open(copy, "wb") as b:
            b.write(a.read())
        self.assertFailsWith(run("--channels", "2", "--overwrite", copy, copy), ".*input", 1)

    def test_grid_from_text_and_from_a_file(self):
        sample = REAL[0]
        grid = self.path("grid.txt")
        with open(grid, "w") as f:
            f.write("1500 1600 1700 1800  # H in three\n2000 2400\n")
        out = self.path("out.fits")
        r = run("--grid", grid, sample, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        n = channels(out)
        # H: 1525..1775 in [1500, 1600), [1600, 1700), [1700, 1800); K: one bin
        self.assertEqual(n, {"SYNTH_H6": 3, "SYNTH_K25": 1})
        # Another file's channels, and the same gzip-compressed: the file it
        # holds, as every input.
        packed = self.path("out.fits.gz")
        with open(out, "rb") as a, gzip.open(packed, "wb") as b:
            b.write(a.read())
        for other in (out, packed):
            again = self.path("again.fits")
            r = run("--grid", other, "--overwrite", sample, again)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(channels(again), n)


def channels(path):
    """INSNAME -> channel count of the OI_WAVELENGTH tables of a file."""
    with fits.open(path) as f:
        return {h.header["INSNAME"]: len(h.data) for h in f if h.name == "OI_WAVELENGTH"}

def data_hdus(path):
    """(EXTNAME, INSNAME) -> {column: values} of the data tables of a file."""
    with fits.open(path) as f:
        return {(h.name, h.header["INSNAME"], i): {c: np.array(h.data[c]) for c in h.columns.names}
                for i, h in enumerate(f) if h.name in ("OI_VIS", "OI_VIS2", "OI_T3")}


class Selection(ScratchDir):
    PROG = "quorvel-bin"

    def test_binning_by_one_keeps_what_the_filter_keeps(self):
        # Binning by one channel gives its input exactly, so binning what a
        # selection keeps is the filter's output, flags of the SNR window
        # included.
        sample = REAL[0]
        for args in (["--insname", "SYNTH_H6"],
                     ["--snr-min", "20", "--target-id", "1"],
                     ["--baseline", "S01-S07,S07-S12", "--wave-max", "2100"]):
            with self.subTest(args=args):
                filtered, binned = self.path("f.fits"), self.path("b.fits")
                r = run(*args, "--overwrite", sample, filtered, tool=FILTER)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = run("--channels", "1", *args, "--overwrite", sample, binned)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.decode().startswith("Filter accepts:\n"))
                want, got = data_hdus(filtered), data_hdus(binned)
                self.assertEqual(want.keys(), got.keys())
                for key in want:
                    for column, values in want[key].items():
                        np.testing.assert_array_equal(got[key][column], values,
                                                      err_msg=f"{key} {column}")
                with fits.open(binned) as f:
                    history = [str(h) for h in f[0].header["HISTORY"]]
                heads = [h.split(":")[0] for h in history]
                self.assertEqual(heads[-1], "quorvel bin", history)
                self.assertIn("quorvel filter", heads, history)

    def test_insname_bins_only_the_instrument_selected(self):
        out = self.path("out.fits")
        r = run("--channels", "2", "--insname", "SYNTH_H6", REAL[0], out)
        self.assertEqual(r.returncode, 0, r.stderr)
        # No selection option: no filter, and no HISTORY card of one.
        plain = self.path("plain.fits")
        r = run("--channels", "2", REAL[0], plain)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.decode().startswith("Binning: "))
        with fits.open(plain) as f:
            self.assertFalse(any(str(h).startswith("quorvel filter")
                                 for h in f[0].header.get("HISTORY", [])))
        self.assertEqual(channels(out), {"SYNTH_H6": 3})
        with fits.open(out) as f:
            self.assertEqual({h.header["INSNAME"] for h in f if "INSNAME" in h.header},
                             {"SYNTH_H6"})

    def test_refusals(self):
        for args, message, status in [
                (["--wave-min", "1.5um"], "--wave-min: '1.5um' is not a finite", 2),
                (["--target", "NOBODY"], ".*--target: no target is named 'NOBODY'", 1),
                (["--mjd-min", "1", "--mjd-max", "2"],
                 ".*the selection keeps no data table; nothing written", 1)]:
            with self.subTest(args=args):
                out = self.path("out.fits")
                self.assertFailsWith(run("--channels", "2", *args, REAL[0], out), message, status)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
