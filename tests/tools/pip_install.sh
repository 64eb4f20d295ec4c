#!/bin/sh
# `pip install .` into a fresh virtual environment (numpy from the system),
# then the package, the tools and the README's example run from elsewhere.
# Usage: pip_install.sh SOURCE_DIR PYTHON SAMPLE
set -eu
src=$1 python=$2 sample=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-pip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$python" -m venv --system-site-packages "$work/venv" || fail "no venv for $python (python3-venv)"
QUORVEL_JOBS=${QUORVEL_JOBS:-2} "$work/venv/bin/pip" install --no-index --quiet "$src" \
  >"$work/pip.log" 2>&1 || { tail -30 "$work/pip.log" >&2; fail "pip install"; }

cd "$work"
unset PYTHONPATH LD_LIBRARY_PATH
"$work/venv/bin/python" - "$work/venv" "$sample" <<'PY' || fail "import from the venv"
import sys
import oidata, quorvel
for m in (oidata, quorvel):
    assert m.__file__.startswith(sys.argv[1]), m.__file__
assert callable(oidata.plot.plot)          # an attribute, no import needed
with oidata.open(sys.argv[2]) as f:
    assert f.vis2, f
assert oidata.counts(oidata.read(sys.argv[2]))[3] > 0
PY
"$work/venv/bin/python" "$src/examples/make_file.py" "$work/made.fits" || fail "README example"
"$work/venv/bin/quorvel-check" "$work/made.fits" >/dev/null || fail "quorvel-check of the example"
"$work/venv/bin/quorvel-summary" "$sample" >/dev/null 2>&1 || fail "installed quorvel-summary"
"$work/venv/bin/quorvel-plot" --help >/dev/null || fail "installed quorvel-plot"
echo "pip install: ok"
