#!/usr/bin/env bash
# Measures the built host: start-up until the main loop runs, and SIGTERM until
# the process has exited. Prints both in milliseconds; not part of ctest.
#   tests/e2e/measure_startup.sh [build-dir] [runs]
set -euo pipefail
BUILD=${1:-build}; RUNS=${2:-5}
HOST=$(realpath "$BUILD/src/vantorel")
T=$(mktemp -d); PID=
cleanup() { [ -n "$PID" ] && kill -9 "$PID" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
export HOME=$T/home XDG_CONFIG_HOME=$T/home/.config TMPDIR=$T
unset QUELLARIS_SUPERVISOR_FD DISPLAY WAYLAND_DISPLAY
mkdir -p "$XDG_CONFIG_HOME/vantorel"; echo '{"apps":[]}' >"$XDG_CONFIG_HOME/vantorel/apps.json"

# A base port whose whole service range (-5 .. +21) is free on loopback.
BASE=$(/usr/bin/python3 - <<'PY'
import random, socket
for _ in range(200):
    base = random.randint(20000, 60000)
    try:
        socks = []
        for p in range(base - 5, base + 22):
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", p)); socks.append(s)
        print(base); break
    except OSError:
        pass
    finally:
        for s in socks: s.close()
PY
)
now_ms() { date +%s%3N; }
for i in $(seq "$RUNS"); do
  LOG=$T/run$i.log
  t0=$(now_ms)
  "$HOST" "port=$BASE" system_tray=disabled vm_enabled=disabled >"$LOG" 2>&1 & PID=$!
  until grep -q "Starting main loop" "$LOG"; do
    kill -0 "$PID" 2>/dev/null || { echo "host ended before it was ready:"; cat "$LOG"; exit 1; }
    [ $(( $(now_ms) - t0 )) -lt 30000 ] || { echo "not ready after 30 s"; exit 1; }
    sleep 0.005
  done
  t1=$(now_ms)
  kill -TERM "$PID"; wait "$PID" || true; PID=
  t2=$(now_ms)
  echo "run $i: start-up to ready $((t1 - t0)) ms, SIGTERM to exit $((t2 - t1)) ms"
done
