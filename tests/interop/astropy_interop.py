#!/usr/bin/python3
"""Interoperability with independent tools.

Files written by astropy, in layouts of many kinds, must read through the
library with exactly the values that astropy finds; every file the library
writes must read in astropy with identical values and pass fitsverify with
no errors and no warnings.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from astropy.io import fits

OIDUMP = None
WORKDIR = None

TARGET_FIELDS = ["RAEP0", "DECEP0", "EQUINOX", "RA_ERR", "DEC_ERR", "SYSVEL", "PMRA",
                 "PMDEC", "PMRA_ERR", "PMDEC_ERR", "PARALLAX", "PARA_ERR"]
FLOAT32 = {"EQUINOX", "PARALLAX", "PARA_ERR", "DIAMETER", "EFF_WAVE", "EFF_BAND"}
DATA = {
    "OI_VIS": (["VISAMP", "VISAMPERR", "VISPHI", "VISPHIERR"], ["UCOORD", "VCOORD"], 2),
    "OI_VIS2": (["VIS2DATA", "VIS2ERR"], ["UCOORD", "VCOORD"], 2),
    "OI_T3": (["T3AMP", "T3AMPERR", "T3PHI", "T3PHIERR"],
              ["U1COORD", "V1COORD", "U2COORD", "V2COORD"], 3),
}


def num(v, single=False):
    v = float(np.float32(v)) if single else float(v)
    return " nan" if np.isnan(v) else " %.17g" % v


def nums(name, values, single=False):
    return "  " + name + "".join(num(v, single) for v in np.atleast_1d(values)) + "\n"


def col(hdu, name):
    """A column by name, without regard to case, as CFITSIO finds it."""
    for c in hdu.columns:
        if c.name.upper() == name:
            return hdu.data[c.name]
    raise KeyError(name)


def text(value, width):
    # CFITSIO drops trailing blanks; the record holds at most `width` characters.
    # astropy pads cells with NUL bytes, so its empty strings are undefined
    # cells, which the library reads as "NULL" (no generated cell is blank).
    value = str(value).rstrip()[:width]
    return value if value else "NULL"


def key(hdu, name, default=None):
    return hdu.header.get(name, default)


def astropy_dump(path):
    """The library's reading, told with astropy."""
    out = []
    with fits.open(path) as hdul:
        tables = [h for h in hdul[1:] if isinstance(h, fits.BinTableHDU)]
        named = lambda name: [h for h in tables if h.header.get("EXTNAME") == name]
        tgt = named("OI_TARGET")[0]
        n = len(tgt.data) if tgt.data is not None else 0
        out.append("OI_TARGET rev=%d ntarget=%d\n" % (tgt.header["OI_REVN"], n))
        for i in range(n):
            out.append(" row target_id=%d target=[%s] veltyp=[%s] veldef=[%s] spectyp=[%s]\n" % (
                col(tgt, "TARGET_ID")[i], text(col(tgt, "TARGET")[i], 16),
                text(col(tgt, "VELTYP")[i], 8), text(col(tgt, "VELDEF")[i], 8),
                text(col(tgt, "SPECTYP")[i], 16)))
            out.append("  VALUES" + "".join(num(col(tgt, f)[i], f in FLOAT32)
                                            for f in TARGET_FIELDS) + "\n")
        for h in named("OI_ARRAY"):
            n = h.header["NAXIS2"]
            out.append("OI_ARRAY rev=%d arrname=[%s] frame=[%s] nelement=%d\n" % (
                h.header["OI_REVN"], h.header["ARRNAME"], h.header["FRAME"], n))
            out.append(nums("CENTRE", [h.header["ARRAYX"], h.header["ARRAYY"], h.header["ARRAYZ"]]))
            for i in range(n):
                out.append(" row tel_name=[%s] sta_name=[%s] sta_index=%d\n" % (
                    text(col(h, "TEL_NAME")[i], 16), text(col(h, "STA_NAME")[i], 16),
                    col(h, "STA_INDEX")[i]))
                out.append(nums("DIAMETER", col(h, "DIAMETER")[i], True))
                out.append(nums("STAXYZ", col(h, "STAXYZ")[i][:3]))
        for h in named("OI_WAVELENGTH"):
            n = h.header["NAXIS2"]
            out.append("OI_WAVELENGTH rev=%d insname=[%s] nwave=%d\n" % (
                h.header["OI_REVN"], h.header["INSNAME"], n))
            out.append(nums("EFF_WAVE", col(h, "EFF_WAVE") if n else [], True))
            out.append(nums("EFF_BAND", col(h, "EFF_BAND") if n else [], True))
        for kind in ("OI_VIS", "OI_VIS2", "OI_T3"):
            chans, coords, nsta = DATA[kind]
            for h in named(kind):
                n = h.header["NAXIS2"]
                first = [c for c in h.columns if c.name.upper() == chans[0]][0]
                nwave = int(re.match(r"(\d*)", first.format).group(1) or 1)
                out.append("%s rev=%d date=[%s] arrname=[%s] insname=[%s] numrec=%d nwave=%d\n" % (
                    kind, h.header["OI_REVN"], h.header["DATE-OBS"], key(h, "ARRNAME", ""),
                    h.header["INSNAME"], n, nwave))
                for i in range(n):
                    out.append(" row target_id=%d\n" % col(h, "TARGET_ID")[i])
                    for f in ("TIME", "MJD", "INT_TIME"):
                        out.append(nums(f, col(h, f)[i]))
                    for f in chans:
                        out.append(nums(f, col(h, f)[i]))
                    out.append("  UV" + "".join(num(col(h, f)[i]) for f in coords) + "\n")
                    out.append("  STA_INDEX" + "".join(
                        " %.17g" % float(v) for v in col(h, "STA_INDEX")[i][:nsta]) + "\n")
                    out.append("  FLAG" + "".join(
                        " %d" % int(bool(v)) for v in np.atleast_1d(col(h, "FLAG")[i])) + "\n")
    return "".join(out)


