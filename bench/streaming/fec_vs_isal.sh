#!/usr/bin/env bash
# Reed-Solomon parity throughput of every coder variant this processor runs
# against ISA-L's ec_encode_data on the same shapes and bytes, measured in the
# same run (medians of three repetitions), then the time the video sender
# spends on one 1080p frame (split, parity, AES-GCM) at 20 and 100 Mbit/s.
# The last line is the smallest ratio of the variant the host selects here.
#
#   bench/streaming/fec_vs_isal.sh [path/to/vt_bench_streaming]
#
# Runs for about half a minute.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-}
if [ -z "$bench" ]; then
  bench=$(find "$here/build" -path '*/bench/vt_bench_streaming' -type f -perm -u+x -printf '%T@ %p\n' 2>/dev/null | sort -rn | head -n1 | cut -d' ' -f2-)
fi
[ -n "$bench" ] && [ -x "$bench" ] || { echo "vt_bench_streaming not found; pass its path" >&2; exit 2; }

json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_min_time=0.3 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json"

python3 - "$json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
selected = doc["context"].get("fec_selected", "")
runs = {}
for b in doc["benchmarks"]:
    if b.get("aggregate_name") == "median":
        runs[b["run_name"]] = b

shapes = ["4x2x1400", "40x8x1040", "212x43x1040"]
variants = ["generic", "ssse3", "avx2", "avx2_gfni", "avx512", "avx512_gfni"]
print(f"{'shape':<12} {'variant':<12} {'GB/s':>8} {'ISA-L GB/s':>11} {'ratio':>7}")
ratios = []
for shape in shapes:
    isal = runs[f"isal/{shape}"]["bytes_per_second"] / 1e9
    for v in variants:
        run = runs.get(f"fec/{v}/{shape}")
        if run is None:
            continue
        ours = run["bytes_per_second"] / 1e9
        mark = " *" if v == selected else ""
        print(f"{shape:<12} {v:<12} {ours:8.2f} {isal:11.2f} {ours / isal:7.2f}{mark}")
        if v == selected:
            ratios.append(ours / isal)
for name, label in (("video_frame", "AES-GCM"), ("video_frame_plain", "unencrypted")):
    for mbps in (20, 100):
        run = runs[f"{name}/{mbps}"]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[run["time_unit"]]
        print(f"1080p60 frame at {mbps} Mbit/s ({label}): {run['real_time'] * scale:.1f} us")
print(f"selected variant: {selected} (marked *)")
print(f"min ratio {min(ratios):.2f}")
PY
