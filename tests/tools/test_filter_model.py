"""quorvel-filter on the complete model and quorvel-summary's model part, as
a user runs them; what they write and print is checked with astropy.

Run by ctest, one test class per entry: test_filter_model.py ClassName. The
tools come from QUORVEL_FILTER and QUORVEL_SUMMARY, the real files from
QUORVEL_SOURCE_DIR/tests/data.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from astropy.io import fits

FILTER = os.environ.get("QUORVEL_FILTER", "quorvel-filter")
SUMMARY = os.environ.get("QUORVEL_SUMMARY", "quorvel-summary")
SOURCE = os.environ.get("QUORVEL_SOURCE_DIR", ".")
GRAVITY = os.path.join(SOURCE, "tests", "data", "gravity-rev2.fits")
SAMPLE = os.path.join(SOURCE, "examples", "sample.fits")


def run(args, cwd=None):
    env = dict(os.environ, LC_ALL="C")
    r = subprocess.run(args, cwd=cwd, env=env, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def same_values(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind in "fc":
        return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    return a.shape == b.shape and np.array_equal(a, b)


class Work(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-filter-model-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.input = self.path("gravity.fits")
        shutil.copyfile(GRAVITY, self.input)

    def path(self, name):
        return os.path.join(self.dir, name)

    def filter(self, *options, source=None, status=0):
        out = self.path("out.fits")
        if os.path.exists(out):
            os.unlink(out)
        code, stdout, stderr = run([FILTER] + list(options) + [source or self.input, out])
        self.assertEqual(code, status, stderr)
        self.assertEqual(os.path.exists(out), status == 0)
        return out, stdout, stderr

    def refused(self, options, message, status, source=None):
        """One line on stderr, nothing on stdout, no output file."""
        out, stdout, stderr = self.filter(*options, source=source, status=status)
        self.assertEqual(stdout, "")
        self.assertEqual(stderr.count("\n"), 1, stderr)
        self.assertRegex(stderr, "^quorvel-filter: " + message)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".quorvel")], [])


def with_tables(src, dst, extra, edit=None):
    """src with the HDUs `extra` appended (and `edit` applied), written to dst."""
    with fits.open(src) as f:
        hdus = fits.HDUList([h.copy() for h in f])
    if edit:
        edit(hdus)
    for h in extra:
        hdus.append(h)
    hdus.writeto(dst)


def corr_table(name, ndata, pairs):
    cols = [fits.Column("IINDX", "J", array=[p[0] for p in pairs]),
            fits.Column("JINDX", "J", array=[p[1] for p in pairs]),
            fits.Column("CORR", "D", array=[1000.0 * p[0] + p[1] for p in pairs])]
    h = fits.BinTableHDU.from_columns(cols, name="OI_CORR")
    h.header["OI_REVN"] = 1
    h.header["CORRNAME"] = name
    h.header["NDATA"] = ndata
    return h


def inspol_table(insname, nwave):
    cols = [fits.Column("TARGET_ID", "I", array=[1]),
            fits.Column("INSNAME", "16A", array=[insname]),
            fits.Column("MJD_OBS", "D", array=[57642.0]),
            fits.Column("MJD_END", "D", array=[57643.0])]
    cols += [fits.Column(n, "%dC" % nwave, array=np.arange(nwave, dtype=np.complex64)[None, :])
             for n in ("JXX", "JYY", "JXY", "JYX")]
    cols.append(fits.Column("STA_INDEX", "I", array=[1]))
    h = fits.BinTableHDU.from_columns(cols, name="OI_INSPOL")
    for k, v in (("OI_REVN", 1), ("NPOL", 2), ("ARRNAME", "VLTI"), ("ORIENT", "NORTH"),
                 ("MODEL", "TEST")):
        h.header[k] = v
    return h


def with_correlations(hdus):
    """GRAVITY_FT's OI_VIS2 gets CORRINDX_VIS2DATA into OI_CORR 'C'."""
    vis2 = [h for h in hdus if h.name == "OI_VIS2" and h.header["INSNAME"] == "GRAVITY_FT"][0]
    i = hdus.index(vis2)
    cols = vis2.columns + fits.ColDefs([fits.Column(
        "CORRINDX_VIS2DATA", "J", array=1 + 5 * np.arange(len(vis2.data)))])
    new = fits.BinTableHDU.from_columns(cols, header=vis2.header)
    new.header["CORRNAME"] = "C"
    hdus[i] = new


