#!/bin/bash
# run.sh VANTOREL ASSETS_DIR DATA_DIR [REFCLIENT [SCREEN]]
# Starts the host with a temporary home, its pages taken from ASSETS_DIR (seen
# by the host alone at its data directory DATA_DIR, through a private mount
# namespace), then drives the web interface in headless Chromium through
# Debian's chromedriver and python3-selenium (pages.py).
# SCREEN "none" (the default): the host has no display to capture, and every
# page is checked. "xvfb": the host runs on an Xvfb desktop of its own, and
# only the first run and the home page are checked. "mic": the host records a
# PulseAudio daemon of the test's own, which plays a tone into its default
# sink, and the Troubleshooting page's microphone test must show its level.
# "isos": the host keeps its ISO files on a small tmpfs of its own mount
# namespace, and the Virtual machines page's ISO library is checked: an
# upload in the browser's own FormData, a chunked upload that the full disk
# stops and that goes on once the tmpfs has grown, and a delete.
# "vms": the VM list on libvirt's test driver. "vms-libvirtd": the VM list on
# a private libvirtd of the test's own (QEMU under TCG, in a mount and network
# namespace of its own), where a VM made on the page is deleted with its disk.
set -euo pipefail
VT=$1 ASSETS=$2 DATA_DIR=$3 REFCLIENT=${4:-} SCREEN=${5:-none}
HERE=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "skipped: $*" >&2
  [ "${REQUIRE_SERVICES:-0}" = 1 ] && exit 1
  exit 77
}
[ -x /usr/bin/chromium ] || skip "chromium is not installed"
[ -x /usr/bin/chromedriver ] || skip "chromedriver is not installed (chromium-driver)"
/usr/bin/python3 -c 'import selenium' 2>/dev/null || skip "python3-selenium is not installed"
command -v unshare >/dev/null || skip "unshare is missing"
unshare -m true 2>/dev/null || skip "no mount namespaces here (needs root)"
if [ "$SCREEN" = xvfb ]; then command -v Xvfb >/dev/null || skip "Xvfb is not installed"; fi
if [ "$SCREEN" = mic ]; then
  for tool in pulseaudio pactl paplay; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
fi
if [ "$SCREEN" = isos ]; then command -v nsenter >/dev/null || skip "nsenter is missing"; fi
if [ "$SCREEN" = vms-libvirtd ]; then
  for tool in libvirtd virtlogd virsh ip; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
fi

