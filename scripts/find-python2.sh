#!/bin/sh
# Prints the path of a Python 2.7 interpreter that has its C headers, for
# building the Python 2 modules; prints nothing and fails if there is none.
# Looks at $QUORVEL_PYTHON2, then python2.7 on PATH, then pyenv's versions.
usable() {
  [ -x "$1" ] || return 1
  "$1" -c 'import sys, sysconfig, os
ok = sys.version_info[:2] == (2, 7) and os.path.isfile(
    os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)' >/dev/null 2>&1
}

for candidate in "${QUORVEL_PYTHON2:-}" "$(command -v python2.7 2>/dev/null)"; do
  if [ -n "$candidate" ] && usable "$candidate"; then
    # A pyenv shim names no interpreter of its own: resolve it.
    "$candidate" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done

root=$(pyenv root 2>/dev/null) || root="${PYENV_ROOT:-$HOME/.pyenv}"
for candidate in $(ls -d "$root"/versions/2.7.* 2>/dev/null | sort -rV); do
  if usable "$candidate/bin/python2.7"; then
    echo "$candidate/bin/python2.7"
    exit 0
  fi
done
exit 1