class Filter(Work):
    def test_default_selection_loses_nothing(self):
        out, stdout, stderr = self.filter()
        with fits.open(self.input) as a, fits.open(out) as b:
            self.assertEqual([h.name for h in a], [h.name for h in b])
            self.assertEqual(b[0].header["CONTENT"], "OIFITS2")
            self.assertNotEqual(b[0].header["DATE"], a[0].header["DATE"])
            self.assertIn("quorvel filter: all data", str(b[0].header["HISTORY"]))
            for ha, hb in zip(a[1:], b[1:]):
                self.assertEqual(ha.columns.names, hb.columns.names, ha.name)
                for name in ha.columns.names:
                    if name != "FLAG":
                        self.assertTrue(same_values(ha.data[name], hb.data[name]),
                                        "%s %s" % (ha.name, name))
        # Standard output: the filter text and the summary; the rest on stderr,
        # each line naming the tool and the file.
        self.assertTrue(stdout.startswith("Filter accepts:\n"))
        self.assertIn("\nOIFITS data:\n", stdout)
        self.assertIn("\nOIFITS revision 2, 13 HDUs:\n", stdout)
        self.assertNotIn("WARNING", stdout)
        # A revision-2 file of revision-2 tables: no revision warning.
        self.assertNotIn("OI_REVN", stderr)
        for line in stderr.splitlines():
            self.assertTrue(line.startswith("quorvel-filter: %s: " % self.input), line)
        # What it prints of the file written is what quorvel-summary says of
        # it, warnings included (the filter takes them from the headers).
        code, summary, warned = run([SUMMARY, out])
        self.assertEqual(code, 0, warned)
        self.assertEqual(stdout[stdout.index("OIFITS data:"):], summary)
        self.assertEqual(stderr.replace("quorvel-filter: %s: " % self.input, ""),
                         warned.replace("quorvel-summary: %s: " % out, ""))

    def test_selection_carries_every_column(self):
        out, stdout, stderr = self.filter(
            "--insname=GRAVITY_SC", "--wave-min=2100", "--wave-max=2300",
            "--target", " co ori A ", "--baseline", "A0-B2", "--baseline=D0-B2",
            "--baseline", "AT1-AT3")
        self.assertIn("  TARGET='co ori A'\n  Baselines: A0-B2 D0-B2 AT1-AT3\n", stdout)
        with fits.open(self.input) as a, fits.open(out) as b:
            w = a[3].data["EFF_WAVE"]
            self.assertEqual(a[3].header["INSNAME"], "GRAVITY_SC")
            keep = (w >= np.float32(2.1e-6)) & (w <= np.float32(2.3e-6))
            names = [h.name for h in b[1:]]
            self.assertEqual(names, ["OI_ARRAY", "OI_TARGET", "OI_WAVELENGTH", "OI_VIS",
                                     "OI_VIS2", "OI_T3", "OI_FLUX"])
            self.assertEqual(len(b["OI_WAVELENGTH"].data), keep.sum())
            stations = {1, 5, 13}  # A0, B2, D0
            for name in ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX"):
                src = [h for h in a if h.name == name and h.header["INSNAME"] == "GRAVITY_SC"][0]
                dst = b[name]
                sta = src.data["STA_INDEX"].reshape(len(src.data), -1)
                rows = np.array([set(s) <= stations for s in sta])
                self.assertEqual(len(dst.data), rows.sum(), name)
                self.assertEqual(len(dst.data), {"OI_VIS": 3, "OI_VIS2": 3, "OI_T3": 1,
                                                 "OI_FLUX": 3}[name])
                for col in src.columns:
                    values = src.data[col.name][rows]
                    if values.ndim == 2 and values.shape[1] == len(w):
                        values = values[:, keep]
                    if col.name != "FLAG":
                        self.assertTrue(same_values(values, dst.data[col.name]),
                                        "%s %s" % (name, col.name))

    def test_flux_switch_and_unreferenced_correlations(self):
        src = self.path("corr.fits")
        with_tables(self.input, src, [corr_table("C", 30, [(1, 2), (2, 3), (6, 7), (1, 30)]),
                                      corr_table("UNUSED", 2, [(1, 2)])], with_correlations)
        out, _, _ = self.filter("--accept-flux=0", "--insname=GRAVITY_FT", "--mjd-min=0",
                                "--wave-min=2100", source=src)
        with fits.open(out) as b:
            names = [h.name for h in b]
            self.assertNotIn("OI_FLUX", names)
            self.assertEqual(names.count("OI_CORR"), 1)
            corr = b["OI_CORR"]
            self.assertEqual(corr.header["CORRNAME"], "C")
            vis2 = b["OI_VIS2"]
            n = vis2.data["VIS2DATA"].shape[1]
            self.assertEqual(corr.header["NDATA"], len(vis2.data) * n)
            # Kept elements are numbered anew in their order, runs per row.
            self.assertEqual(list(vis2.data["CORRINDX_VIS2DATA"]),
                             list(1 + n * np.arange(len(vis2.data))))

    def test_empty_selections_are_refused(self):
        # A name or id the file lacks, even with --allow-empty.
        unknown = [
            (["--insname=NOSUCH"], "--insname: no OI_WAVELENGTH is named 'NOSUCH'; the file "
                                   "has 'GRAVITY_SC', 'GRAVITY_FT'"),
            (["--arrname=vlti"], "--arrname: no OI_ARRAY is named 'vlti'; the file has 'VLTI'"),
            (["--target=Vega", "--allow-empty"],
             "--target: no target is named 'Vega'; the file has 1 'CO_Ori_A'"),
            (["--target-id=1,7"], "--target-id: no target has TARGET_ID 7; the file has "
                                  "1 'CO_Ori_A'"),
            (["--baseline=A0-C9"], "--baseline: no station is named 'C9'; the file has "
                                   "'A0', 'B2', 'D0', 'C1'"),
            (["--exclude-station=X"], "--exclude-station: no station is named 'X'"),
        ]
        for options, message in unknown:
            with self.subTest(options=options):
                self.refused(options, "%s: %s" % (re.escape(self.input), re.escape(message)), 1)
        self.refused(["--mjd-min=60000"], "%s: the selection keeps no data table; nothing "
                     "written" % re.escape(self.input), 1)
        out, stdout, _ = self.filter("--mjd-min=60000", "--allow-empty")
        with fits.open(out) as b:
            self.assertEqual([h.name for h in b[1:]],
                             ["OI_ARRAY", "OI_TARGET", "OI_WAVELENGTH", "OI_WAVELENGTH"])

    def test_option_values_are_checked(self):
        cases = [
            ("--snr-min=abc", "--snr-min: 'abc' is not a finite number"),
            ("--wave-min=1.6um", "--wave-min: '1.6um' is not a finite number"),
            ("--mjd-max=nan", "--mjd-max: 'nan' is not a finite number"),
            ("--bas-max=inf", "--bas-max: 'inf' is not a finite number"),
            ("--snr-max=1e999", "--snr-max: '1e999' is not a finite number"),
            ("--mjd-min=", "--mjd-min: '' is not a finite number"),
            ("--bas-min=1_0", "--bas-min: '1_0' is not a finite number"),
            ("--wave-min=0x10", "--wave-min: '0x10' is not a finite number"),
            ("--wave-min=1500 nm", "--wave-min: '1500 nm' is not a finite number"),
            ("--wave-min=200000", "--wave-min 200000 exceeds --wave-max 100000"),
            ("--target-id=one", "--target-id: 'one' is not a TARGET_ID"),
            ("--target=", "--target: '' is not a name of 1 to 70 characters"),
            ("--baseline=A0", "--baseline: 'A0' is not two station names joined by '-'"),
            ("--baseline=A0-B2-C1", "--baseline: 'A0-B2-C1' is not two station names"),
            ("--accept-flux=yes", "--accept-flux: 'yes' is not an integer"),
            ("--exclude-baseline=A0", "--exclude-baseline: 'A0' is not two station names"),
        ]
        for option, message in cases:
            with self.subTest(option=option):
                self.refused([option], re.escape(message), 2)
        for lo, hi in (("mjd", "60001"), ("wave", "1500"), ("bas", "10"), ("snr", "3")):
            with self.subTest(range=lo):
                self.refused(["--%s-min=%s" % (lo, float(hi) * 2), "--%s-max=%s" % (lo, hi)],
                             re.escape("--%s-min %s exceeds --%s-max %s"
                                       % (lo, float(hi) * 2, lo, hi)), 2)

    def test_broken_references_end_in_one_line(self):
        gone = self.path("gone.fits")

        def rename(hdus):
            hdus[6].header["INSNAME"] = "GONE"
        with_tables(self.input, gone, [], rename)
        self.refused([], re.escape("%s: cannot filter: HDU 6 (OI_VIS2): INSNAME 'GONE' names "
                                   "no OI_WAVELENGTH" % gone), 1, source=gone)
        beyond = self.path("beyond.fits")
        with_tables(self.input, beyond, [corr_table("C", 20, [(1, 2)])], with_correlations)
        self.refused([], re.escape("%s: cannot filter: HDU 6 (OI_VIS2): CORRINDX_VIS2DATA of "
                                   "row 5 runs beyond NDATA" % beyond), 1, source=beyond)

    def test_help_shows_the_selection_group(self):
        code, stdout, _ = run([FILTER, "--help-selection"])
        self.assertEqual(code, 0)
        for option in ("--target=NAME", "--baseline=S1-S2", "--accept-flux=0/1",
                       "--allow-empty"):
            self.assertIn(option, stdout)


