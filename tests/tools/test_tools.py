"""The command-line tools as a user runs them, and the sample file.

Run by ctest, one test class per entry: test_tools.py ClassName. The tools
and the sample come from the environment (QUORVEL_FILTER, QUORVEL_SUMMARY,
QUORVEL_MAKE_SAMPLE, QUORVEL_SAMPLE). Files the tools write are checked
independently with astropy.
"""
import hashlib
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from astropy.io import fits

FILTER = os.environ.get("QUORVEL_FILTER", "quorvel-filter")
SUMMARY = os.environ.get("QUORVEL_SUMMARY", "quorvel-summary")
MAKE_SAMPLE = os.environ.get("QUORVEL_MAKE_SAMPLE", "quorvel-make-sample")
SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
TEMP_PREFIX = ".quorvel-filter-"


def run(args, cwd=None, stdin=None, preexec_fn=None):
    env = dict(os.environ, LC_ALL="C")
    return subprocess.run(args, cwd=cwd, env=env, input=stdin, capture_output=True,
                          timeout=60, preexec_fn=preexec_fn)


def text(data):
    return data.decode("utf-8", "replace")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sample_bytes():
    """Given on stdin where a tool must not read it: a complete OIFITS file."""
    with open(SAMPLE, "rb") as f:
        return f.read()


def is_fits(path):
    with open(path, "rb") as f:
        return f.read(9) == b"SIMPLE  ="


class TempDir(unittest.TestCase):
    """Each test works in its own directory, with a private copy of the sample."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-tools-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.input = self.path("night.fits")
        shutil.copyfile(SAMPLE, self.input)
        self.input_digest = digest(self.input)
        self.input_mtime = os.stat(self.input).st_mtime_ns

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def assertInputUnchanged(self):
        self.assertEqual(digest(self.input), self.input_digest, "input changed")
        self.assertEqual(os.stat(self.input).st_mtime_ns, self.input_mtime, "input touched")

    def assertNoTemporaries(self, directory=None):
        directory = directory or self.dir
        left = [n for n in os.listdir(directory) if n.startswith(TEMP_PREFIX)]
        self.assertEqual(left, [], "temporary files left in " + directory)

    def assertFailsWith(self, result, message, status=1):
        """One line on stderr: the message, after the program's name."""
        err = text(result.stderr)
        self.assertEqual(result.returncode, status, err)
        self.assertEqual(err.count("\n"), 1, "not one line: %r" % err)
        self.assertRegex(err.rstrip("\n"), message)


def revision1_part(stdout):
    """What the tools print before the complete model's part of a summary."""
    at = stdout.find("\nOIFITS revision ")
    return stdout if at < 0 else stdout[:at + 1]


def expected_summary(path):
    """The summary text, built from astropy's reading of the file."""
    lines = ["OIFITS data:"]
    with fits.open(path) as f:
        def kind(name):
            return [h for h in f[1:] if h.name == name]
        arrays = kind("OI_ARRAY")
        lines.append("  %d OI_ARRAY tables:" % len(arrays))
        lines += ["    ARRNAME='%s'  %d elements" % (h.header["ARRNAME"], len(h.data))
                  for h in arrays]
        waves = kind("OI_WAVELENGTH")
        lines.append("  %d OI_WAVELENGTH tables:" % len(waves))
        for h in waves:
            w = h.data["EFF_WAVE"].astype(np.float64) * 1e9
            lines.append("    INSNAME='%s'  %d channels  %7.1f-%7.1fnm"
                         % (h.header["INSNAME"], len(w), w.min(), w.max()))
        for name in ("OI_VIS", "OI_VIS2", "OI_T3"):
            tables = kind(name)
            lines.append("  %d %s tables:" % (len(tables), name))
            for h in tables:
                col = {"OI_VIS": "VISAMP", "OI_VIS2": "VIS2DATA", "OI_T3": "T3AMP"}[name]
                lines.append("    INSNAME='%s'  ARRNAME='%s'  DATE_OBS=%s"
                             % (h.header["INSNAME"], h.header["ARRNAME"],
                                h.header["DATE-OBS"]))
                lines.append("     %5d records x %3d wavebands"
                             % (len(h.data), h.data[col].shape[1]))
    return "\n".join(lines) + "\n"


