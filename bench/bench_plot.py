"""How long quorvel-plot takes, and how much memory, on a file of many
records (100,000 of 6 channels by default): writes the file with astropy,
then times each plot as a process (start, read, drawing, writing) and takes
its peak resident memory from the kernel.

    bench_plot.py --plot build/tools/quorvel-plot [--records N] [--channels C]
        [--kinds vis2,t3phi,uv,all,mjd:t3phi] [--format png|svg|pdf] [--reps R]

A kind "X:Y" is --x X --y Y.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits


def make_file(path, nrec, nwave):
    """OI_VIS2 and OI_T3 tables of nrec records each, over a 4-telescope
    array of 6 baselines and 4 triangles."""
    rng = np.random.default_rng(1)
    prim = fits.PrimaryHDU()
    target = fits.BinTableHDU.from_columns([
        fits.Column("TARGET_ID", "I", array=[1]), fits.Column("TARGET", "16A", array=["BENCH"]),
        fits.Column("RAEP0", "D", array=[10.0]), fits.Column("DECEP0", "D", array=[-20.0]),
        fits.Column("EQUINOX", "E", array=[2000.0]),
        fits.Column("RA_ERR", "D", array=[0.0]), fits.Column("DEC_ERR", "D", array=[0.0]),
        fits.Column("SYSVEL", "D", array=[0.0]), fits.Column("VELTYP", "8A", array=["LSR"]),
        fits.Column("VELDEF", "8A", array=["OPTICAL"]),
        fits.Column("PMRA", "D", array=[0.0]), fits.Column("PMDEC", "D", array=[0.0]),
        fits.Column("PMRA_ERR", "D", array=[0.0]), fits.Column("PMDEC_ERR", "D", array=[0.0]),
        fits.Column("PARALLAX", "E", array=[0.0]), fits.Column("PARA_ERR", "E", array=[0.0]),
        fits.Column("SPECTYP", "16A", array=["G2V"])], name="OI_TARGET")
    target.header["OI_REVN"] = 1
    array = fits.BinTableHDU.from_columns([
        fits.Column("TEL_NAME", "16A", array=["T%d" % i for i in range(1, 5)]),
        fits.Column("STA_NAME", "16A", array=["S%d" % i for i in range(1, 5)]),
        fits.Column("STA_INDEX", "I", array=[1, 2, 3, 4]),
        fits.Column("DIAMETER", "E", array=[1.8] * 4),
        fits.Column("STAXYZ", "3D", array=np.zeros((4, 3)))], name="OI_ARRAY")
    array.header.update(OI_REVN=1, ARRNAME="BENCH", FRAME="GEOCENTRIC",
                        ARRAYX=0.0, ARRAYY=0.0, ARRAYZ=0.0)
    wave = fits.BinTableHDU.from_columns([
        fits.Column("EFF_WAVE", "E", array=np.linspace(1.5e-6, 1.8e-6, nwave)),
        fits.Column("EFF_BAND", "E", array=np.full(nwave, 5e-8))], name="OI_WAVELENGTH")
    wave.header.update(OI_REVN=1, INSNAME="BENCH")
    pairs = [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
    sta = np.array([pairs[i % 6] for i in range(nrec)], np.int16)
    u = rng.uniform(-100, 100, nrec)
    v = rng.uniform(-100, 100, nrec)
    common = [fits.Column("TARGET_ID", "I", array=np.ones(nrec, np.int16)),
              fits.Column("TIME", "D", array=np.zeros(nrec)),
              fits.Column("MJD", "D", array=58000 + np.arange(nrec) / 1e4),
              fits.Column("INT_TIME", "D", array=np.ones(nrec))]
    fmt = "%dD" % nwave
    vis2 = fits.BinTableHDU.from_columns(common + [
        fits.Column("VIS2DATA", fmt, array=rng.uniform(0, 1, (nrec, nwave))),
        fits.Column("VIS2ERR", fmt, array=np.full((nrec, nwave), 0.02)),
        fits.Column("UCOORD", "D", array=u), fits.Column("VCOORD", "D", array=v),
        fits.Column("STA_INDEX", "2I", array=sta),
        fits.Column("FLAG", "%dL" % nwave, array=rng.uniform(0, 1, (nrec, nwave)) < 0.05)],
        name="OI_VIS2")
    vis2.header.update(OI_REVN=1, DATE_OBS="2017-09-04", ARRNAME="BENCH", INSNAME="BENCH")
    vis2.header.rename_keyword("DATE_OBS", "DATE-OBS")
    tri = np.array([[1, 2, 3]] * nrec, np.int16)
    t3 = fits.BinTableHDU.from_columns(common + [
        fits.Column("T3AMP", fmt, array=rng.uniform(0, 1, (nrec, nwave))),
        fits.Column("T3AMPERR", fmt, array=np.full((nrec, nwave), 0.02)),
        fits.Column("T3PHI", fmt, array=rng.normal(0, 5, (nrec, nwave))),
        fits.Column("T3PHIERR", fmt, array=np.full((nrec, nwave), 1.0)),
        fits.Column("U1COORD", "D", array=u), fits.Column("V1COORD", "D", array=v),
        fits.Column("U2COORD", "D", array=v), fits.Column("V2COORD", "D", array=-u),
        fits.Column("STA_INDEX", "3I", array=tri),
        fits.Column("FLAG", "%dL" % nwave, array=np.zeros((nrec, nwave), bool))],
        name="OI_T3")
    t3.header.update(OI_REVN=1, ARRNAME="BENCH", INSNAME="BENCH")
    t3.header["DATE-OBS"] = "2017-09-04"
    fits.HDUList([prim, target, array, wave, vis2, t3]).writeto(path)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--plot", default="quorvel-plot")
    p.add_argument("--records", type=int, default=100000)
    p.add_argument("--channels", type=int, default=6)
    p.add_argument("--kinds", default="vis2,t3phi,uv,all")
    p.add_argument("--format", default="png")
    p.add_argument("--reps", type=int, default=1, help="runs of each; the median is shown")
    p.add_argument("--keep", metavar="PATH", help="write the file there and keep it "
                   "(an existing one is used as it is)")
    args = p.parse_args()
    d = tempfile.mkdtemp(prefix="bench-plot-")
    try:
        path = args.keep or os.path.join(d, "big.fits")
        if not os.path.exists(path):
            make_file(path, args.records, args.channels)
        print("| plot | records | channels | points per quantity | seconds | peak MB |")
        print("|---|---|---|---|---|---|")
        for kind in args.kinds.split(","):
            out = os.path.join(d, "plot.%s" % args.format)
            what = ["--x", kind.split(":")[0], "--y", kind.split(":")[1]] if ":" in kind \
                else ["--kind", kind]
            runs = []
            for _ in range(args.reps):
                t0 = time.perf_counter()
                child = subprocess.Popen([args.plot, "--overwrite"] + what + [path, "-o", out],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                err = child.stderr.read()
                _, status, usage = os.wait4(child.pid, 0)
                dt = time.perf_counter() - t0
                child.returncode = os.waitstatus_to_exitcode(status)
                if child.returncode != 0:
                    sys.exit("quorvel-plot failed: " + err.decode("utf-8", "replace"))
                runs.append((dt, usage.ru_maxrss / 1024.0))  # kilobytes on Linux
            runs.sort()
            dt, rss = runs[len(runs) // 2]
            print("| %s | %d | %d | %d | %.1f | %.0f |" % (
                kind, args.records, args.channels, args.records * args.channels, dt,
                max(r[1] for r in runs)))
    finally:
        shutil.rmtree(d, True)


if __name__ == "__main__":
    main()
