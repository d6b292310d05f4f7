#!/usr/bin/env bash
# CPU time per second of 48 kHz audio encoded by vt_bench_audio against the
# ffmpeg CLI's libopus encoder in the same run, on the same samples, at the same
# bit rate, constant bit rate, low-delay application and 5 ms frames (the
# high-quality surround rows as one stream per channel, mapping family 255).
# ffmpeg's cost of reading the samples (a run that only copies them) is taken
# off its time, so the ratio compares the encoding.
#
#   bench/audio/encode_vs_ffmpeg.sh [path/to/vt_bench_audio]
#
# Runs for about 30 seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-}
if [ -z "$bench" ]; then
  bench=$(find "$here/build" -path '*/bench/vt_bench_audio' -type f -perm -u+x -printf '%T@ %p\n' 2>/dev/null |
    sort -rn | head -n1 | cut -d' ' -f2-)
fi
[ -n "$bench" ] && [ -x "$bench" ] || { echo "vt_bench_audio not found; pass its path" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 2; }
ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libopus ' || { echo "ffmpeg has no libopus encoder" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --benchmark_filter='^encode/[0-9]+/5$' --benchmark_min_time=1 --benchmark_format=json >"$work/ours.json"

/usr/bin/python3 - "$work" <<'PY'
import json, math, os, resource, struct, subprocess, sys

work = sys.argv[1]
seconds = 10
rows = [  # name, channels, bit rate, mapping family (None: ffmpeg's default)
    ("stereo", 2, 96000, None), ("stereo_hq", 2, 512000, None),
    ("5.1", 6, 256000, None), ("5.1_hq", 6, 1536000, 255),
    ("7.1", 8, 450000, None), ("7.1_hq", 8, 2048000, 255),
]

def signal(path, channels):
    # The benchmark's samples: a sine of 440 (c + 1) Hz at 0.25 plus LCG noise at 0.05.
    state, out = 1, bytearray()
    for i in range(48000 * seconds):
        for c in range(channels):
            state = (state * 1103515245 + 12345) & 0x7fffffff
            noise = state / 0x80000000 * 2 - 1
            tone = math.sin(2 * math.pi * 440 * (c + 1) * i / 48000)
            out += struct.pack("<f", 0.25 * tone + 0.05 * noise)
    with open(path, "wb") as f:
        f.write(out)

def cpu(args, repeat=3):
    best = None
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(args, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        best = used if best is None else min(best, used)
    return best

ours = {b["label"]: b["cpu_time"] for b in json.load(open(os.path.join(work, "ours.json")))["benchmarks"]}
print(f"{'layout':10} {'ours ms/s':>10} {'ffmpeg ms/s':>12} {'ratio':>7}")
for name, channels, bitrate, family in rows:
    raw = os.path.join(work, f"{channels}.f32")
    if not os.path.exists(raw):
        signal(raw, channels)
    base = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
            "-f", "f32le", "-ar", "48000", "-ac", str(channels), "-i", raw]
    copy = cpu(base + ["-c:a", "pcm_f32le", "-f", "null", "-"])
    opus = base + ["-c:a", "libopus", "-b:a", str(bitrate), "-vbr", "off", "-application", "lowdelay",
                   "-frame_duration", "5"]
    if family is not None:
        opus += ["-mapping_family", str(family)]
    encode = cpu(opus + ["-f", "null", "-"])
    theirs = max(encode - copy, 1e-9) / seconds * 1000
    print(f"{name:10} {ours[name]:10.2f} {theirs:12.2f} {ours[name] / theirs:7.2f}")
PY