def library_dump(path):
    run = subprocess.run([OIDUMP, path], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError("oidump %s failed:\n%s%s" % (path, run.stdout, run.stderr))
    lines = run.stdout.splitlines(keepends=True)
    warnings = [l for l in lines if l.startswith("WARNING!")]
    return "".join(l for l in lines if not l.startswith("WARNING!")), warnings


def library_copy(src, dst):
    if os.path.exists(dst):
        os.remove(dst)
    run = subprocess.run([OIDUMP, "--copy", src, dst], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError("oidump --copy failed:\n%s%s" % (run.stdout, run.stderr))


def fitsverify(path):
    run = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    summary = re.search(r"Verification found (\d+) warning\(s\) and (\d+) error\(s\)", run.stdout)
    if not summary:
        raise AssertionError("fitsverify gave no summary:\n" + run.stdout + run.stderr)
    return int(summary.group(1)), int(summary.group(2)), run.stdout


# Generators -----------------------------------------------------------------

def strings(values, width):
    return np.array(values, dtype="S%d" % width)


def target_hdu(rev=1, wide=False, lower=False, extra=False, tid_format="I"):
    n = 3
    name = (lambda s: s.lower()) if lower else (lambda s: s)
    cols = [
        fits.Column(name=name("TARGET_ID"), format=tid_format, array=np.array([1, 2, 30])),
        fits.Column(name=name("TARGET"), format="32A" if wide else "16A",
                    array=strings(["HD 123456 (A long designation)", "Vega", "alpha Cen A"], 32)),
        fits.Column(name=name("RAEP0"), format="D", unit="deg", array=[10.1, 279.2347, 219.9]),
        fits.Column(name=name("DECEP0"), format="D", unit="deg", array=[-5.5, 38.7837, -60.83]),
        fits.Column(name=name("EQUINOX"), format="E", unit="yr", array=[2000.0, 2000.0, 1950.5]),
        fits.Column(name=name("RA_ERR"), format="D", array=[1e-7, 2e-7, 0.0]),
        fits.Column(name=name("DEC_ERR"), format="D", array=[1e-7, 2e-7, 0.0]),
        fits.Column(name=name("SYSVEL"), format="D", array=[-13.9, -20.6, -21.4]),
        fits.Column(name=name("VELTYP"), format="12A" if wide else "8A",
                    array=strings(["BARYCENTRIC", "LSR", "UNKNOWN"], 12)),
        fits.Column(name=name("VELDEF"), format="8A", array=strings(["OPTICAL", "RADIO", ""], 8)),
        fits.Column(name=name("PMRA"), format="D", array=[1e-5, 5.6e-5, -1.0e-3]),
        fits.Column(name=name("PMDEC"), format="D", array=[2e-5, 8.0e-5, 2.0e-4]),
        fits.Column(name=name("PMRA_ERR"), format="D", array=[0.0, 1e-8, 1e-8]),
        fits.Column(name=name("PMDEC_ERR"), format="D", array=[0.0, 1e-8, 1e-8]),
        fits.Column(name=name("PARALLAX"), format="E", array=[1e-6, 3.6e-5, 2.0e-4]),
        fits.Column(name=name("PARA_ERR"), format="E", array=[1e-8, 1e-8, 1e-8]),
        fits.Column(name=name("SPECTYP"), format="24A" if wide else "16A",
                    array=strings(["K0III+G8V composite", "A0Va", "G2V"], 24)),
    ]
    if extra:
        cols.insert(4, fits.Column(name="CATEGORY", format="3A", array=strings(["SCI", "CAL", "SCI"], 3)))
        cols.append(fits.Column(name="FLUX", format="2E", array=np.ones((n, 2))))
    if lower:
        cols = cols[::-1]
    h = fits.BinTableHDU.from_columns(cols, name="OI_TARGET")
    h.header["OI_REVN"] = rev
    return h


def array_hdu(arrname, n, rev=1, wide=False, lower=False):
    name = (lambda s: s.lower()) if lower else (lambda s: s)
    rng = np.random.default_rng(len(arrname) + n)
    cols = [
        fits.Column(name=name("TEL_NAME"), format="20A" if wide else "16A",
                    array=strings(["UT%d_with_long_name" % (i + 1) for i in range(n)], 20)),
        fits.Column(name=name("STA_NAME"), format="16A", array=strings(["U%d" % (i + 1) for i in range(n)], 16)),
        fits.Column(name=name("STA_INDEX"), format="I", array=np.arange(n) + 32),
        fits.Column(name=name("DIAMETER"), format="E", unit="m", array=np.full(n, 8.2)),
        fits.Column(name=name("STAXYZ"), format="3D", unit="m", array=rng.normal(0, 50, (n, 3))),
    ]
    if lower:
        cols = cols[::-1]
    h = fits.BinTableHDU.from_columns(cols, name="OI_ARRAY")
    h.header["OI_REVN"] = rev
    h.header["ARRNAME"] = arrname
    h.header["FRAME"] = "GEOCENTRIC"
    h.header["ARRAYX"] = 1942014.2
    h.header["ARRAYY"] = -5455311.7
    h.header["ARRAYZ"] = -2836512.4
    return h


def wavelength_hdu(insname, n, rev=1, double=False):
    waves = np.linspace(1.5e-6, 2.4e-6, n)
    fmt = "D" if double else "E"
    h = fits.BinTableHDU.from_columns([
        fits.Column(name="EFF_BAND", format=fmt, unit="m", array=np.full(n, 2.3e-8)),
        fits.Column(name="EFF_WAVE", format=fmt, unit="m", array=waves),
    ], name="OI_WAVELENGTH")
    h.header["OI_REVN"] = rev
    h.header["INSNAME"] = insname
    return h


def data_hdu(kind, insname, nwave, nrec, arrname=None, rev=1, lower=False, extra=False, seed=0):
    chans, coords, nsta = DATA[kind]
    rng = np.random.default_rng(seed)
    name = (lambda s: s.lower()) if lower else (lambda s: s)
    cols = [
        fits.Column(name=name("TARGET_ID"), format="I", array=rng.integers(1, 3, nrec)),
        fits.Column(name=name("TIME"), format="D", unit="s", array=np.arange(nrec) * 60.0),
        fits.Column(name=name("MJD"), format="D", unit="day", array=59000.5 + np.arange(nrec) / 1440.0),
        fits.Column(name=name("INT_TIME"), format="D", unit="s", array=np.full(nrec, 10.0)),
    ]
    for c in chans:
        values = rng.normal(0.5, 0.2, (nrec, nwave))
        values[0, 0] = np.nan
        cols.append(fits.Column(name=name(c), format="%dD" % nwave, array=values))
    for c in coords:
        cols.append(fits.Column(name=name(c), format="1D", unit="m", array=rng.normal(0, 60, nrec)))
    cols.append(fits.Column(name=name("STA_INDEX"), format="%dI" % nsta,
                            array=rng.integers(32, 36, (nrec, nsta))))
    cols.append(fits.Column(name=name("FLAG"), format="%dL" % nwave, array=rng.random((nrec, nwave)) < 0.2))
    if extra:
        cols.insert(5, fits.Column(name="CORRINDX_" + chans[0], format="J", array=np.arange(nrec)))
        cols.append(fits.Column(name="NOTE", format="10A", array=strings(["x"] * nrec, 10)))
    if lower:
        cols = cols[::-1]
    h = fits.BinTableHDU.from_columns(cols, name=kind)
    h.header["OI_REVN"] = rev
    h.header["DATE-OBS"] = "2020-05-06"
    if arrname is not None:
        h.header["ARRNAME"] = arrname
    h.header["INSNAME"] = insname
    return h


def image_hdu():
    return fits.ImageHDU(np.arange(6, dtype=np.int16).reshape(2, 3), name="SKY")


def generate(directory):
    """The astropy-written files, by name."""
    files = {
        "plain.fits": [target_hdu(), array_hdu("VLTI", 4), wavelength_hdu("SPEC", 5),
                       data_hdu("OI_VIS", "SPEC", 5, 6, "VLTI", seed=1),
                       data_hdu("OI_VIS2", "SPEC", 5, 6, "VLTI", seed=2),
                       data_hdu("OI_T3", "SPEC", 5, 4, "VLTI", seed=3)],
        # Revision 2 tables, extra and lower-case columns, wide strings, a
        # 32-bit TARGET_ID, double wavelengths, an image between tables.
        "revision2.fits": [target_hdu(rev=2, wide=True, extra=True, tid_format="J"),
                           array_hdu("CHARA", 6, rev=2, wide=True),
                           image_hdu(),
                           wavelength_hdu("MIRC_H", 8, rev=2, double=True),
                           data_hdu("OI_VIS2", "MIRC_H", 8, 15, "CHARA", rev=2, extra=True, seed=4),
                           data_hdu("OI_T3", "MIRC_H", 8, 20, "CHARA", rev=2, lower=True, seed=5)],
        # Tables in an unusual order, several instruments, no ARRNAME in one.
        "order.fits": [data_hdu("OI_VIS2", "INS_B", 3, 5, "ARR", lower=True, seed=6),
                       array_hdu("ARR", 3, lower=True),
                       data_hdu("OI_VIS", "INS_A", 12, 4, None, seed=7),
                       wavelength_hdu("INS_B", 3),
                       target_hdu(lower=True),
                       wavelength_hdu("INS_A", 12),
                       data_hdu("OI_VIS2", "INS_A", 12, 7, "ARR", seed=8),
                       image_hdu(),
                       data_hdu("OI_T3", "INS_B", 3, 2, "ARR", seed=9)],
    }
    paths = []
    for name, hdus in files.items():
        path = os.path.join(directory, name)
        fits.HDUList([fits.PrimaryHDU()] + hdus).writeto(path, overwrite=True)
        paths.append(path)
    return paths


class Interop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.paths = generate(WORKDIR)

    def test_astropy_files_read_with_the_same_values(self):
        for path in self.paths:
            with self.subTest(os.path.basename(path)):
                ours, warnings = library_dump(path)
                self.assertEqual(ours, astropy_dump(path))

    def test_revision_two_warns_on_reading(self):
        path = os.path.join(WORKDIR, "revision2.fits")
        _, warnings = library_dump(path)
        self.assertIn("WARNING! Expecting value 1 for OI_REVN keyword in OI_TARGETS table. Got 2\n",
                      warnings)
        self.assertIn("WARNING! Expecting value 1 for OI_REVN keyword in OI_T3 table. Got 2\n",
                      warnings)

    def test_library_files_read_in_astropy_and_pass_fitsverify(self):
        for path in self.paths:
            with self.subTest(os.path.basename(path)):
                copy = path.replace(".fits", ".copy.fits")
                library_copy(path, copy)
                warnings, errors, report = fitsverify(copy)
                self.assertEqual((warnings, errors), (0, 0), report)
                ours, _ = library_dump(path)
                # Written back as revision 1, with everything else the same.
                expected = re.sub(r"rev=\d+", "rev=1", ours)
                self.assertEqual(astropy_dump(copy), expected)
                with fits.open(copy) as hdul:
                    for h in hdul[1:]:
                        self.assertEqual(h.header["OI_REVN"], 1)


def main():
    global OIDUMP, WORKDIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--oidump", required=True)
    args, rest = parser.parse_known_args()
    OIDUMP = args.oidump
    with tempfile.TemporaryDirectory(prefix="quorvel-interop-") as WORKDIR:
        unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
