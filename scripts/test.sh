#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds the normal, the
# AddressSanitizer and the ThreadSanitizer configurations, and runs ctest in
# each, then the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export REQUIRE_SERVICES=1
jobs=$(nproc)

run_ctest() {  # run_ctest PRESET [ctest args...]
  local preset=$1; shift
  echo "== ctest ($preset)"
  ctest --test-dir "build/$preset" --output-on-failure -j"$jobs" --timeout 300 "$@"
}

# The QEMU guest in which the virtual input devices meet a real kernel; its
# tests fail under REQUIRE_SERVICES=1 when it could not be built.
bash scripts/make-input-guest.sh build/input-guest ||
  echo "== the input guest could not be built: its device tests will fail" >&2

bash scripts/build.sh default
run_ctest default

bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest asan

bash scripts/build.sh tsan
# The ThreadSanitizer build has only the threaded folders' tests; the others
# show up as *_NOT_BUILT, and whole-host tests need the normal build.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
  run_ctest tsan -E '_NOT_BUILT$' -LE e2e

# Every libFuzzer target over its seeds, then for a bounded time each.
bash scripts/fuzz.sh "${VT_FUZZ_SECONDS:-60}"
