#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds the normal, the
# AddressSanitizer and the ThreadSanitizer configurations and runs ctest in
# each, builds the clang thread-safety analysis (compile only), and runs the
# fuzz targets for a bounded time (scripts/fuzz.sh; VT_FUZZ_SECONDS, default
# 300 for all targets together). Each stage says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
export REQUIRE_SERVICES=1
jobs=$(nproc)

stage() {  # stage NAME COMMAND...: runs the command and reports its time
  local name=$1 start=$SECONDS; shift
  echo "== $name"
  "$@"
  echo "== $name took $((SECONDS - start)) s"
}

run_ctest() {  # run_ctest PRESET [ctest args...]
  local preset=$1; shift
  ctest --test-dir "build/$preset" --output-on-failure -j"$jobs" --timeout 300 "$@"
}

stage "packages" bash scripts/install-deps.sh

# The QEMU guest in which the virtual input devices meet a real kernel; its
# tests fail under REQUIRE_SERVICES=1 when it could not be built.
stage "input guest" bash -c 'bash scripts/make-input-guest.sh build/input-guest ||
  echo "== the input guest could not be built: its device tests will fail" >&2'

stage "build default" bash scripts/build.sh default
stage "ctest default" run_ctest default

stage "build asan" bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
  stage "ctest asan" run_ctest asan

stage "build tsan" bash scripts/build.sh tsan
# The ThreadSanitizer build has only the threaded folders' tests; the others
# show up as *_NOT_BUILT, and whole-host tests need the normal build.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
  stage "ctest tsan" run_ctest tsan -E '_NOT_BUILT$' -LE e2e

# Compile only: -Werror=thread-safety turns a lock the analysis cannot see held
# into a build failure.
stage "build tsa" bash scripts/build.sh tsa

stage "fuzz" bash scripts/fuzz.sh
