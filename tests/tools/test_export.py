"""quorvel-export as a user runs it, its text checked against astropy.

Run by ctest, one test class per entry: test_export.py ClassName. The tool
and the files come from the environment (QUORVEL_EXPORT, QUORVEL_SAMPLE,
QUORVEL_DATA: the directory of the real test files).
"""
import csv
import io
import os
import shutil
import subprocess
import sys
import unittest

import numpy as np
import astropy.units as u
from astropy.io import fits
from astropy.time import Time

from scratch import ScratchDir

EXPORT = os.environ.get("QUORVEL_EXPORT", "quorvel-export")
SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
DATA = os.environ.get("QUORVEL_DATA", "tests/data")
SOURCE = os.environ.get("QUORVEL_SOURCE_DIR", ".")

HEADER = ["file", "extname", "insname", "arrname", "target_id", "target", "mjd",
          "stations", "u", "v", "u2", "v2", "channel", "wavelength",
          "bandwidth", "sf_u", "sf_v", "sf", "quantity", "unit",
          "value", "error", "flag", "amptyp", "phityp", "baseline_length", "position_angle",
          "hour_angle", "night"]
UNITS = ["", "", "", "", "", "", "d", "", "m", "m", "m", "m", "", "m", "m", "1/rad", "1/rad",
         "1/rad", "", "", "", "", "", "", "", "m", "deg", "h", "d"]
QUANTITIES = {"OI_VIS": [("VISAMP", "VISAMPERR"), ("VISPHI", "VISPHIERR"),
                         ("RVIS", "RVISERR"), ("IVIS", "IVISERR")],
              "OI_VIS2": [("VIS2DATA", "VIS2ERR")],
              "OI_T3": [("T3AMP", "T3AMPERR"), ("T3PHI", "T3PHIERR")],
              "OI_FLUX": [("FLUXDATA", "FLUXERR")]}


def run(args, cwd=None):
    return subprocess.run([EXPORT] + args, cwd=cwd, capture_output=True, timeout=120,
                          env=dict(os.environ, LC_ALL="C"))


def rows(text, sep=","):
    """(names, lines) of the text, its second line checked to be the units."""
    reader = csv.reader(io.StringIO(text), delimiter=sep,
                        quoting=csv.QUOTE_MINIMAL if sep == "," else csv.QUOTE_NONE)
    lines = list(reader)
    assert lines[1] == UNITS, lines[1]
    return lines[0], lines[2:]


def hour_angle(mjd, x, y, ra):
    """Hours from astropy's mean sidereal time (IAU 1982, of UT1 as given)."""
    if not (x or y) or not np.isfinite(ra):
        return np.nan
    lon = np.degrees(np.arctan2(y, x))
    lst = Time(mjd, format="mjd", scale="ut1").sidereal_time(
        "mean", longitude=lon * u.deg, model="IAU1982").deg
    return (lst - ra + 180.0) % 360.0 / 15.0 - 12.0


def column(h, name):
    for c in h.columns:
        if c.name.upper() == name or name == "FLUXDATA" and c.name.upper() == "FLUX":
            return c
    return None


