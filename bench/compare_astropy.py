#!/usr/bin/python3
"""Reads the benchmark's OIFITS files into numpy arrays with astropy, every
column of every table materialised as a Python user would, and prints the
time beside that of read_oi_fits on the same file (medians, one run)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits

DEFAULT_SHAPES = "1m,100k,20k,wide,tables"


def astropy_read(path):
    start = time.perf_counter()
    columns = []
    with fits.open(path) as hdul:
        for hdu in hdul:
            if isinstance(hdu, fits.BinTableHDU):
                for name in hdu.columns.names:
                    columns.append(np.array(hdu.data[name]))
    elapsed = time.perf_counter() - start
    if not columns:
        sys.exit("compare_astropy: %s holds no binary tables" % path)
    return elapsed


# The heap kept, as quorvel-bench keeps its own for the warm reads: no read
# after the first pays the kernel's page faults, on either side.
KEEP_HEAP = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=2147483647"


def child(args):
    env = dict(os.environ, GLIBC_TUNABLES=KEEP_HEAP)
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE, env=env,
                         universal_newlines=True).stdout.split()
    return [float(x) for x in out if x[0].isdigit()]


def fresh_and_warm(args, reps, warm):
    """Runs args in `reps` fresh processes, each timing its first read and then
    `warm` more; returns the median first read and the median warm read."""
    first, again = [], []
    for _ in range(reps):
        times = child(args + ["--warm", str(warm)])
        if len(times) != 2:
            sys.exit("compare_astropy: unexpected output from %s" % " ".join(args))
        first.append(times[0])
        again.append(times[1])
    return statistics.median(first), statistics.median(again)


def compare(bench, label, path, warmup, reps, warm, model_bench=None):
    # Imports and astropy's one-time set-up (done on a tiny file) are not timed.
    theirs = fresh_and_warm([sys.executable, os.path.abspath(__file__), "--once", path, warmup],
                            reps, warm)
    ours = fresh_and_warm([bench, "--read", path], reps, warm)
    plain = fresh_and_warm([bench, "--time-read", "plain", path], reps, warm)
    raw = fresh_and_warm([bench, "--time-read", "raw", path], reps, warm)
    model = (fresh_and_warm([model_bench, "--time-read", "model", path], reps, warm)
             if model_bench else None)
    return (label, os.path.getsize(path) / 1e6, theirs, ours, plain, raw, model)


def model_target(label):
    """astropy / the complete model's read at least this: 3 on the million
    records of few channels, 1.5 on every other shape."""
    return 3.0 if label == "1m" else 1.5


def add_arguments(parser):
    """The options that this comparison and compare_python.py share."""
    parser.add_argument("--bench", required=True, help="the quorvel-bench program")
    parser.add_argument("--shape", default=DEFAULT_SHAPES,
                        help="comma-separated shapes of quorvel-bench (default %(default)s)")
    parser.add_argument("--file", action="append", default=[],
                        help="an existing OIFITS file to compare on instead of shapes")
    parser.add_argument("--reps", type=int, default=3, help="fresh processes per program")
    parser.add_argument("--warm", type=int, default=3,
                        help="reads after the first in each process (default %(default)s)")
    parser.add_argument("--dir", help="where to write the files (default: /dev/shm or TMPDIR)")
    parser.add_argument("--markdown", action="store_true", help="also print a markdown table")


def each_file(args, prefix):
    """(label, path, warm-up file) for each --file, or else for each shape,
    written for its turn in a temporary directory and removed after it."""
    root = args.dir or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    workdir = tempfile.mkdtemp(prefix=prefix, dir=root)
    try:
        warmup = os.path.join(workdir, "warmup.fits")
        subprocess.run([args.bench, "--write", warmup, "--shape", "tiny"], check=True)
        if args.file:
            for path in args.file:
                yield os.path.basename(path), path, warmup
        else:
            for shape in args.shape.split(","):
                path = os.path.join(workdir, shape + ".fits")
                subprocess.run([args.bench, "--write", path, "--shape", shape], check=True)
                yield shape, path, warmup
                os.remove(path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--once" and sys.argv[4] == "--warm":
        path, warmup, warm = sys.argv[2], sys.argv[3], int(sys.argv[5])
        astropy_read(warmup)
        first = astropy_read(path)
        again = [astropy_read(path) for _ in range(warm)]
        print("%.6f %.6f" % (first, statistics.median(again)))
        return
    parser = argparse.ArgumentParser(description=__doc__)
    add_arguments(parser)
    parser.add_argument("--model-bench",
                        help="the quorvel-bench-model program: also compare the complete model's read")
    args = parser.parse_args()
    reps, warm = max(1, args.reps), max(1, args.warm)
    rows = [compare(args.bench, label, path, warmup, reps, warm, args.model_bench)
            for label, path, warmup in each_file(args, "quorvel-astropy-")]

    print("astropy %s, numpy %s; medians of %d fresh processes, each reading once and then %d "
          "more times with the heap kept (warm)" % (
              __import__("astropy").__version__, np.__version__, reps, warm))
    for label, mb, theirs, ours, plain, raw, model in rows:
        ratio = theirs[1] / ours[1]
        print("  %-8s file %8.1f MB   warm: astropy %8.4f s   read_oi_fits %8.4f s   "
              "astropy / read_oi_fits %5.2f (>= 2: %s)"
              % (label, mb, theirs[1], ours[1], ratio,
                 "smoke shape" if label == "tiny" else "met" if ratio >= 2 else "MISSED"))
        print("  %-8s %16s       CFITSIO column blocks %8.4f s (astropy / them %5.2f)   "
              "CFITSIO raw rows %8.4f s (astropy / them %5.2f)"
              % ("", "", plain[1], theirs[1] / plain[1], raw[1], theirs[1] / raw[1]))
        print("  %-8s %16s first read: astropy %8.4f s   read_oi_fits %8.4f s   "
              "astropy / read_oi_fits %5.2f   CFITSIO column blocks %8.4f s (astropy / them %5.2f)"
              % ("", "", theirs[0], ours[0], theirs[0] / ours[0], plain[0], theirs[0] / plain[0]))
        if model:
            want = model_target(label)
            for i, when in ((1, "warm"), (0, "first read")):
                r = theirs[i] / model[i]
                print("  %-8s %16s %s: complete model %8.4f s   astropy / model %5.2f (>= %.1f: %s)"
                      % ("", "", when, model[i], r, want,
                         "smoke shape" if label == "tiny" else "met" if r >= want else "MISSED"))
    if args.markdown:
        print("\n| shape | file MB | warm: astropy s | warm: read_oi_fits s | warm: astropy / "
              "read_oi_fits (>= 2) | warm: CFITSIO column blocks s | warm: astropy / column blocks "
              "| warm: CFITSIO raw rows s | warm: astropy / raw rows | first read: astropy s "
              "| first read: read_oi_fits s | first read: astropy / read_oi_fits |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for label, mb, theirs, ours, plain, raw, model in rows:
            print("| %s | %.1f | %.4f | %.4f | %.2f | %.4f | %.2f | %.4f | %.2f | %.4f | %.4f | %.2f |"
                  % (label, mb, theirs[1], ours[1], theirs[1] / ours[1], plain[1],
                     theirs[1] / plain[1], raw[1], theirs[1] / raw[1], theirs[0], ours[0],
                     theirs[0] / ours[0]))
        if any(r[6] for r in rows):
            print("\n| shape | file MB | warm: astropy s | warm: complete model s | warm: astropy / "
                  "model | first read: astropy s | first read: complete model s | first read: "
                  "astropy / model | target |")
            print("|---|---|---|---|---|---|---|---|---|")
            for label, mb, theirs, ours, plain, raw, model in rows:
                if model:
                    print("| %s | %.1f | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f | >= %.1f |"
                          % (label, mb, theirs[1], model[1], theirs[1] / model[1], theirs[0],
                             model[0], theirs[0] / model[0], model_target(label)))

if __name__ == "__main__":
    main()
