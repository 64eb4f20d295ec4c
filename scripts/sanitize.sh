#!/bin/sh
# Builds the library and the whole test suite with AddressSanitizer and
# UBSan in their own build directory, and runs every test there. Any invalid
# access, undefined behaviour or leak fails the run.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-asan}
JOBS=${JOBS:-$(nproc)}
# The default compiler, as in every other build; the fuzz build adds clang's
# checks (calls through function pointers of other types, among them).
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS UBSAN_OPTIONS
cd "$BUILD"
ctest --output-on-failure -j "$JOBS"
