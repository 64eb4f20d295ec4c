#!/bin/sh
# Builds the libFuzzer targets with clang, ASan and UBSan in its own build
# directory and fuzzes for FUZZ_SECONDS (default 300), starting from the seeds
# in fuzz/corpus and the kept crashes in fuzz/regressions. A crash, a leak, an
# oversized allocation, a hang or a broken invariant stops it with a non-zero
# exit and the input saved under $BUILD/crashes/: fix the fault, then keep the
# input in fuzz/regressions/ (ctest replays it in every build).
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-300}
# CI fixes the seed and caps the runs: its run is then the same sequence of
# inputs every time (or a prefix of it on a slower machine), one that was seen
# to pass, rather than a new search that can fail on a defect nobody has seen.
FUZZ_SEED=${FUZZ_SEED:-0}
FUZZ_RUNS=${FUZZ_RUNS:--1}
JOBS=${JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_read fuzz_model fuzz_export fuzz_bin fuzz_model_text
mkdir -p "$BUILD/crashes"
# Five targets, read_oi_fits (fuzz_read), the complete model (fuzz_model),
# the export over it (fuzz_export), its binning (fuzz_bin) and the sky
# model's text (fuzz_model_text), share the time and the runs.
SECONDS_EACH=$(( (FUZZ_SECONDS + 4) / 5 ))
RUNS_EACH=$FUZZ_RUNS
[ "$FUZZ_RUNS" -gt 0 ] && RUNS_EACH=$(( (FUZZ_RUNS + 4) / 5 ))
for target in fuzz_read fuzz_model fuzz_export fuzz_bin fuzz_model_text; do
  mkdir -p "$BUILD/corpus-$target"
  # FITS inputs stay below 64 KiB (the largest seed is 62 KiB), so no single
  # allocation of a correct reader comes near 256 MiB; a model's text is a
  # line a person types, its seeds and dictionary of their own.
  if [ "$target" = fuzz_model_text ]; then
    seeds="fuzz/corpus-model-text" dict=fuzz/model-text.dict max_len=4096
  else
    seeds="fuzz/corpus fuzz/regressions" dict=fuzz/fits.dict max_len=65536
  fi
  # libFuzzer's running commentary goes to a log; its end is shown either way.
  log=$BUILD/$target.log
  echo "fuzz: $target, $SECONDS_EACH s from $seeds (log: $log)"
  # $seeds is a list of directories without blanks: split on purpose.
  # shellcheck disable=SC2086
  if "$BUILD/fuzz/$target" -max_total_time="$SECONDS_EACH" -seed="$FUZZ_SEED" -runs="$RUNS_EACH" -max_len=$max_len -timeout=20 \
       -rss_limit_mb=2048 -malloc_limit_mb=256 -dict=$dict \
       -artifact_prefix="$BUILD/crashes/" -print_final_stats=1 \
       "$BUILD/corpus-$target" $seeds >"$log" 2>&1; then
    grep -E '^(#[0-9]+ +DONE|Done|stat::)' "$log" || tail -5 "$log"
    echo "fuzz: $target: no crash, leak or hang"
  else
    # The report: from the sanitizer's or libFuzzer's first line of it on.
    sed -n '/ERROR: \|runtime error\|==ERROR\|deadly signal\|Test unit written/,$p' "$log" | head -150
    echo "fuzz: $target FAILED; the input is in $BUILD/crashes/"
    exit 1
  fi
done