def expected_lines(path, shown):
    """The lines quorvel-export must write for the whole file, from astropy:
    (fields as text where the text is fixed, numbers as numbers)."""
    out = []
    with fits.open(path) as f:
        targets, ras = {}, {}
        for t in [h for h in f[1:] if h.name == "OI_TARGET"][:1]:
            for i, n, ra in zip(t.data["TARGET_ID"], t.data["TARGET"], t.data["RAEP0"]):
                targets.setdefault(int(i), n.rstrip())
                ras.setdefault(int(i), ra)
        for h in f[1:]:
            if h.name not in QUANTITIES:
                continue
            hdr, d = h.header, h.data
            ins, arr = hdr.get("INSNAME", ""), hdr.get("ARRNAME", "")
            wave = [w for w in f[1:] if w.name == "OI_WAVELENGTH"
                    and w.header["INSNAME"] == ins][0].data
            stations, where = {}, (0, 0)
            for a in f[1:]:
                if a.name == "OI_ARRAY" and a.header["ARRNAME"] == arr:
                    stations = {int(i): n.rstrip() for i, n in
                                zip(a.data["STA_INDEX"], a.data["STA_NAME"])}
                    where = (a.header.get("ARRAYX", 0), a.header.get("ARRAYY", 0))
                    break
            types = [hdr.get("AMPTYP", ""), hdr.get("PHITYP", "")] if h.name == "OI_VIS" \
                else ["", ""]
            qs = [(v, e, column(h, v), column(h, e)) for v, e in QUANTITIES[h.name]]
            qs = [q for q in qs if q[2] is not None]
            t3, flux = h.name == "OI_T3", h.name == "OI_FLUX"
            for r in range(len(d)):
                sta = np.atleast_1d(d["STA_INDEX"][r]) if "STA_INDEX" in d.names else []
                if flux:
                    uv = [np.nan] * 4
                elif t3:
                    uv = [d[c][r] for c in ("U1COORD", "V1COORD", "U2COORD", "V2COORD")]
                else:
                    uv = [d["UCOORD"][r], d["VCOORD"][r], np.nan, np.nan]
                su, sv = uv[0], uv[1]
                if t3:
                    sides = [(uv[0], uv[1]), (uv[2], uv[3]), (uv[0] + uv[2], uv[1] + uv[3])]
                    b = [np.sqrt(x * x + y * y) for x, y in sides]
                    pick = 1 if b[1] > b[0] and b[1] >= b[2] else \
                        2 if b[2] > b[0] and b[2] > b[1] else 0
                    su, sv = sides[pick]
                flags = np.atleast_1d(d["FLAG"][r])
                tid = int(d["TARGET_ID"][r])
                ha = hour_angle(d["MJD"][r], *where, ras.get(tid, np.nan))
                # Local noon to local noon at the table's own array, Greenwich
                # without a position.
                lon = np.degrees(np.arctan2(where[1], where[0])) if any(where) else 0.0
                night = int(np.floor(d["MJD"][r] + lon / 360.0 - 0.5))
                side = [np.nan, np.nan] if flux else \
                    [np.sqrt(su * su + sv * sv), np.degrees(np.arctan2(su, sv))]
                for k in range(len(flags)):
                    lam = np.float64(wave["EFF_WAVE"][k])
                    fu, fv = su / lam, sv / lam
                    for v, e, vc, ec in qs:
                        out.append([
                            shown, h.name, ins, arr, int(d["TARGET_ID"][r]),
                            targets.get(int(d["TARGET_ID"][r]), ""), d["MJD"][r],
                            "-".join(stations.get(int(i), str(int(i))) for i in sta),
                            *uv, k + 1, wave["EFF_WAVE"][k], wave["EFF_BAND"][k],
                            fu, fv, np.sqrt(fu * fu + fv * fv), v, vc.unit or "",
                            np.atleast_1d(d[vc.name][r])[k], np.atleast_1d(d[ec.name][r])[k],
                            "true" if flags[k] else "false", *types, *side, ha, night])
    return out


def reads_back(test, text, value, where):
    """The text is the value, in the shortest form that reads back to it."""
    if isinstance(value, np.float32):
        test.assertEqual(np.float32(text), value, where)
        test.assertLessEqual(len(text), len(repr(float(value))), where)
        return
    value = float(value)
    if np.isnan(value):
        test.assertEqual(text, "nan" if not text == "" else "", where)
        return
    test.assertEqual(float(text), value, where)
    test.assertLessEqual(len(text), len(repr(value)), where)  # repr is shortest


