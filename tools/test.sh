#!/usr/bin/env bash
# The test command of CI. Installs what the build and the tests need (when
# missing: tools/install-deps.sh --tests), then:
#  1. builds tressel with g++, AddressSanitizer and UndefinedBehaviorSanitizer
#     and runs every test, the fuzz targets for their bounded time included;
#  2. builds the tests labelled "threaded" (and what they run) again with
#     clang++ and ThreadSanitizer and runs them there (see
#     docs/ARCHITECTURE.md). Only those: a second full build would double
#     the time CI needs on a small machine.
# A real peer a test needs (proxy programs, sox, PulseAudio, ...) that is
# missing fails that test here instead of skipping it.
# Both builds keep line tables only (-g1): a sanitizer report still names
# file and line, and the build fits a two-core machine's time. The
# benchmarks are left to the normal build: CI never runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh --tests

export TRESSEL_REQUIRE_PEERS=1
jobs=$(nproc)
status=0
lines_only=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

build=${TRESSEL_TEST_BUILD_DIR:-build-asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}" \
    -DTRESSEL_SANITIZE=ON -DTRESSEL_BENCH=OFF
cmake --build "$build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1

tsan=${TRESSEL_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${lines_only[@]}" -DTRESSEL_TSAN=ON -DTRESSEL_FUZZ=OFF
cmake --build "$tsan" --target threaded_tests
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    ctest --test-dir "$tsan" -L threaded --no-tests=error --output-on-failure -j "$jobs" || status=1

exit "$status"