class Summary(Work):
    def test_model_part_against_astropy(self):
        code, stdout, stderr = run([SUMMARY, self.input])
        self.assertEqual(code, 0, stderr)
        model = stdout[stdout.index("OIFITS revision "):]
        with fits.open(self.input) as f:
            data = [(i, h) for i, h in enumerate(f)
                    if h.name in ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX")]
            mjd = np.concatenate([h.data["MJD"] for _, h in data])
            lines = ["OIFITS revision 2, %d HDUs:" % len(f), "  1 target:",
                     "    TARGET_ID=1  TARGET='CO_Ori_A'  RA=%.6f  DEC=%+.6f deg"
                     % (f["OI_TARGET"].data["RAEP0"][0], f["OI_TARGET"].data["DECEP0"][0]),
                     "  MJD: %.6f - %.6f" % (mjd.min(), mjd.max())]
            self.assertEqual(model.splitlines()[:4], lines)
            self.assertIn("  %d data tables:\n" % len(data), model)
            for i, h in data:
                flag = h.data["FLAG"]
                line = "    HDU %d %s  INSNAME='%s'  ARRNAME='VLTI'  %d records x %d channels, " \
                       "%.1f%% flagged\n" % (i, h.name,
                                             h.header["INSNAME"], len(h.data), flag.shape[1],
                                             100.0 * flag.mean())
                self.assertIn(line, model)
        # Revision warnings only where a table's revision is not the file's:
        # on stderr, after the file's name.
        self.assertNotIn("WARNING", stdout)
        self.assertNotIn("OI_REVN", stderr)
        odd = self.path("odd.fits")

        def revision_one(hdus):
            [h for h in hdus if h.name == "OI_VIS"][0].header["OI_REVN"] = 1
        with_tables(self.input, odd, [], revision_one)
        code, stdout, stderr = run([SUMMARY, odd])
        self.assertEqual(code, 0, stderr)
        self.assertEqual(stderr, "quorvel-summary: %s: WARNING! Expecting value 2 for OI_REVN "
                                 "keyword in OI_VIS table. Got 1\n" % odd)

    def test_json_and_the_other_tables(self):
        extra = self.path("extra.fits")
        image = fits.ImageHDU(np.zeros((3, 2), dtype=np.int16), name="PICTURE")
        with_tables(self.input, extra, [corr_table("C", 30, [(1, 2), (2, 3)]),
                                        inspol_table("GRAVITY_FT", 5), image],
                    with_correlations)
        code, stdout, stderr = run([SUMMARY, "--json", extra, self.input])
        self.assertEqual(code, 0, stderr)
        doc = json.loads(stdout)
        first, second = doc["files"]
        self.assertEqual((first["file"], second["file"]), (extra, self.input))
        self.assertEqual(first["revision"], 2)
        self.assertEqual([t["target"] for t in first["targets"]], ["CO_Ori_A"])
        self.assertEqual(first["corr"], [{"hdu": 13, "corrname": "C", "ndata": 30,
                                          "correlations": 2}])
        self.assertEqual(first["inspol"], [{"hdu": 14, "arrname": "VLTI", "rows": 1,
                                            "channels": 5, "insnames": ["GRAVITY_FT"]}])
        self.assertEqual(first["other"], [{"hdu": 15, "xtension": "IMAGE",
                                           "extname": "PICTURE", "naxis": [2, 3]}])
        with fits.open(self.input) as f:
            vis2 = f[6]
            mine = [d for d in second["data"] if d["hdu"] == 6][0]
            self.assertEqual((mine["records"], mine["channels"]), vis2.data["VIS2DATA"].shape)
            self.assertAlmostEqual(mine["flagged"], vis2.data["FLAG"].mean())
            u, v = vis2.data["UCOORD"], vis2.data["VCOORD"]
            self.assertLessEqual(second["baseline"][0], np.hypot(u, v).min() + 1e-9)
        self.assertEqual(second["revision1_summary"], run([SUMMARY, self.input])[1].split(
            "OIFITS revision ")[0])
        # The text form lists the same tables.
        code, text, _ = run([SUMMARY, extra])
        self.assertIn("  1 OI_CORR table:\n    HDU 13  CORRNAME='C'  NDATA=30  2 correlations\n",
                      text)
        self.assertIn("  1 OI_INSPOL table:\n    HDU 14  ARRNAME='VLTI'  1 rows x 5 channels"
                      "  INSNAME 'GRAVITY_FT'\n", text)
        self.assertIn("  1 other HDU:\n    HDU 15 IMAGE  EXTNAME='PICTURE'  2 x 3\n", text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
