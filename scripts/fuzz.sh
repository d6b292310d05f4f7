#!/usr/bin/env bash
# fuzz.sh [TOTAL_SECONDS]: builds the fuzz preset and runs every libFuzzer target
# for its share of a total time budget (default 300 s, or VT_FUZZ_SECONDS; each
# target gets at least VT_FUZZ_FLOOR, default 10 s), first over its seed corpus,
# then mutating it. A crash, leak, hang (25 s on one input), running out of
# memory or any sanitizer report fails the run. The input that caused it is left
# in build/fuzz/crashes/: put it into the target's corpus directory (printed
# below), where the target's replay test in the other builds keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-${VT_FUZZ_SECONDS:-300}}
floor=${VT_FUZZ_FLOOR:-10}
start=$SECONDS
bash scripts/build.sh fuzz
echo "== fuzz: build took $((SECONDS - start)) s"

mapfile -t entries < <(grep -v '^$' build/fuzz/fuzzers.txt)
count=${#entries[@]}
[ "$count" -gt 0 ] || { echo "fuzz: no targets in build/fuzz/fuzzers.txt"; exit 1; }
each=$((total / count))
[ "$each" -ge "$floor" ] || each=$floor
echo "== fuzz: $count targets, ${each}s each"

crashes=build/fuzz/crashes logs=build/fuzz/logs
mkdir -p "$crashes" "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reports='ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|^SUMMARY: '
status=0
for entry in "${entries[@]}"; do
  IFS='|' read -r name exe corpus dict <<<"$entry"
  # New inputs go to a scratch directory; the seeds in the tree stay as they are.
  mkdir -p "$work/$name/new" "$work/$name/tmp"
  args=(-max_total_time="$each" -timeout=25 -rss_limit_mb=2560 -close_fd_mask=1 -print_final_stats=1
        -artifact_prefix="$crashes/$name-")
  [ -z "$dict" ] || args+=(-dict="$dict")
  log=$logs/$name.log
  rc=0
  TMPDIR=$work/$name/tmp ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$exe" "${args[@]}" "$work/$name/new" "$corpus" >"$log" 2>&1 </dev/null || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  found=$(find "$work/$name/new" -type f | wc -l)
  if [ "$rc" != 0 ] || grep -Eq "$reports" "$log"; then
    echo "fuzz $name: FAILED (exit $rc) after ${runs:-?} runs; log $log"
    grep -E "$reports|Test unit written|^==[0-9]+==" "$log" | head -n 20 || true
    echo "   keep the input as a test case: cp $crashes/$name-* $corpus/"
    status=1
  else
    echo "fuzz $name: ${runs:-?} runs, $found new inputs, no findings"
  fi
done
exit $status
