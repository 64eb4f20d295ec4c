#!/bin/sh
# Installs the Debian packages that building and testing need; quiet and
# quick when everything is there already.
set -e
packages="build-essential cmake pkg-config libcfitsio-dev libglib2.0-dev zlib1g-dev swig
  libgtest-dev googletest python3 python3-dev python3-numpy python3-astropy
  fitsverify valgrind clang libclang-rt-14-dev pybind11-dev python3-pybind11
  python3-pytest python3-matplotlib chromium python3-venv python3-pip
  libceres-dev libeigen3-dev libgsl-dev"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "setup: need root or sudo to install:$missing" >&2
  exit 1
fi
echo "setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
