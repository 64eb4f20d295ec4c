#!/bin/bash
# Runs every C++ test binary of a build (default: build) and the fuzz replay
# under valgrind memcheck, in parallel. Fails on any memory error and on any
# byte definitely or indirectly lost. Death tests (suites named *DeathTest)
# are left out: their forked children end by design without cleaning up.
set -e
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
JOBS=${JOBS:-$(nproc)}
FILTER=${VALGRIND_GTEST_FILTER:--*DeathTest.*}
LOGS=$BUILD/valgrind
rm -rf "$LOGS" && mkdir -p "$LOGS"
# GLib's slice allocator would hide blocks from memcheck.
G_SLICE=always-malloc G_DEBUG=gc-friendly QUORVEL_SOURCE_DIR=$ROOT
export G_SLICE G_DEBUG QUORVEL_SOURCE_DIR

memcheck() { # name, command...
  name=$1; shift
  if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
       --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
       --child-silent-after-fork=yes --num-callers=30 --log-file="$LOGS/$name.log" \
       "$@" >"$LOGS/$name.out" 2>&1; then
    echo "valgrind: $name clean"
  else
    echo "valgrind: $name FAILED (exit $?)"; cat "$LOGS/$name.log"; tail -20 "$LOGS/$name.out"
    return 1
  fi
}

tests=$(find "$BUILD/tests" -maxdepth 1 -type f -name 'test_*' -perm -u+x | sort)
[ -n "$tests" ] || { echo "valgrind: no test binaries in $BUILD/tests"; exit 1; }
status=0
cd "$BUILD/tests"
for t in $tests; do
  memcheck "$(basename "$t")" "$t" --gtest_filter="$FILTER" &
  # Keep at most JOBS runs going.
  while [ "$(jobs -r | wc -l)" -ge "$JOBS" ]; do sleep 0.1; done
done
# Every fuzz target's replay, on the inputs ctest gives it.
for r in fuzz_replay fuzz_model_replay fuzz_export_replay fuzz_bin_replay; do
  if [ -x "$BUILD/fuzz/$r" ]; then
    memcheck "$r" "$BUILD/fuzz/$r" "$ROOT/fuzz/regressions" "$ROOT/fuzz/corpus" &
  fi
done
if [ -x "$BUILD/fuzz/fuzz_model_text_replay" ]; then
  memcheck fuzz_model_text_replay "$BUILD/fuzz/fuzz_model_text_replay" "$ROOT/fuzz/corpus-model-text" &
fi
for pid in $(jobs -p); do wait "$pid" || status=1; done
runs=$(ls "$LOGS"/*.log | wc -l)
failed=$(grep -L 'ERROR SUMMARY: 0 errors' "$LOGS"/*.log | wc -l)
echo "valgrind: $((runs - failed)) passed, $failed failed"
[ $status -eq 0 ] && [ "$failed" -eq 0 ]