T=$(mktemp -d); chmod 755 "$T"
PIDS= LV_NS=
export HOME=$T/home XDG_CONFIG_HOME=$T/home/.config; mkdir -p "$XDG_CONFIG_HOME"
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || { echo "timed out waiting for: $*" >&2; return 1; }; sleep 0.05
  done
}
stop_pid() {
  local p st i keep=; for p in $PIDS; do [ "$p" = "$1" ] || keep="$keep $p"; done; PIDS=$keep
  kill "$1" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    st=; read -r st 2>/dev/null <"/proc/$1/stat" || true; st=${st##*) }; st=${st%% *}
    { [ -z "$st" ] || [ "$st" = Z ]; } && break; sleep 0.05
  done
  { [ -z "$st" ] || [ "$st" = Z ]; } || kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local rc=$? p; [ "$BASHPID" = "$$" ] || return 0
  for p in $PIDS; do stop_pid "$p"; done
  [ -z "$LV_NS" ] || ip netns del "$LV_NS" 2>/dev/null || true
  [ "$rc" = 0 ] || tail -n 60 "$T"/*.log >&2 2>/dev/null || true
  # The host's own account of start-up (its display and encoder probe), which
  # the request lines at debug level push out of the tail above.
  [ "$rc" = 0 ] || { echo "==> host log without debug lines <=="; grep -v ': Debug: ' "$T/host.log" | head -n 120; } >&2 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT; trap 'exit 130' INT TERM

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A base port whose four core ports (base-5, base, base+1, base+21) are free,
# below the ephemeral range. Base ports come in blocks of 32, each claimed by
# an exclusive lock on its file that this script holds until it ends: the
# files the C++ test kit and the Python tests lock, so that test programs
# running at the same time never pick the same ports.
PORT_LOCKS=/tmp/vantorel-test-ports
mkdir -p "$PORT_LOCKS"; chmod 1777 "$PORT_LOCKS" 2>/dev/null || true
BASE=
for ((i = 0; i < 400; i++)); do
  block=$((10016 / 32 + RANDOM % (32736 / 32 - 10016 / 32)))
  b=$((block * 32 + 5))
  port_free $((b - 5)) && port_free "$b" && port_free $((b + 1)) && port_free $((b + 21)) || continue
  exec {lock_fd}>>"$PORT_LOCKS/block-$block"
  if flock -n "$lock_fd"; then BASE=$b; break; fi
  exec {lock_fd}>&-
done
[ -n "$BASE" ] || { echo "no free base port" >&2; exit 1; }
WEB=$((BASE + 1))

CONF=$XDG_CONFIG_HOME/vantorel; mkdir -p "$CONF"
cat >"$CONF/vantorel.conf" <<CONF
port = $BASE
min_log_level = debug
system_tray = disabled
vm_enabled = disabled
CONF
echo '{"env":{},"apps":[]}' >"$CONF/apps.json"
# The ISO directory: a tmpfs of 24 MiB that only the host's namespace sees.
ISO_TMPFS_DIR=
if [ "$SCREEN" = isos ]; then
  ISO_TMPFS_DIR=$T/isos
  mkdir -p "$T/images" "$ISO_TMPFS_DIR"
  printf 'vm_image_dir = %s\nvm_iso_dir = %s\n' "$T/images" "$ISO_TMPFS_DIR" >>"$CONF/vantorel.conf"
  export ISO_DIR=$ISO_TMPFS_DIR CHECKS=isos
fi
export ISO_TMPFS_DIR
# A private libvirtd for qemu:///system: its fixed paths bound to copies in
# $T/lv inside a mount namespace, in a network namespace of its own with an
# isolated "default" network (no DHCP, no firewall). Sets LV_URI.
start_libvirtd() {
  local L=$T/lv; mkdir -p "$L/run" "$L/lib" "$L/cache" "$L/log" "$L/etc"; cp -a /etc/libvirt/. "$L/etc/"
  rm -rf "$L/etc/qemu/networks/default.xml" "$L/etc/qemu/networks/autostart"
  # QEMU as root: otherwise each definition probes QEMU again (seconds).
  printf '\nuser = "root"\ngroup = "root"\n' >>"$L/etc/qemu.conf"
  LV_NS=vt-lv-$$-$RANDOM; ip netns add "$LV_NS"; ip -n "$LV_NS" link set lo up
  ip netns exec "$LV_NS" unshare -m --propagation private sh -c '
    for d in run:/run/libvirt lib:/var/lib/libvirt cache:/var/cache/libvirt log:/var/log/libvirt etc:/etc/libvirt; do
      mkdir -p "${d#*:}" && mount --bind "$0/${d%%:*}" "${d#*:}" || exit 1; done
    virtlogd --pid-file="$0/virtlogd.pid" & libvirtd --pid-file="$0/libvirtd.pid" & wait' "$L" >"$T/libvirtd.log" 2>&1 &
  PIDS="$! $PIDS"; LV_URI="qemu+unix:///system?socket=$L/run/libvirt-sock"
  wait_for 10 test -s "$L/libvirtd.pid" -a -s "$L/virtlogd.pid"
  PIDS="$(cat "$L/libvirtd.pid") $(cat "$L/virtlogd.pid") $PIDS"
  wait_for 30 virsh -c "$LV_URI" version
  echo "<network><name>default</name><bridge name='virbr0'/></network>" >"$L/net.xml"
  for step in "net-define $L/net.xml" "net-start default" "net-autostart default"; do
    # shellcheck disable=SC2086
    virsh -c "$LV_URI" $step >>"$T/libvirtd.log" 2>&1
  done
}
# The VM list on libvirt's test driver or on the private libvirtd, disk
# images made by the real qemu-img.
if [ "$SCREEN" = vms ] || [ "$SCREEN" = vms-libvirtd ]; then
  command -v qemu-img >/dev/null || skip "qemu-img is not installed"
  mkdir -p "$T/images/isos" "$T/vmroot/usr/bin" "$T/vmroot/var/lib/vantorel"
  sed -i 's/^vm_enabled = disabled$/vm_enabled = enabled/' "$CONF/vantorel.conf"
  printf 'vm_image_dir = %s\nvm_iso_dir = %s\n' "$T/images" "$T/images/isos" >>"$CONF/vantorel.conf"
  LV_URI=test:///default
  [ "$SCREEN" = vms ] || start_libvirtd
  export VANTOREL_VM_LIBVIRT_URI=$LV_URI VANTOREL_VM_TEST_ROOT=$T/vmroot VANTOREL_VM_DOMAIN_TYPE=qemu
  export IMAGE_DIR=$T/images CHECKS=$SCREEN LV_URI
fi
# "vmhost": the VM side on libvirt's test driver, its fixed paths under a root
# of the test's own; the page's readiness report, diagnostics and snapshots.
if [ "$SCREEN" = vmhost ]; then
  mkdir -p "$T/vmroot" "$T/images"
  sed -i 's/^vm_enabled = disabled$/vm_enabled = enabled/' "$CONF/vantorel.conf"
  printf 'vm_image_dir = %s\n' "$T/images" >>"$CONF/vantorel.conf"
  export VANTOREL_VM_LIBVIRT_URI=test:///default VANTOREL_VM_TEST_ROOT=$T/vmroot CHECKS=vmhost
fi

# The desktop the host captures, when it has one: its own Xvfb, reached by the
# display number the server picked itself. No -noreset: the host must cope with
# a server that resets whenever its last client leaves, as Xvfb does by default.
HOST_DISPLAY=
if [ "$SCREEN" = xvfb ]; then
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$T/xvfb.display" >"$T/xvfb.log" 2>&1 &
  PIDS="$! $PIDS"
  wait_for 60 test -s "$T/xvfb.display"
  HOST_DISPLAY=:$(tr -d '[:space:]' <"$T/xvfb.display")
  export HOME_SAYS="Ready to stream." CHECKS=home
else
  export HOME_SAYS="Cannot stream: no display can be captured"
fi

# The sound server the host records: none (a socket that nothing serves), or
# in "mic" mode a PulseAudio daemon of this test with a tone playing into its
# default sink, whose monitor is then the default source.
export PULSE_SERVER="unix:$T/no-sound-server"
if [ "$SCREEN" = mic ]; then
  mkdir -p -m 700 "$T/pa" "$T/pa-home"
  XDG_RUNTIME_DIR="$T/pa" HOME="$T/pa-home" pulseaudio --daemonize=no --exit-idle-time=-1 -n \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=vsink rate=48000 channels=2" --log-target="file:$T/pa.log" &
  PIDS="$! $PIDS"
  export PULSE_SERVER="unix:$T/pa/pulse/native"
  wait_for 10 pactl info
  # Two minutes of a 440 Hz sine at half of full scale.
  /usr/bin/python3 -c '
import array, math, sys
a = array.array("f", (0.5 * math.sin(2 * math.pi * 440 * i / 48000) for i in range(48000 * 120)))
sys.stdout.buffer.write(a.tobytes())' >"$T/tone.raw"
  paplay --raw --format=float32le --rate=48000 --channels=1 --device=vsink "$T/tone.raw" &
  PIDS="$! $PIDS"
  export HOME_SAYS="Cannot stream: no display can be captured" CHECKS=mic
fi

# One paired client whose name is markup: the clients page must show it as text.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$T/client.key" -out "$T/client.crt" -days 2 \
  -subj "/CN=browser-test-client" >"$T/openssl.log" 2>&1
EVIL_NAME='<img src=x onerror=alert(1)>'
/usr/bin/python3 - "$CONF/vantorel_state.json" "$T/client.crt" "$EVIL_NAME" <<'PY'
import json, sys, uuid
path, cert, name = sys.argv[1:4]
state = {"root": {"uniqueid": str(uuid.uuid4()).upper(), "named_devices": [
    {"name": name, "cert": open(cert).read(), "uuid": str(uuid.uuid4()).upper(), "uniqueid": "0123456789ABCDEF"}]}}
json.dump(state, open(path, "w"), indent=2)
PY

# The host sees the source tree's assets at its data directory; nothing outside
# this namespace changes. An overlay makes the mount point when it is missing.
mkdir -p "$T/up" "$T/work"
unshare -m --propagation private /bin/sh -c '
  set -e
  data=$1; assets=$2; t=$3; shift 3
  parent=$(dirname "$data")
  if [ ! -d "$data" ]; then
    mount -t overlay overlay -o "lowerdir=$parent,upperdir=$t/up,workdir=$t/work" "$parent"
    mkdir -p "$data"
  fi
  mount --bind "$assets" "$data"
  if [ -n "$ISO_TMPFS_DIR" ]; then mount -t tmpfs -o size=24m,mode=0755 tmpfs "$ISO_TMPFS_DIR"; fi
  display=$1; shift
  set -- env -u QUELLARIS_SUPERVISOR_FD -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    ${display:+DISPLAY=$display} "$@"
  exec "$@"
' sh "$DATA_DIR" "$ASSETS" "$T" "$HOST_DISPLAY" "$VT" >"$T/host.log" 2>&1 &
PIDS="$! $PIDS"
HOST_PID=$!
wait_for 120 grep -q "Starting main loop" "$T/host.log"

export BASE_URL="https://127.0.0.1:$WEB" SHOTS="$T/shots" EVIL_NAME GAMESTREAM_PORT=$BASE HOST_PID
[ "$SCREEN" = none ] && [ -n "$REFCLIENT" ] && [ -f "$REFCLIENT" ] && export REFCLIENT
mkdir -p "$SHOTS"
export T
env -u DBUS_SESSION_BUS_ADDRESS /usr/bin/python3 "$HERE/pages.py" >"$T/browser.log" 2>&1 || {
  cat "$T/browser.log" >&2; exit 1
}
cat "$T/browser.log"
PAGES="welcome index pin clients users troubleshooting password config apps vms"
[ "$SCREEN" = xvfb ] && PAGES="welcome index"
[ "$SCREEN" = mic ] && PAGES="welcome microphone"
[ "$SCREEN" = isos ] && PAGES="welcome vms-isos"
[ "$SCREEN" = vms ] && PAGES="welcome vms-list"
[ "$SCREEN" = vmhost ] && PAGES="welcome vms-host"
[ "$SCREEN" = vms-libvirtd ] && PAGES="welcome vms-libvirtd-list"
for page in $PAGES; do
  test -s "$SHOTS/$page.png" || { echo "no screenshot of $page" >&2; exit 1; }
done
kill -0 "$HOST_PID" || { echo "the host ended during the test" >&2; exit 1; }
# VT_BROWSER_SHOTS=DIR keeps the screenshots for a person to look at.
[ -z "${VT_BROWSER_SHOTS:-}" ] || {
  mkdir -p "$VT_BROWSER_SHOTS" && cp "$SHOTS"/*.png "$VT_BROWSER_SHOTS"/ && echo "screenshots kept in $VT_BROWSER_SHOTS"
}
echo "browser test passed"
