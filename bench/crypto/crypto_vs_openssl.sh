#!/usr/bin/env bash
# Per-packet AES-128-GCM seal of vt_bench_crypto against `openssl speed -evp
# aes-128-gcm` on the same machine in the same run, at 64, 1024 and 1400 bytes.
# openssl speed streams one context without a new IV or tag per buffer, so it
# is the ceiling: a ratio near 1 means the per-packet work costs little.
#
#   bench/crypto/crypto_vs_openssl.sh [path/to/vt_bench_crypto]
#
# Runs for about 10 seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-}
if [ -z "$bench" ]; then
  bench=$(find "$here/build" -path '*/bench/vt_bench_crypto' -type f -perm -u+x -printf '%T@ %p\n' 2>/dev/null | sort -rn | head -n1 | cut -d' ' -f2-)
fi
[ -n "$bench" ] && [ -x "$bench" ] || { echo "vt_bench_crypto not found; pass its path" >&2; exit 2; }
command -v openssl >/dev/null || { echo "openssl not found" >&2; exit 2; }

json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_filter='^(gcm_seal|cbc_encrypt)/' --benchmark_min_time=0.5 \
  --benchmark_format=json >"$json"

printf '%-6s %16s %16s %8s %16s %18s\n' bytes 'gcm_seal MB/s' 'openssl MB/s' ratio 'cbc MB/s' 'allocs/call (g,c)'
for size in 64 1024 1400; do
  # openssl prints thousands of bytes per second, e.g. "AES-128-GCM  695715.67k".
  openssl_kbs=$(openssl speed -seconds 1 -bytes "$size" -evp aes-128-gcm 2>/dev/null |
    awk 'toupper($1) == "AES-128-GCM" { sub(/k$/, "", $2); print $2 }')
  python3 - "$json" "$size" "$openssl_kbs" <<'PY'
import json, sys
path, size, openssl_kbs = sys.argv[1], sys.argv[2], float(sys.argv[3])
runs = {b["name"]: b for b in json.load(open(path))["benchmarks"]}
gcm, cbc = runs[f"gcm_seal/{size}"], runs[f"cbc_encrypt/{size}"]
ours = gcm["bytes_per_second"] / 1e6
theirs = openssl_kbs * 1000 / 1e6
print(f"{size:<6} {ours:16.1f} {theirs:16.1f} {ours / theirs:8.2f} {cbc['bytes_per_second'] / 1e6:16.1f}"
      f" {gcm['allocs_per_call']:>9g},{cbc['allocs_per_call']:g}")
PY
done
