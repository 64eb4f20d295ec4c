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
if hasattr(oidata, "open"):  # the Python 3 package, its model found from there
    import oidata._model
    assert oidata._model.__file__.startswith(sys.argv[1]), oidata._model.__file__
    with oidata.open(sys.argv[2]) as m:
        assert m.vis2[0]["VIS2DATA"].shape == (4, 3), m.vis2[0]["VIS2DATA"].shape
' "$work/prefix/" "$work/sample.fits"