class Values(unittest.TestCase):
    """Every line of each fixture, field by field, against astropy."""

    def check_file(self, path):
        r = run([path])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        header, lines = rows(r.stdout.decode())
        self.assertEqual(header, HEADER)
        want = expected_lines(path, path)
        self.assertEqual(len(lines), len(want))
        kinds = set()
        for n, (got, exp) in enumerate(zip(lines, want)):
            where = "%s line %d: %s" % (path, n + 2, got)
            self.assertEqual(got[:4] + [got[5], got[7], got[18], got[19], got[22], got[23],
                                        got[24]],
                             [str(x) for x in exp[:4] + [exp[5], exp[7], exp[18], exp[19],
                                                         exp[22], exp[23], exp[24]]],
                             where)
            self.assertEqual(int(got[4]), exp[4], where)
            self.assertEqual(int(got[12]), exp[12], where)
            self.assertEqual(int(got[28]), exp[28], where)
            # The uv point's own length and direction, east of north.
            for i, tolerance in ((25, 0), (26, 1e-12), (27, 1e-6)):
                if np.isnan(exp[i]):
                    self.assertEqual(got[i], "", where)
                else:
                    self.assertLessEqual(abs(float(got[i]) - exp[i]),
                                         tolerance * max(1, abs(exp[i])), where)
            for i in (6, 8, 9, 10, 11, 13, 14, 15, 16, 17, 20, 21):
                if isinstance(exp[i], float) and np.isnan(exp[i]) and i in (8, 9, 10, 11):
                    self.assertEqual(got[i], "", where)  # no such coordinate
                    continue
                if i in (15, 16, 17) and exp[1] == "OI_FLUX":
                    self.assertEqual(got[i], "", where)
                    continue
                reads_back(self, got[i], exp[i], where + " field %s" % HEADER[i])
            kinds.add(got[18])
        return kinds

    def test_sample(self):
        kinds = self.check_file(SAMPLE)
        self.assertEqual(kinds, {"VISAMP", "VISPHI", "VIS2DATA", "T3AMP", "T3PHI"})

    def test_real_files(self):
        for name in ("gravity-rev2.fits", "amber-rev1.fits", "wide-strings-rev2.fits"):
            with self.subTest(file=name):
                kinds = self.check_file(os.path.join(DATA, name))
                if name.startswith("gravity"):
                    self.assertIn("FLUXDATA", kinds)  # its column is named FLUX

    def test_tsv_is_the_csv_with_tabs(self):
        c = run([SAMPLE]).stdout.decode()
        t = run(["--tsv", SAMPLE]).stdout.decode()
        self.assertEqual(rows(t, "\t"), rows(c))
        self.assertNotIn(",", t.splitlines()[2].replace(SAMPLE, ""))


class TempDir(ScratchDir):
    PROG = "quorvel-export"


class Quoting(TempDir):
    def test_names_that_need_quotes(self):
        odd = 'A, "B" '
        with fits.open(SAMPLE) as f:
            f["OI_TARGET"].data["TARGET"][0] = odd
            f["OI_TARGET"].data["TARGET"][1] = "tab\there"
            f.writeto(self.path("odd.fits"))
        name = self.path("a,b.fits")
        os.rename(self.path("odd.fits"), name)
        header, lines = rows(run([name]).stdout.decode())
        targets = {l[5] for l in lines}
        self.assertEqual({l[0] for l in lines}, {name})
        self.assertIn(odd.rstrip(), targets)  # FITS strings lose trailing blanks
        self.assertIn("tab\there", targets)
        tsv = run(["--tsv", name]).stdout.decode()
        self.assertIn("\ttab\\there\t", tsv)
        self.assertEqual(len(tsv.splitlines()[1].split("\t")), len(HEADER))

    def test_text_a_spreadsheet_takes_for_a_formula(self):
        names = ["=cmd|calc!A1", "+1", "-2", "@SUM(A1)", "\tx", "a=b"]
        with fits.open(SAMPLE) as f:
            f["OI_TARGET"].data["TARGET"][:2] = names[:2]
            f["OI_ARRAY"].data["STA_NAME"][:4] = names[2:]
            f.writeto(self.path("formulas.fits"))
        name = self.path("formulas.fits")
        for options in ([], ["--tsv"], ["--raw-text"]):
            with self.subTest(options=options):
                out = run(options + [name]).stdout.decode()
                if options == ["--tsv"]:
                    lines = [l.split("\t") for l in out.splitlines()[2:]]
                else:
                    lines = rows(out)[1]
                targets = {l[5] for l in lines}
                cells = [l[i] for l in lines for i in (0, 1, 2, 3, 5, 7, 18, 19)]
                numbers = {l[20] for l in lines}
                if options == ["--raw-text"]:
                    self.assertTrue({"=cmd|calc!A1", "+1"} <= targets, targets)
                else:
                    self.assertTrue({"'=cmd|calc!A1", "'+1"} <= targets, targets)
                    self.assertFalse([c for c in cells if c[:1] in ("=", "+", "-", "@", "\t")])
                    self.assertTrue(any(l[7].startswith("'") for l in lines))  # stations
                # Numbers are never changed: negative phases keep their sign.
                self.assertTrue(any(v.startswith("-") for v in numbers))


