#!/bin/sh
# Installs the build tree to a fresh prefix and builds a small C program
# against it twice: through pkg-config and through find_package(quorvel).
# Each build then reads the sample file; so do the installed tools.
# Usage: install_consumer.sh BUILD_DIR SOURCE_DIR
# QUORVEL_CONSUMER_FLAGS: extra compiler and linker flags for the consumer
# (a sanitized library needs a sanitized consumer).
set -eu
flags=${QUORVEL_CONSUMER_FLAGS:-}
build=$1
src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
sample=$src/examples/sample.fits
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# Where a user looks for them.
for f in bin/quorvel-filter bin/quorvel-summary \
         share/man/man1/quorvel-filter.1 share/man/man1/quorvel-summary.1 \
         include/quorvel/exchange.h include/quorvel/free_fits.h \
         include/quorvel/read_fits.h include/quorvel/write_fits.h \
         include/quorvel/oifile.h include/quorvel/quorvel.h; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
libdir=$(dirname "$(find "$prefix" -name 'libquorvel.so' | head -n 1)")
[ -n "$libdir" ] && [ -d "$libdir" ] || fail "libquorvel.so not installed"
[ -f "$libdir/pkgconfig/quorvel.pc" ] || fail "quorvel.pc not in $libdir/pkgconfig"
[ -f "$libdir/cmake/quorvel/quorvelConfig.cmake" ] || fail "no CMake package config"
[ ! -e "$prefix/include/quorvel/tables.hh" ] || fail "internal header installed"

# The consumer: reads a file, prints its summary, filters it to one
# instrument and reports what is left.
mkdir "$work/consumer"
cat >"$work/consumer/consumer.c" <<'C'
#include <stdio.h>
#include <string.h>
#include "oifile.h"
#include "quorvel.h"

int main(int argc, char **argv) {
  oi_fits data, sel;
  oi_filter_spec filter;
  STATUS status = 0;
  if (argc != 2 || read_oi_fits(argv[1], &data, &status)) return 1;
  print_oi_fits_summary(&data);
  init_oi_filter(&filter);
  strcpy(filter.insname, "SYNTH_K25");
  apply_oi_filter(&data, &filter, &sel);
  printf("kept %d wavelength table(s), %d OI_VIS2 table(s)\n", sel.numWavelength,
         sel.numVis2);
  free_oi_fits(&sel);
  free_oi_fits(&data);
  return 0;
}
C
cat >"$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.18)
project(consumer C)
find_package(quorvel 0.1 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE quorvel::quorvel)
set_target_properties(consumer PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
target_compile_options(consumer PRIVATE -Wall -pedantic -Werror)
CM

# The consumer prints the revision-1 summary, which quorvel-summary prints first.
revision1() { sed '/^OIFITS revision /,$d'; }
expected=$("$build/tools/quorvel-summary" "$sample" | revision1)
check_run() { # name program
  out=$("$2" "$sample") || fail "$1: consumer failed"
  summary=$(printf '%s\n' "$out" | sed '$d')
  [ "$summary" = "$expected" ] || fail "$1: summary differs from quorvel-summary's"
  [ "$(printf '%s\n' "$out" | tail -n 1)" = "kept 1 wavelength table(s), 1 OI_VIS2 table(s)" ] ||
    fail "$1: unexpected filter result: $(printf '%s\n' "$out" | tail -n 1)"
}

# pkg-config: only the installed .pc file knows where the library is.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion quorvel)" = "$(sed -n 's/^project(quorvel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "pkg-config version differs from the project's"
# shellcheck disable=SC2046
# shellcheck disable=SC2086
cc $flags -std=c99 -Wall -pedantic -Werror -o "$work/consumer/by-pkg-config" \
  "$work/consumer/consumer.c" $(pkg-config --cflags --libs quorvel) -Wl,-rpath,"$libdir" ||
  fail "pkg-config build"
check_run pkg-config "$work/consumer/by-pkg-config"

# find_package: the prefix alone is enough.
unset PKG_CONFIG_PATH
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$libdir" -DCMAKE_C_FLAGS="$flags" >/dev/null || fail "find_package configure"
cmake --build "$work/consumer/build" >/dev/null || fail "find_package build"
check_run find_package "$work/consumer/build/consumer"

# The installed tools carry the library's code inside them: they run from the
# prefix (or wherever it is moved) whatever libquorvel the system has.
for t in quorvel-summary quorvel-filter; do
  loaded=$(ldd "$prefix/bin/$t" | awk '/libquorvel/ { print $3 }')
  [ -z "$loaded" ] || fail "$t loads a shared libquorvel ('$loaded')"
done
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/quorvel-summary" "$sample" | revision1)" = "$expected" ] ||
  fail "installed quorvel-summary"
env -u LD_LIBRARY_PATH "$prefix/bin/quorvel-filter" --insname=SYNTH_H6 "$sample" \
  "$work/out.fits" >/dev/null || fail "installed quorvel-filter"
"$prefix/bin/quorvel-summary" "$work/out.fits" | grep -q "1 OI_WAVELENGTH tables" ||
  fail "installed quorvel-filter wrote the wrong file"
# The prefix moved: the Python tools find their package from where they are
# (not with a sanitized build, whose extension the interpreter cannot load
# without the sanitizers' run-time preloaded).
if [ -f "$prefix/bin/quorvel-plot" ] && [ -z "$flags" ]; then
  mv "$prefix" "$work/moved"
  env -u PYTHONPATH "$work/moved/bin/quorvel-plot" --help >/dev/null ||
    fail "quorvel-plot does not find its package once the prefix is moved"
fi
echo "install and consumer builds: OK"
