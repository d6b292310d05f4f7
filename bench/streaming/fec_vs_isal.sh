#!/usr/bin/env bash
# Reed-Solomon parity throughput of every coder variant this processor runs
# against ISA-L's erasure coder on the same shapes and bytes. Each ratio is the
# median of paired runs (ours, ISA-L, ours, ISA-L ... within one process, see
# fec_bench.cc), ISA-L's time over ours: above 1 we are faster. Each variant
# is paired with ISA-L's function for the same instruction set, the variant the
# host selects here also with ec_encode_data itself. Then the time the video
# sender spends on one 1080p frame (split, parity, AES-GCM) at 20 and 100 Mbit/s.
#
#   bench/streaming/fec_vs_isal.sh [path/to/vt_bench_streaming]
#
# The program runs on one processor (VT_BENCH_CPU, default: the one this script
# starts on) so that it does not migrate between the two sides of a pair. Prints
# each variant's smallest ratio over the shapes; the last line is the smallest
# ratio of the selected variant against ec_encode_data. Runs for about 15 seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-}
if [ -z "$bench" ]; then
  bench=$(find "$here/build" -path '*/bench/vt_bench_streaming' -type f -perm -u+x -printf '%T@ %p\n' 2>/dev/null | sort -rn | head -n1 | cut -d' ' -f2-)
fi
[ -n "$bench" ] && [ -x "$bench" ] || { echo "vt_bench_streaming not found; pass its path" >&2; exit 2; }

cpu=${VT_BENCH_CPU:-$(awk '{print $39}' /proc/self/stat)}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
taskset -c "$cpu" "$bench" --benchmark_format=json --benchmark_min_time=0.3 >"$json"

python3 - "$json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
selected = doc["context"].get("fec_selected", "")
pairs, frames = {}, {}
for b in doc["benchmarks"]:
    parts = b["run_name"].split("/")
    if parts[0] == "fec":
        pairs[(parts[1], parts[2], parts[3])] = b
    elif parts[0] in ("video_frame", "video_frame_plain"):
        frames[(parts[0], parts[1])] = b

shapes = ["4x2x1400", "40x8x1040", "212x43x1040"]
variants = ["generic", "ssse3", "avx2", "avx2_gfni", "avx512", "avx512_gfni"]
print(f"{'shape':<12} {'variant':<12} {'against':<14} {'GB/s':>7} {'ISA-L GB/s':>11} {'ratio':>6} {'lowest':>7}")
smallest = {}
for shape in shapes:
    for v in variants:
        for (variant, peer, s), b in sorted(pairs.items()):
            if variant != v or s != shape:
                continue
            mark = " *" if v == selected and peer == "isal_dispatch" else ""
            print(f"{shape:<12} {v:<12} {peer:<14} {b['ours_GBps']:7.2f} {b['isal_GBps']:11.2f} "
                  f"{b['ratio']:6.2f} {b['ratio_low']:7.2f}{mark}")
            key = (v, peer == "isal_dispatch")
            smallest[key] = min(smallest.get(key, b["ratio"]), b["ratio"])
print()
print("smallest median ratio of each variant over the shapes (against ISA-L's code for its instruction set):")
for v in variants:
    if (v, False) in smallest:
        print(f"  {v:<12} {smallest[(v, False)]:.2f}")
for (name, mbps), b in sorted(frames.items()):
    label = "AES-GCM" if name == "video_frame" else "unencrypted"
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
    print(f"1080p60 frame at {mbps} Mbit/s ({label}): {b['real_time'] * scale:.1f} us")
print(f"selected variant: {selected} (marked *), against ec_encode_data")
print(f"min ratio {smallest[(selected, True)]:.2f}")
PY