def by_line(lines):
    return [tuple(l) for l in lines]


class Selection(unittest.TestCase):
    """The filter's options select what they select in quorvel-filter."""

    @classmethod
    def setUpClass(cls):
        cls.header, cls.all = rows(run([SAMPLE]).stdout.decode())

    def select(self, *options):
        r = run(list(options) + [SAMPLE])
        self.assertEqual(r.returncode, 0, r.stderr)
        return rows(r.stdout.decode())[1]

    def test_subsets(self):
        f32 = np.float32
        cases = [
            (["--insname=SYNTH_K25"], lambda l: l[2] == "SYNTH_K25"),
            (["--insname=SYNTH_H6,SYNTH_K25", "--exclude-target=synth ud star"],
             lambda l: l[4] == "1"),
            (["--station=S01, S07", "--station=S12"],
             lambda l: set(l[7].split("-")) <= {"S01", "S07", "S12"}),
            (["--exclude-station=s01"], lambda l: "S01" not in l[7].split("-")),
            (["--exclude-baseline=S07-S01"], lambda l: not {"S01", "S07"} <= set(l[7].split("-"))),
            (["--target-id=2"], lambda l: l[4] == "2"),
            (["--mjd-min=58902.1", "--mjd-max=58902.2"],
             lambda l: 58902.1 <= float(l[6]) <= 58902.2),
            (["--wave-min=1600", "--wave-max=2200"],
             lambda l: f32(1600e-9) <= f32(l[13]) <= f32(2200e-9)),
            (["--bas-max=60"], lambda l: all(
                b <= 60 for b in baselines(l))),
            (["--accept-vis=0", "--accept-t3amp=0"],
             lambda l: l[18] not in ("VISAMP", "VISPHI", "T3AMP")),
            (["--accept-vis2=0", "--accept-t3phi=0"],
             lambda l: l[18] not in ("VIS2DATA", "T3PHI")),
            (["--target=synth_binary"], lambda l: l[5] == "SYNTH BINARY"),
            (["--baseline=S01-S07", "--baseline=s12-S07", "--baseline=S01-S12"],
             lambda l: l[7] in ("S01-S07", "S07-S12", "S01-S12", "S01-S07-S12")),
        ]
        for options, keep in cases:
            with self.subTest(options=options):
                got = self.select(*options)
                want = [l for l in self.all if keep(l)]
                self.assertEqual(by_line(got), by_line(want))
                self.assertGreater(len(got), 0)
                self.assertLess(len(got), len(self.all))

    def test_flux_and_bad_values(self):
        gravity = os.path.join(DATA, "gravity-rev2.fits")
        _, every = rows(run([gravity]).stdout.decode())
        _, got = rows(run(["--accept-flux=0", gravity]).stdout.decode())
        self.assertEqual(got, [l for l in every if l[1] != "OI_FLUX"])
        self.assertLess(len(got), len(every))
        _, got = rows(run(["--baseline=C1-D0", gravity]).stdout.decode())
        self.assertEqual({(l[1], l[7]) for l in got if l[1] in ("OI_VIS2", "OI_FLUX")},
                         {("OI_VIS2", "C1-D0"), ("OI_FLUX", "C1"), ("OI_FLUX", "D0")})
        for options, message in ((["--wave-min=abc"], "--wave-min: 'abc' is not a finite"),
                                 (["--mjd-min=5", "--mjd-max=3"], "--mjd-min 5 exceeds --mjd-max 3"),
                                 (["--baseline=S01"], "--baseline: 'S01' is not two station"),
                                 (["--target="], "--target: '' is not a name")):
            with self.subTest(options=options):
                r = run(options + [SAMPLE])
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(r.stderr.decode(), "quorvel-export: %s" % message
                                 + r.stderr.decode()[len("quorvel-export: ") + len(message):])
                self.assertEqual(r.stderr.count(b"\n"), 1)

    def test_snr_window_flags(self):
        got = self.select("--snr-min=10")
        self.assertEqual(len(got), len(self.all))
        # The channel's flag: the file's, or any of its ratios outside.
        outside = {}
        for l in self.all:
            key = (l[1], l[2], l[6], l[7], l[12])
            v, e = float(l[20]), float(l[21])
            ratio = 57.295827908797776 / e if l[18] in ("VISPHI", "T3PHI") else v / e
            outside[key] = outside.get(key, False) or bool(np.float32(ratio) < np.float32(10))
        newly = 0
        for a, b in zip(self.all, got):
            self.assertEqual(a[:22], b[:22])
            was = a[22] == "true"
            want = was or outside[(a[1], a[2], a[6], a[7], a[12])]
            self.assertEqual(b[22], "true" if want else "false", b)
            newly += want and not was
        self.assertGreater(newly, 0)