# Files that are not readable OIFITS data, and the reason each tool gives.
def bad_inputs(d):
    """(name, maker, message) for files that both tools must refuse."""
    def write(name, data):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    with open(SAMPLE, "rb") as f:
        sample = f.read()

    def image_only(name):
        fits.PrimaryHDU(np.zeros((2, 2))).writeto(os.path.join(d, name))

    def no_visamp(name):
        with fits.open(SAMPLE) as f:
            hdus = fits.HDUList([h.copy() for h in f])
        vis = hdus[5]
        cols = [c for c in vis.columns if c.name != "VISAMP"]
        hdus[5] = fits.BinTableHDU.from_columns(cols, header=vis.header)
        hdus.writeto(os.path.join(d, name))

    def corrupt(name):
        data = bytearray(sample)
        data[2880 * 6:2880 * 6 + 8] = b"XXXXXXXX"  # an extension header
        write(name, bytes(data))

    return [
        ("missing.fits", None, "No such file or directory"),
        ("subdir", lambda n: os.mkdir(os.path.join(d, n)), "Is a directory"),
        ("fifo.fits", lambda n: os.mkfifo(os.path.join(d, n)), "not a regular file"),
        ("empty.fits", lambda n: write(n, b""), "empty file, not a FITS file"),
        ("notes.txt", lambda n: write(n, b"hello\n" * 600), "not a FITS file"),
        ("image.fits", image_only, r"not an OIFITS file \(no OI_TARGET table\)"),
        ("truncated.fits", lambda n: write(n, sample[:len(sample) // 3]),
         "damaged FITS file: HDU 6 claims 28800 bytes more than the file holds"),
        # The summary reads the revision-1 records; the filter, the complete
        # model, which holds such a table but cannot filter it.
        ("novisamp.fits", no_visamp,
         "(damaged FITS file: named column not found.*"
         "|cannot filter: HDU 5 \\(OI_VIS\\): no )VISAMP"),
        ("corrupt.fits", corrupt,
         "damaged FITS file: HDU 3 does not begin with XTENSION"),
        # Names that CFITSIO reads as its own syntax for a file that exists.
        ("sample.fits[1]", None, "No such file or directory"),
        ("sample.fits+1", None, "No such file or directory"),
        ("mem://sample.fits", None, "No such file or directory"),
        ("-", None, "No such file or directory"),
        ("packed.fits", None, "No such file or directory"),  # only packed.fits.gz exists
    ]


def make_bad_inputs(d):
    shutil.copyfile(SAMPLE, os.path.join(d, "sample.fits"))
    with open(SAMPLE, "rb") as f, open(os.path.join(d, "packed.fits.gz"), "wb") as g:
        import gzip
        g.write(gzip.compress(f.read()))
    cases = bad_inputs(d)
    for name, maker, _ in cases:
        if maker:
            maker(name)
    return cases


class Summary(TempDir):
    def test_sample_summary(self):
        r = run([SUMMARY, self.input])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertEqual(revision1_part(text(r.stdout)), expected_summary(self.input))
        self.assertEqual(r.stderr, b"")

    def test_every_file_is_tried(self):
        other = self.path("other.fits")
        shutil.copyfile(SAMPLE, other)
        with open(self.path("notes.txt"), "w") as f:
            f.write("not FITS\n")
        r = run([SUMMARY, "missing.fits", self.input, "notes.txt", other], cwd=self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(text(r.stderr),
                         "quorvel-summary: missing.fits: No such file or directory\n"
                         "quorvel-summary: notes.txt: not a FITS file\n")
        first, second = text(r.stdout).split("\n%s:\n" % other)
        self.assertEqual(revision1_part(first),
                         "%s:\n%s" % (self.input, expected_summary(self.input)))
        self.assertEqual(revision1_part(second), expected_summary(other))

    def test_bad_inputs(self):
        for name, _, message in make_bad_inputs(self.dir):
            with self.subTest(name=name):
                r = run([SUMMARY, name], cwd=self.dir, stdin=sample_bytes())
                self.assertFailsWith(r, "^quorvel-summary: %s: %s" % (re.escape(name), message))
                self.assertEqual(r.stdout, b"")

    def test_full_standard_output_is_a_failure(self):
        for args in ([SUMMARY, self.input], [FILTER, self.input, self.path("out.fits")]):
            with self.subTest(tool=args[0]), open("/dev/full", "wb") as full:
                r = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, timeout=60,
                                   env=dict(os.environ, LC_ALL="C"))
                self.assertEqual(r.returncode, 1)
                self.assertIn(b": standard output: No space left on device\n", r.stderr)

    def test_usage(self):
        r = run([SUMMARY])
        self.assertFailsWith(r, "^quorvel-summary: no FILE given", status=2)
        r = run([SUMMARY, "--bogus", self.input])
        self.assertFailsWith(r, "^quorvel-summary: Unknown option --bogus", status=2)
        r = run([SUMMARY, "--help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("FILE...", text(r.stdout))


FILTER_OPTIONS = [
    ("arrname", "NAME", "Accept only this ARRNAME (repeatable, or a comma list)"),
    ("insname", "NAME", "Accept only this INSNAME (repeatable, or a comma list)"),
    ("target-id", "ID", "Accept only this TARGET_ID (repeatable, or a comma list)"),
    ("mjd-min", "MJD", "Minimum MJD to accept"),
    ("mjd-max", "MJD", "Maximum MJD to accept"),
    ("wave-min", "WL", "Minimum wavelength to accept /nm"),
    ("wave-max", "WL", "Maximum wavelength to accept /nm"),
    ("bas-min", "BASE", "Minimum baseline to accept /m"),
    ("bas-max", "BASE", "Maximum baseline to accept /m"),
    ("snr-min", "SNR", "Flag points of a lower SNR"),
    ("snr-max", "SNR", "Flag points of a higher SNR"),
    ("accept-vis", "0/1", "If non-zero, accept complex visibilities (default 1)"),
    ("accept-vis2", "0/1", "If non-zero, accept squared visibilities (default 1)"),
    ("accept-t3amp", "0/1", "If non-zero, accept triple amplitudes (default 1)"),
    ("accept-t3phi", "0/1", "If non-zero, accept closure phases (default 1)"),
    ("accept-flagged", "0/1", "If non-zero, accept records with all data flagged (default 1)"),
]


class FilterOptions(TempDir):
    def option_lines(self, help_text):
        return [l for l in help_text.splitlines() if l.startswith("  --")]

    def test_help_texts(self):
        main = run([FILTER, "--help"])
        self.assertEqual(main.returncode, 0)
        out = text(main.stdout)
        self.assertIn("INPUT OUTPUT", out)
        self.assertRegex(out, r"\n  --help-filter +Show help for filtering options\n")
        self.assertRegex(out, r"\n  --overwrite +Replace OUTPUT if it exists\n")
        self.assertNotIn("Dataset filtering options:", out)

        group = run([FILTER, "--help-filter"])
        self.assertEqual(group.returncode, 0)
        out = text(group.stdout)
        self.assertIn("\nDataset filtering options:\n", out)
        expected = ["  --%s=%s" % (name, arg) for name, arg, _ in FILTER_OPTIONS]
        lines = self.option_lines(out)
        self.assertEqual([re.split(r"\s{2,}", l.strip())[0] for l in lines],
                         [e.strip() for e in expected])
        for line, (name, arg, desc) in zip(lines, FILTER_OPTIONS):
            self.assertRegex(line, r"^  --%s=%s +%s$" % (re.escape(name), re.escape(arg),
                                                         re.escape(desc)))
        self.assertNotIn("--overwrite", out)

        both = run([FILTER, "--help-all"])
        self.assertEqual(both.returncode, 0)
        self.assertIn("Dataset filtering options:", text(both.stdout))
        self.assertIn("--overwrite", text(both.stdout))

    def test_wrong_command_lines(self):
        out = self.path("out.fits")
        cases = [
            ([], "expected INPUT and OUTPUT"),
            ([self.input], "expected INPUT and OUTPUT"),
            ([self.input, out, self.path("extra.fits")], "expected INPUT and OUTPUT"),
            (["--bogus", self.input, out], "Unknown option --bogus"),
            (["--target-id=abc", self.input, out], "target-id"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run([FILTER] + args)
                self.assertFailsWith(r, "^quorvel-filter: .*" + re.escape(message), status=2)
                self.assertEqual(r.stdout, b"")
                self.assertFalse(os.path.exists(out))
        self.assertInputUnchanged()

    def test_version(self):
        r = run([FILTER, "--version"])
        self.assertEqual(r.returncode, 0)
        self.assertRegex(text(r.stdout), r"^quorvel-filter \d+\.\d+\.\d+\n$")


def snr_flags(flag, ratios, lo, hi):
    """Expected output flags: input flags, plus every ratio outside [lo, hi]
    (compared in single precision; NaN flags nothing)."""
    out = flag.copy()
    lo, hi = np.float32(lo), np.float32(hi)
    for r in ratios:
        r = r.astype(np.float32)
        with np.errstate(invalid="ignore"):
            out |= (r < lo) | (r > hi)
    return out


class FilterRun(TempDir):
    """Successful runs, read back with astropy and quorvel-summary."""

    def filter(self, *options):
        out = self.path("out.fits")
        r = run([FILTER] + list(options) + [self.input, out])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertTrue(is_fits(out))
        self.assertInputUnchanged()
        self.assertNoTemporaries()
        return out, text(r.stdout), text(r.stderr)

    def tables(self, hdus, name, insname=None):
        return [h for h in hdus[1:] if h.name == name
                and (insname is None or h.header["INSNAME"] == insname)]

    def test_target_wavelength_and_snr_windows(self):
        out, stdout, stderr = self.filter("--target-id=1", "--wave-min=1500",
                                          "--wave-max=1800", "--snr-min=10")
        lines = stdout.splitlines(True)
        self.assertEqual(lines[:13], [
            "Filter accepts:\n", "  [Any ARRNAME]\n", "  [Any INSNAME]\n",
            "  TARGET_ID=1\n", "  [Any MJD]\n",
            "  Wavelength: 1500.0 - 1800.0nm\n", "  [Any baseline]\n",
            "  SNR: 10.0 - 10000000000.0 (points outside flagged)\n",
            "  OI_VIS (complex visibilities)\n",
            "  OI_VIS2 (squared visibilities)\n", "  OI_T3 T3AMP (triple amplitudes)\n",
            "  OI_T3 T3PHI (closure phases)\n", "  All-flagged records\n"])
        # The summary printed is that of the file written.
        self.assertEqual(revision1_part("".join(lines[13:])), expected_summary(out))
        back = run([SUMMARY, out])
        self.assertEqual(back.returncode, 0)
        self.assertEqual(text(back.stdout), "".join(lines[13:]))
        # The K-band instrument lies outside the window: dropped with a note.
        self.assertIn("INSNAME 'SYNTH_K25' has no channel in the wavelength window; removed",
                      stderr)

        with fits.open(self.input) as src, fits.open(out) as dst:
            self.assertEqual([h.name for h in dst[1:]],
                             ["OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH", "OI_VIS", "OI_VIS2",
                              "OI_T3"])
            targets = dst["OI_TARGET"].data
            self.assertEqual(list(targets["TARGET_ID"]), [1])
            self.assertEqual(targets["TARGET"][0], "SYNTH BINARY")
            np.testing.assert_array_equal(dst["OI_ARRAY"].data["STAXYZ"],
                                          src["OI_ARRAY"].data["STAXYZ"])
            np.testing.assert_array_equal(
                dst["OI_WAVELENGTH"].data["EFF_WAVE"],
                self.tables(src, "OI_WAVELENGTH", "SYNTH_H6")[0].data["EFF_WAVE"])
            phase = 57.295827908797776
            newly_flagged = 0
            for name, values, ratios in [
                ("OI_VIS", ["VISAMP", "VISPHI"],
                 lambda d: [d["VISAMP"] / d["VISAMPERR"], phase / d["VISPHIERR"]]),
                ("OI_VIS2", ["VIS2DATA", "VIS2ERR"],
                 lambda d: [d["VIS2DATA"] / d["VIS2ERR"]]),
                ("OI_T3", ["T3AMP", "T3PHI"],
                 lambda d: [d["T3AMP"] / d["T3AMPERR"], phase / d["T3PHIERR"]]),
            ]:
                with self.subTest(table=name):
                    d_in = self.tables(src, name, "SYNTH_H6")[0].data
                    d_in = d_in[d_in["TARGET_ID"] == 1]
                    d_out = self.tables(dst, name, "SYNTH_H6")[0].data
                    self.assertEqual(len(d_out), len(d_in))
                    self.assertTrue((d_out["TARGET_ID"] == 1).all())
                    np.testing.assert_array_equal(d_out["MJD"], d_in["MJD"])
                    for col in values:
                        np.testing.assert_array_equal(d_out[col], d_in[col])
                    expected = snr_flags(d_in["FLAG"], ratios(d_in), 10.0, 1e10)
                    np.testing.assert_array_equal(d_out["FLAG"], expected)
                    newly_flagged += expected.sum() - d_in["FLAG"].sum()
            self.assertGreater(newly_flagged, 0, "the SNR window flagged nothing")
        if shutil.which("fitsverify"):
            v = run(["fitsverify", "-q", out])
            self.assertEqual(v.returncode, 0, text(v.stdout))

    def test_channel_cut_and_blanked_amplitudes(self):
        out, _, _ = self.filter("--insname=SYNTH_K25", "--wave-min=2100", "--wave-max=2300",
                                "--accept-t3amp=0", "--accept-vis=0")
        with fits.open(self.input) as src, fits.open(out) as dst:
            self.assertEqual([h.name for h in dst[1:]],
                             ["OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH", "OI_VIS2", "OI_T3"])
            self.assertEqual(list(dst["OI_TARGET"].data["TARGET_ID"]), [1, 2])
            wave = self.tables(src, "OI_WAVELENGTH", "SYNTH_K25")[0].data["EFF_WAVE"]
            keep = (wave >= np.float32(2100e-9)) & (wave <= np.float32(2300e-9))
            self.assertEqual(keep.sum(), 13)
            np.testing.assert_array_equal(dst["OI_WAVELENGTH"].data["EFF_WAVE"], wave[keep])
            v2_in = self.tables(src, "OI_VIS2", "SYNTH_K25")[0].data
            v2_out = dst["OI_VIS2"].data
            np.testing.assert_array_equal(v2_out["VIS2DATA"], v2_in["VIS2DATA"][:, keep])
            np.testing.assert_array_equal(v2_out["TARGET_ID"], v2_in["TARGET_ID"])
            t3_in = self.tables(src, "OI_T3", "SYNTH_K25")[0].data
            t3_out = dst["OI_T3"].data
            self.assertTrue(np.isnan(t3_out["T3AMP"]).all())
            np.testing.assert_array_equal(t3_out["T3AMPERR"], t3_in["T3AMPERR"][:, keep])
            np.testing.assert_array_equal(t3_out["T3PHI"], t3_in["T3PHI"][:, keep])

    def test_what_reads_writes_back(self):
        """Real files, and values beyond 16 bits (J, or I with TZERO), come back whole."""
        wide = self.path("wide.fits")
        with fits.open(self.input) as src:
            hdus = [src[0].copy()]
            for h in src[1:]:
                cols = []
                for c in h.columns:
                    if c.name == "TARGET_ID":
                        c = fits.Column(name=c.name, format="J",
                                        array=h.data[c.name].astype(np.int32) + 70000)
                    elif c.name == "STA_INDEX":
                        c = fits.Column(name=c.name, format=c.format, bzero=32768,
                                        array=h.data[c.name].astype(np.uint16) + 40000)
                    else:
                        c = fits.Column(name=c.name, format=c.format, unit=c.unit,
                                        array=h.data[c.name])
                    cols.append(c)
                new = fits.BinTableHDU.from_columns(cols)
                for card in h.header.cards:
                    if card.keyword not in new.header and not card.keyword.startswith("T"):
                        new.header.append(card)
                hdus.append(new)
            fits.HDUList(hdus).writeto(wide)
        data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
        inputs = [wide] + sorted(os.path.join(data, n) for n in os.listdir(data)
                                 if n.endswith(".fits"))
        for path in inputs:
            with self.subTest(file=os.path.basename(path)):
                out = self.path("out.fits")
                if os.path.exists(out):
                    os.unlink(out)
                r = run([FILTER, path, out])
                self.assertEqual(r.returncode, 0, text(r.stderr))
                with fits.open(path) as src, fits.open(out) as dst:
                    for name in ("OI_ARRAY", "OI_TARGET", "OI_VIS", "OI_VIS2", "OI_T3"):
                        ins = self.tables(src, name)
                        outs = self.tables(dst, name)
                        self.assertEqual(len(outs), len(ins), name)
                        for a, b in zip(ins, outs):
                            for key in ("ARRAYX", "ARRAYY", "ARRAYZ"):
                                if key in a.header:
                                    self.assertEqual(b.header[key], a.header[key], key)
                            for col in ("TARGET_ID", "STA_INDEX"):
                                if col in a.columns.names:
                                    np.testing.assert_array_equal(b.data[col], a.data[col])
        with fits.open(wide) as w:
            self.assertEqual(w["OI_TARGET"].data["TARGET_ID"][0], 70001)
            self.assertEqual(w["OI_ARRAY"].data["STA_INDEX"][0], 40001)

    def test_target_ids_beyond_integers_are_summarised_as_stored(self):
        odd = self.path("odd-ids.fits")
        with fits.open(self.input) as src:
            n = src["OI_TARGET"].columns.names.index("TARGET_ID") + 1
            src["OI_TARGET"].header["TZERO%d" % n] = 1e300
            src.writeto(odd)
        r = run([FILTER, odd, self.path("out.fits")])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertIn("    TARGET_ID=1.0000000000000001e+300  TARGET='SYNTH BINARY'", text(r.stdout))

    def test_nothing_selected_is_written_when_allowed(self):
        out, stdout, stderr = self.filter("--wave-min=1e5", "--allow-empty")
        self.assertIn("  0 OI_WAVELENGTH tables:\n  0 OI_VIS tables:\n", stdout)
        with fits.open(out) as dst:
            self.assertEqual([h.name for h in dst[1:]], ["OI_TARGET", "OI_ARRAY"])


class Overwrite(TempDir):
    def setUp(self):
        super().setUp()
        self.out = self.path("out.fits")

    def put(self, path, data=b"old contents\n"):
        with open(path, "wb") as f:
            f.write(data)

    def test_existing_output_is_refused(self):
        self.put(self.out)
        r = run([FILTER, self.input, self.out])
        self.assertFailsWith(r, "^quorvel-filter: %s: already exists \\(use --overwrite to "
                             "replace it\\)$" % re.escape(self.out))
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), b"old contents\n")
        self.assertNoTemporaries()

    def test_overwrite_replaces(self):
        self.put(self.out)
        r = run([FILTER, "--overwrite", "--insname=SYNTH_H6", self.input, self.out])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertTrue(is_fits(self.out))
        self.assertIn("1 OI_WAVELENGTH tables", text(run([SUMMARY, self.out]).stdout))
        self.assertNoTemporaries()

    def test_overwrite_replaces_the_file_a_link_names(self):
        other = self.path("other.fits")
        self.put(other)
        os.symlink("other.fits", self.out)
        r = run([FILTER, "--overwrite", self.input, self.out])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertTrue(os.path.islink(self.out))
        self.assertTrue(is_fits(other))

    def test_refused_even_with_overwrite(self):
        hard = self.path("hard.fits")
        os.link(self.input, hard)
        os.symlink("night.fits", self.path("soft.fits"))
        os.mkdir(self.path("dir.fits"))
        os.mkfifo(self.path("fifo.fits"))
        cases = [
            (self.input, "is an input file; not replaced"),
            (hard, "is an input file; not replaced"),
            (self.path("soft.fits"), "is an input file; not replaced"),
            (self.path("dir.fits"), "Is a directory"),
            (self.path("fifo.fits"), "not a regular file; not replaced"),
        ]
        for out, message in cases:
            with self.subTest(out=out):
                r = run([FILTER, "--overwrite", self.input, out])
                self.assertFailsWith(r, "^quorvel-filter: %s: %s$"
                                     % (re.escape(out), re.escape(message)))
                self.assertInputUnchanged()
        self.assertTrue(os.path.islink(self.path("soft.fits")))
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("fifo.fits")).st_mode))
        self.assertNoTemporaries()


class LiteralNames(TempDir):
    """Names mean files, never CFITSIO's extended syntax."""

    NAMES = ["odd[1].fits", "!bang.fits", "-", "plus.fits+1", "~tilde.fits",
             "with space.fits", " leading space.fits", "compressed.fits.gz", "paren(x).fits",
             os.path.join("mem:", "x.fits"), os.path.join("d[2]", "in.fits")]

    def test_input_names(self):
        os.mkdir(self.path("mem:"))
        os.mkdir(self.path("d[2]"))
        expected = expected_summary(self.input)
        for name in self.NAMES:
            with self.subTest(name=name):
                shutil.copyfile(SAMPLE, self.path(name))
                r = run([SUMMARY, name], cwd=self.dir, stdin=b"")
                self.assertEqual(r.returncode, 0, text(r.stderr))
                self.assertEqual(revision1_part(text(r.stdout)), expected)
                out = self.path("copy.fits")
                r = run([FILTER, "--", name, out], cwd=self.dir, stdin=b"")
                self.assertEqual(r.returncode, 0, text(r.stderr))
                os.unlink(out)

    def test_output_names(self):
        os.mkdir(self.path("mem:"))
        os.mkdir(self.path("d[2]"))
        names = self.NAMES + ["mem://y.fits"]
        for name in names:
            with self.subTest(name=name):
                before = set(os.listdir(self.dir))
                r = run([FILTER, "--", self.input, name], cwd=self.dir)
                self.assertEqual(r.returncode, 0, text(r.stderr))
                self.assertNotIn(b"SIMPLE  =", r.stdout)
                written = os.path.normpath(self.path(name))
                self.assertTrue(is_fits(written), name)
                new = set(os.listdir(self.dir)) - before
                top = os.path.normpath(name).split(os.sep)[0]
                self.assertLessEqual(new, {top})
                self.assertNoTemporaries(os.path.dirname(written))
                os.unlink(written)
        self.assertInputUnchanged()


class NoPartialOutput(TempDir):
    """After any failure, no output file and no temporary one."""

    def test_bad_inputs(self):
        cases = make_bad_inputs(self.dir)
        for name, _, message in cases:
            with self.subTest(name=name):
                # An SNR window needs VISAMP, which one of them lacks.
                r = run([FILTER, "--snr-min=1", "--", name, "out.fits"], cwd=self.dir,
                        stdin=sample_bytes())
                self.assertFailsWith(r, "^quorvel-filter: %s: %s" % (re.escape(name), message))
                self.assertFalse(os.path.exists(self.path("out.fits")))
        self.assertNoTemporaries()

    def test_unwritable_places(self):
        self.put_file = self.path("plain")
        with open(self.put_file, "w") as f:
            f.write("x")
        cases = [
            ("nodir/out.fits", "cannot write in nodir: No such file or directory"),
            ("plain/out.fits", "cannot write in plain: Not a directory"),
            ("out/", "not a file name"),
        ]
        if os.geteuid() != 0:  # root writes anywhere
            os.mkdir(self.path("locked"), 0o555)
            cases.append(("locked/out.fits", "cannot write in locked: Permission denied"))
        for out, message in cases:
            with self.subTest(out=out):
                r = run([FILTER, self.input, out], cwd=self.dir)
                self.assertFailsWith(r, "^quorvel-filter: %s: %s$"
                                     % (re.escape(out), re.escape(message)))
        self.assertNoTemporaries()

    def test_write_failure_midway(self):
        """A file-size limit stops CFITSIO part way through the file."""
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (40000, 40000))
        out = self.path("out.fits")
        r = run([FILTER, self.input, out], preexec_fn=limit)
        self.assertFailsWith(r, "^quorvel-filter: %s: cannot write: " % re.escape(out))
        self.assertFalse(os.path.exists(out))
        self.assertNoTemporaries()
        # With --overwrite, the old file survives the failure untouched.
        with open(out, "wb") as f:
            f.write(b"old\n")
        r = run([FILTER, "--overwrite", self.input, out], preexec_fn=limit)
        self.assertFailsWith(r, "^quorvel-filter: %s: cannot write: " % re.escape(out))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"old\n")
        self.assertNoTemporaries()
        self.assertInputUnchanged()


    def test_standard_output_fails(self):
        """The summary goes out before OUTPUT takes its name: a full or closed
        standard output is one reported failure, with no output left."""
        out = self.path("out.fits")
        reader, closed = os.pipe()
        os.close(reader)
        with open("/dev/full", "wb") as full:
            for stdout, reason in [(full, "No space left on device"), (closed, "Broken pipe")]:
                with self.subTest(reason=reason):
                    r = subprocess.run([FILTER, self.input, out], stdout=stdout,
                                       stderr=subprocess.PIPE, timeout=60,
                                       env=dict(os.environ, LC_ALL="C"))
                    self.assertFailsWith(r, "^quorvel-filter: standard output: %s$" % reason)
                    self.assertFalse(os.path.exists(out))
                    self.assertNoTemporaries()
        os.close(closed)

    def test_signals_while_writing(self):
        """A signal that ends the program with the output complete but not yet
        in place leaves neither the output nor a temporary; with unnamed
        temporary files, not even SIGKILL does."""
        import signal
        names = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM",
                 "SIGXCPU", "SIGVTALRM", "SIGPROF"]
        try:
            os.close(os.open(self.dir, os.O_TMPFILE | os.O_WRONLY))
            names.append("SIGKILL")
        except (AttributeError, OSError):
            pass
        out = self.path("out.fits")

        def no_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for name in names:
            sig = getattr(signal, name)
            with self.subTest(signal=name):
                if os.path.exists(out):
                    os.unlink(out)
                # A full pipe holds the program in its first write to it: the
                # summary, once the output is complete.
                reader, writer = os.pipe()
                os.set_blocking(writer, False)
                try:
                    while True:
                        os.write(writer, b"x" * 65536)
                except BlockingIOError:
                    pass
                os.set_blocking(writer, True)
                p = subprocess.Popen([FILTER, self.input, out], stdout=writer,
                                     stderr=subprocess.PIPE, preexec_fn=no_core,
                                     env=dict(os.environ, LC_ALL="C"))
                os.close(writer)
                blocked = False
                for _ in range(600):
                    with open("/proc/%d/wchan" % p.pid) as f:
                        blocked = "pipe" in f.read()
                    if blocked or p.poll() is not None:
                        break
                    time.sleep(0.05)
                p.send_signal(sig)
                _, err = p.communicate(timeout=60)
                os.close(reader)
                self.assertTrue(blocked, text(err))
                self.assertEqual(p.returncode, -sig, text(err))
                self.assertFalse(os.path.exists(out))
                self.assertNoTemporaries()

    def test_control_characters_in_names_are_escaped(self):
        for tool in (FILTER, SUMMARY):
            with self.subTest(tool=tool):
                name = "no\nsuch\t\033.fits"
                args = [tool, name, "out.fits"] if tool == FILTER else [tool, name]
                r = run(args, cwd=self.dir)
                self.assertFailsWith(r, r": no\\nsuch\\t\\033\.fits: No such file or directory$")


