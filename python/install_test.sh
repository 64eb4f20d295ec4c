#!/bin/sh
# Installs the build tree to a fresh prefix and filters a file with the
# installed modules, found through the package directory alone.
# Usage: install_test.sh BUILD_DIR PYTHON PACKAGE_DIR SAMPLE_WRITER
# (PACKAGE_DIR relative to the prefix).
set -eu
build=$1 python=$2 pkgdir=$3 writer=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-pyinstall.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
"$writer" "$work/sample.fits"
cd "$work"
unset LD_LIBRARY_PATH
PYTHONPATH="$work/prefix/$pkgdir" "$python" -c '
import sys
import oidata, quorvel, _oidata, _quorvel
for m in (oidata, quorvel, _oidata, _quorvel):
    assert m.__file__.startswith(sys.argv[1]), m.__file__
f = quorvel.Filter()
f.insname = b"INS_B"
out = f.apply(oidata.read(sys.argv[2]))
assert oidata.counts(out) == (1, 1, 0, 1, 0), oidata.counts(out)
oidata.release(out)
' "$work/prefix/" "$work/sample.fits"
