#!/usr/bin/env bash
# fuzz.sh [SECONDS_EACH]: builds the fuzz preset and runs every libFuzzer target
# over its seed corpus first, then for a bounded time; any crash, leak or
# sanitizer report fails the run. A crash input is left in build/fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
each=${1:-20}
bash scripts/build.sh fuzz
out=build/fuzz/crashes; mkdir -p "$out"
status=0
while IFS='|' read -r name corpus dict; do
  [ -n "$name" ] || continue
  work=$(mktemp -d); cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  args=(-max_total_time="$each" -artifact_prefix="$out/$name-" -print_final_stats=0)
  [ -n "$dict" ] && args+=(-dict="$dict")
  echo "== fuzz $name (${each}s)"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "build/fuzz/$(find build/fuzz -name "$name" -type f -perm -u+x -printf '%P\n' | head -n1)" \
       "${args[@]}" "$work" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -n 40 "build/fuzz/$name.log"; status=1
  fi
  rm -rf "$work"
done <build/fuzz/fuzzers.txt
exit $status