def baselines(l):
    u, v = float(l[8]), float(l[9])
    if l[1] != "OI_T3":
        return [np.hypot(u, v)]
    u2, v2 = float(l[10]), float(l[11])
    return [np.hypot(u, v), np.hypot(u2, v2), np.hypot(u + u2, v + v2)]


class Files(TempDir):
    """Output through a temporary and a rename; bad input in one line."""

    def test_output_file(self):
        out = self.path("out.csv")
        r = run([SAMPLE, out])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        with open(out) as f:
            self.assertEqual(f.read(), run([SAMPLE]).stdout.decode())
        r = run(["--tsv", SAMPLE, out])
        self.assertFailsWith(r, re.escape(out) + r": already exists \(use --overwrite")
        r = run(["--tsv", "--overwrite", SAMPLE, out])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            self.assertIn("\t", f.readline())
        self.assertEqual(os.listdir(self.dir), ["out.csv"])  # no temporaries left

    def test_input_is_never_the_output(self):
        copy = self.path("night.fits")
        shutil.copyfile(SAMPLE, copy)
        os.symlink(copy, self.path("link.fits"))
        for target in (copy, self.path("link.fits")):
            r = run(["--overwrite", copy, target])
            self.assertFailsWith(r, re.escape(target) + ": is an input file; not replaced")
        with open(copy, "rb") as a, open(SAMPLE, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_full_standard_output(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([EXPORT, SAMPLE], stdout=full, stderr=subprocess.PIPE,
                               timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"quorvel-export: standard output: No space left on device\n", r.stderr)

    def test_bad_inputs(self):
        with open(SAMPLE, "rb") as f:
            sample = f.read()

        def write(name, data):
            with open(self.path(name), "wb") as f:
                f.write(data)
        write("empty.fits", b"")
        write("notes.txt", b"hello\n" * 600)
        write("truncated.fits", sample[:len(sample) // 3])
        corrupt = bytearray(sample)
        corrupt[2880 * 6:2880 * 6 + 8] = b"XXXXXXXX"
        write("corrupt.fits", bytes(corrupt))
        fits.PrimaryHDU(np.zeros((2, 2))).writeto(self.path("image.fits"))
        os.mkdir(self.path("subdir"))
        os.mkfifo(self.path("fifo.fits"))
        cases = [("missing.fits", "No such file or directory"),
                 ("subdir", "Is a directory"),
                 ("fifo.fits", "not a regular file"),
                 ("empty.fits", "empty file, not a FITS file"),
                 ("notes.txt", "not a FITS file"),
                 ("image.fits", r"not an OIFITS file \(no OI_TARGET table\)"),
                 ("truncated.fits", "damaged FITS file: "),
                 ("corrupt.fits", "damaged FITS file: "),
                 ("sample.fits[1]", "No such file or directory")]
        for name, message in cases:
            with self.subTest(name=name):
                r = run([name, "out.csv"], cwd=self.dir)
                self.assertFailsWith(r, re.escape(name) + ": " + message)
                self.assertFalse(os.path.exists(self.path("out.csv")))

    def test_table_without_its_quantity(self):
        with fits.open(SAMPLE) as f:
            hdus = fits.HDUList([h.copy() for h in f])
        i = [n for n, h in enumerate(hdus) if h.name == "OI_VIS2"][0]
        vis2 = hdus[i]
        hdus[i] = fits.BinTableHDU.from_columns(
            [c for c in vis2.columns if c.name != "VIS2DATA"], header=vis2.header)
        hdus.writeto(self.path("nov2.fits"))
        r = run([self.path("nov2.fits")])
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stderr.decode(),
                         r"^quorvel-export: .*nov2.fits: HDU %d \(OI_VIS2\): no numeric "
                         r"VIS2DATA column; left out\n$" % i)
        _, lines = rows(r.stdout.decode())
        _, full = rows(run([SAMPLE]).stdout.decode())
        kept = [l[1:] for l in full if not (l[1] == "OI_VIS2" and l[2] == vis2.header["INSNAME"])]
        self.assertEqual([l[1:] for l in lines], kept)

    def test_all_flagged_records_left_out(self):
        flagged = self.path("flagged.fits")
        with fits.open(SAMPLE) as f:
            for h in f[1:]:
                if h.name in ("OI_VIS2", "OI_T3"):
                    h.data["FLAG"][1] = True
            f.writeto(flagged)
        _, every = rows(run([flagged]).stdout.decode())
        _, got = rows(run(["--accept-flagged=0", flagged]).stdout.decode())
        records = {}
        for l in every:
            records.setdefault((l[1], l[2], l[6], l[7]), []).append(l[22] == "true")
        dropped = {k for k, f in records.items() if all(f)}
        self.assertGreaterEqual(len(dropped), 4)
        want = [l for l in every if (l[1], l[2], l[6], l[7]) not in dropped]
        self.assertEqual(by_line(got), by_line(want))

    def test_hostile_files(self):
        """The fuzz target's kept inputs: each ends at once, in text or one line."""
        d = os.path.join(SOURCE, "fuzz", "regressions")
        names = sorted(os.listdir(d))
        self.assertTrue(names)
        for name in names:
            with self.subTest(name=name):
                r = run([os.path.join(d, name)])
                self.assertIn(r.returncode, (0, 1), r.stderr)
                if r.returncode == 1:
                    self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
                    self.assertEqual(r.stdout, b"")
                else:
                    self.assertTrue(r.stdout.startswith(b"file,extname,"))

    def test_usage(self):
        for args, message in [([], "expected INPUT"), (["--stdout"], "expected INPUT"),
                              (["-o", "out.csv"], "expected INPUT"),
                              (["-o", "out.csv", "--stdout", SAMPLE], "-o and --stdout exclude"),
                              (["--csv", "--tsv", SAMPLE], "--csv and --tsv exclude"),
                              (["--bogus", SAMPLE], "Unknown option --bogus")]:
            with self.subTest(args=args):
                self.assertFailsWith(run(args), ".*" + re.escape(message), status=2)
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"INPUT... [OUTPUT]", r.stdout)
        self.assertIn(b"--help-filter", r.stdout)


class OddTables(TempDir):
    """Tables that bend the standard: written as far as they go, never a crash
    or a read outside a column (the sanitizer build runs these too)."""

    def variant(self, name, edit):
        with fits.open(SAMPLE) as f:
            hdus = fits.HDUList([h.copy() for h in f])
        edit(hdus)
        path = self.path(name + ".fits")
        hdus.writeto(path)
        return path

    def replace_columns(self, kind, change):
        def edit(hdus):
            for i, h in enumerate(hdus):
                if h.name == kind:
                    cols = change(list(h.columns), len(h.data))
                    hdus[i] = fits.BinTableHDU.from_columns(cols, header=h.header)
        return edit

    def test_variants(self):
        def narrow(cols, n):  # VIS2ERR one channel short of the others
            return [fits.Column(c.name, "%dD" % (c.array.shape[1] - 1), array=c.array[:, :-1])
                    if c.name == "VIS2ERR" else c for c in cols]

        def typed(cols, n):  # FLAG as integers, TARGET_ID as J, STA_INDEX gone
            out = []
            for c in cols:
                if c.name == "FLAG":
                    out.append(fits.Column("FLAG", "%dI" % c.array.shape[1],
                                           array=c.array.astype(np.int16)))
                elif c.name == "TARGET_ID":
                    out.append(fits.Column("TARGET_ID", "J", array=c.array.astype(np.int32)))
                elif c.name != "STA_INDEX":
                    out.append(c)
            return out

        def scaled(hdus):  # T3PHI as integers scaled by TSCAL
            for i, h in enumerate(hdus):
                if h.name == "OI_T3":
                    cols = [fits.Column("T3PHI", "%dI" % c.array.shape[1], unit="deg",
                                        array=np.round(c.array * 100).astype(np.int16))
                            if c.name == "T3PHI" else c for c in h.columns]
                    hdus[i] = fits.BinTableHDU.from_columns(cols, header=h.header)
                    at = [c.name for c in cols].index("T3PHI") + 1
                    hdus[i].header.insert("TFORM%d" % at, ("TSCAL%d" % at, 0.01), after=True)

        def no_wavelength(hdus):
            for i, h in enumerate(hdus):
                if h.name == "OI_WAVELENGTH":
                    del hdus[i]
                    return

        def strings(cols, n):  # MJD as text
            return [fits.Column("MJD", "10A", array=["x"] * n) if c.name == "MJD" else c
                    for c in cols]
        cases = [("narrow", self.replace_columns("OI_VIS2", narrow), "OI_VIS2"),
                 ("typed", self.replace_columns("OI_VIS2", typed), "OI_VIS2"),
                 ("scaled", scaled, "OI_T3"),
                 ("strings", self.replace_columns("OI_VIS", strings), "OI_VIS")]
        # A table whose instrument has no OI_WAVELENGTH breaks what the
        # selection follows, as quorvel-filter says too.
        r = run([self.variant("nowave", no_wavelength)])
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn("HDU 4 (OI_VIS): INSNAME 'SYNTH_H6' names no OI_WAVELENGTH", r.stderr.decode())
        _, full = rows(run([SAMPLE]).stdout.decode())
        for name, edit, kind in cases:
            touched = kind if callable(kind) else lambda l, k=kind: l[1] == k
            with self.subTest(variant=name):
                r = run([self.variant(name, edit)])
                self.assertEqual(r.returncode, 0, r.stderr)
                _, lines = rows(r.stdout.decode())
                self.assertEqual(len(lines), len(full))
                for got, want in zip(lines, full):
                    self.assertEqual(len(got), len(HEADER))
                    self.assertEqual(got[1:4] + got[18:20], want[1:4] + want[18:20])
                    if not touched(got):
                        self.assertEqual(got[1:], want[1:])
                changed = [(g, w) for g, w in zip(lines, full) if touched(g)]
                if name == "narrow":  # the last channel has no error
                    last = {"SYNTH_H6": "6", "SYNTH_K25": "25"}
                    self.assertTrue(all((g[21] == "") == (g[12] == last[g[2]]) and g[20] == w[20]
                                        for g, w in changed))
                if name == "typed":  # no flags or stations to give
                    self.assertTrue(all(g[22] == "false" and g[7] == "" for g, w in changed))
                    self.assertTrue(all(g[4] == w[4] and g[5] == w[5] for g, w in changed))
                if name == "scaled":
                    self.assertTrue(all(abs(float(g[20]) - float(w[20])) <= 0.005
                                        for g, w in changed if g[18] == "T3PHI"))
                if name == "strings":
                    self.assertTrue(all(g[6] == "" for g, w in changed))


import re  # noqa: E402

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
