#!/usr/bin/python3
"""Opens the benchmark's OIFITS files with oidata and with astropy, every column
of every table materialised as a numpy array, and prints the times and their
ratio (medians, both measured in one run), with the memory that an open file
takes beside its data."""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_astropy  # noqa: E402  (its astropy read, shapes and fresh processes)


def oidata_read(path):
    import oidata
    start = time.perf_counter()
    columns = []
    with oidata.open(path) as f:
        for t in f.tables:
            for name in t.columns:
                columns.append(t[name])
    elapsed = time.perf_counter() - start
    if not columns:
        sys.exit("compare_python: %s holds no OIFITS tables" % path)
    return elapsed


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def oidata_memory(path):
    """The resident memory that opening the file adds, and the bytes of its
    columns as the model holds them."""
    import oidata
    before = rss()
    f = oidata.open(path)
    grown = rss() - before
    data = sum(t.raw(name).nbytes for t in f.tables for name in t.columns)
    data += sum(len(h.data) for h in f.hdus if h.data is not None)
    return grown, data


def main():
    if len(sys.argv) == 6 and sys.argv[1] in ("--once", "--once-astropy") and sys.argv[4] == "--warm":
        path, warmup, warm = sys.argv[2], sys.argv[3], int(sys.argv[5])
        read = oidata_read if sys.argv[1] == "--once" else compare_astropy.astropy_read
        read(warmup)
        first = read(path)
        again = [read(path) for _ in range(warm)]
        print("%.6f %.6f" % (first, statistics.median(again)))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--memory":
        print("%d %d" % oidata_memory(sys.argv[2]))
        return
    parser = argparse.ArgumentParser(description=__doc__)
    compare_astropy.add_arguments(parser)
    parser.add_argument("--python-dir", required=True,
                        help="where the oidata package is (build/python/python3)")
    args = parser.parse_args()
    os.environ["PYTHONPATH"] = os.path.abspath(args.python_dir)
    me = [sys.executable, os.path.abspath(__file__)]
    reps, warm = max(1, args.reps), max(1, args.warm)

    def measure(label, path, warmup):
        ours = compare_astropy.fresh_and_warm(me + ["--once", path, warmup], reps, warm)
        theirs = compare_astropy.fresh_and_warm(me + ["--once-astropy", path, warmup],
                                                reps, warm)
        out = subprocess.run(me + ["--memory", path], check=True, stdout=subprocess.PIPE,
                             universal_newlines=True).stdout.split()
        grown, data = int(out[0]), int(out[1])
        return label, os.path.getsize(path) / 1e6, ours, theirs, grown, data

    rows = [measure(label, path, warmup)
            for label, path, warmup in compare_astropy.each_file(args, "quorvel-python-")]

    # The few-channel shape (1m: 6 channels) must be 3x faster, the others 1.5x.
    def target(label):
        return 3.0 if label == "1m" else 1.5

    print("oidata against astropy %s: medians of %d fresh processes, each opening once and "
          "then %d more times with the heap kept (warm)" % (
              __import__("astropy").__version__, args.reps, args.warm))
    for label, mb, ours, theirs, grown, data in rows:
        for when, k in (("first", 0), ("warm", 1)):
            ratio = theirs[k] / ours[k]
            print("  %-10s file %8.1f MB  %-5s oidata %8.4f s  astropy %8.4f s  "
                  "astropy / oidata %5.2f (>= %.1f: %s)"
                  % (label, mb, when, ours[k], theirs[k], ratio, target(label),
                     "smoke shape" if label == "tiny" else
                     "met" if ratio >= target(label) else "MISSED"))
        print("  %-10s memory of the open file %.1f MB, its data %.1f MB: %.2f (<= 1.1: %s)"
              % (label, grown / 1e6, data / 1e6, grown / data,
                 "smoke shape" if label == "tiny" else "met" if grown <= 1.1 * data
                 else "MISSED"))
    if args.markdown:
        print("\n| file | MB | first: oidata s | first: astropy s | first: astropy / oidata "
              "| warm: oidata s | warm: astropy s | warm: astropy / oidata | target "
              "| open file MB | data MB | memory ratio (<= 1.1) |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for label, mb, ours, theirs, grown, data in rows:
            print("| %s | %.1f | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f | >= %.1f | %.1f | %.1f "
                  "| %.2f |" % (label, mb, ours[0], theirs[0], theirs[0] / ours[0], ours[1],
                              theirs[1], theirs[1] / ours[1], target(label), grown / 1e6,
                              data / 1e6, grown / data))


if __name__ == "__main__":
    main()