class Sample(unittest.TestCase):
    """The generator is deterministic, and the committed file is its output;
    the data follow the models they claim."""

    def test_committed_file_is_the_generators(self):
        d = tempfile.mkdtemp(prefix="quorvel-sample-")
        self.addCleanup(shutil.rmtree, d, True)
        for name in ("a.fits", "b.fits"):
            r = run([MAKE_SAMPLE, name], cwd=d)
            self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertEqual(digest(os.path.join(d, "a.fits")), digest(os.path.join(d, "b.fits")))
        self.assertEqual(digest(os.path.join(d, "a.fits")), digest(SAMPLE),
                         "examples/sample.fits is stale: rebuild it with "
                         "`cmake --build <builddir> --target sample`")

    def test_contents(self):
        with fits.open(SAMPLE) as f:
            names = [h.name for h in f[1:]]
            self.assertEqual(names.count("OI_VIS"), 2)
            self.assertEqual(names.count("OI_VIS2"), 2)
            self.assertEqual(names.count("OI_T3"), 2)
            self.assertEqual(len(f["OI_ARRAY"].data), 4)
            self.assertEqual(list(f["OI_TARGET"].data["TARGET_ID"]), [1, 2])
            waves = {h.header["INSNAME"]: len(h.data) for h in f[1:] if h.name == "OI_WAVELENGTH"}
            self.assertEqual(sorted(waves.values()), [6, 25])
            for h in f[1:]:
                if h.name in ("OI_VIS", "OI_VIS2", "OI_T3"):
                    flags = h.data["FLAG"]
                    self.assertTrue(0 < flags.sum() < 0.15 * flags.size, h.name)
                    self.assertEqual(set(h.data["TARGET_ID"]), {1, 2})

    def test_closure_phases_follow_the_visibility_phases(self):
        """T3PHI = phi(ab) + phi(bc) - phi(ac) within the errors; the binary
        has real closure phases, the single star (a disk inside its first null
        on these baselines) has none."""
        with fits.open(SAMPLE) as f:
            for ins in ("SYNTH_H6", "SYNTH_K25"):
                vis = [h.data for h in f[1:] if h.name == "OI_VIS" and h.header["INSNAME"] == ins][0]
                t3 = [h.data for h in f[1:] if h.name == "OI_T3" and h.header["INSNAME"] == ins][0]
                phase = {(r["MJD"], tuple(r["STA_INDEX"])): (r["VISPHI"], r["VISPHIERR"])
                         for r in vis}
                pulls, binary = [], []
                for r in t3:
                    a, b, c = r["STA_INDEX"]
                    (pab, eab), (pbc, ebc), (pac, eac) = (phase[(r["MJD"], s)] for s in
                                                          ((a, b), (b, c), (a, c)))
                    diff = np.angle(np.exp(1j * np.radians(r["T3PHI"] - (pab + pbc - pac))),
                                    deg=True)
                    sigma = np.sqrt(eab**2 + ebc**2 + eac**2 + r["T3PHIERR"]**2)
                    pulls.append(diff / sigma)
                    if r["TARGET_ID"] == 1:
                        binary.append(np.abs(r["T3PHI"]))
                    else:
                        self.assertLess(np.abs(r["T3PHI"]).max(), 8 * r["T3PHIERR"].max())
                pulls = np.concatenate(pulls)
                self.assertLess(np.abs(pulls).max(), 5.0, ins)
                self.assertGreater(np.median(np.concatenate(binary)), 5.0, ins)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
