#!/usr/bin/env bash
# The guest proxy's video relay against a plain user-space UDP forwarder (a
# recv/sendto loop) in the same run, on loopback: a fake guest on 127.0.0.2
# sends 1392-byte datagrams to a fake client on 127.0.0.1 through either. The
# table gives packets per second (at most 64 in flight), the guest-to-client
# latency and what each middle adds over a direct send (p50/p99, one datagram
# at a time), and the share lost at bursts of 100, 300 and 1000 datagrams per
# frame at 60 and 120 frames per second. The last line is the relay's packet
# rate over the forwarder's.
#
#   bench/vm/relay_vs_forwarder.sh [path/to/vt_bench_vm]
#
# Runs for about twenty seconds; needs 127.0.0.2 on loopback (Linux routes all of 127/8 there).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-}
if [ -z "$bench" ]; then
  bench=$(find "$here/build" -path '*/bench/vt_bench_vm' -type f -perm -u+x -printf '%T@ %p\n' 2>/dev/null | sort -rn | head -n1 | cut -d' ' -f2-)
fi
[ -n "$bench" ] && [ -x "$bench" ] || { echo "vt_bench_vm not found; pass its path" >&2; exit 2; }

json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_format=json >"$json"

python3 - "$json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
runs = {b["run_name"].split("/iterations")[0]: b for b in doc["benchmarks"]}

rate = runs["BM_packet_rate"]
print(f"{'':<28} {'relay':>10} {'forwarder':>10}")
print(f"{'packets per second':<28} {rate['relay_pps']:>10.0f} {rate['forwarder_pps']:>10.0f}")
lat = runs["BM_latency"]
for q in ("p50", "p99"):
    print(f"{'latency ' + q + ' (us)':<28} {lat['relay_' + q + '_us']:>10.1f} {lat['forwarder_' + q + '_us']:>10.1f}"
          f"   (direct {lat['direct_' + q + '_us']:.1f})")
    print(f"{'added latency ' + q + ' (us)':<28} {lat['relay_added_' + q + '_us']:>10.1f} {lat['forwarder_added_' + q + '_us']:>10.1f}")
for fps in (60, 120):
    for burst in (100, 300, 1000):
        run = runs[f"BM_burst_loss/burst:{burst}/fps:{fps}"]
        label = f"loss, {burst} per frame at {fps} fps"
        print(f"{label:<28} {run['relay_loss_pct']:>9.2f}% {run['forwarder_loss_pct']:>9.2f}%")
print(f"ratio {rate['relay_pps'] / rate['forwarder_pps']:.2f}")
PY
