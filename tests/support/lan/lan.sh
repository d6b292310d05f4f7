#!/usr/bin/env bash
# Network namespaces for the LAN-presence tests: an Avahi daemon on a private
# system bus, and a UPnP gateway (miniupnpd, or the fake gateway of
# fake_igd.py) routing for a "lan" namespace in which the host runs. Nothing
# here touches the machine's own interfaces: every link is made inside the
# namespaces, and multicast stays inside them.
#
#   lan.sh check                        exit 0 when namespaces can be made here
#   lan.sh avahi DIR [HOSTNAME]         start avahi-daemon; DIR/env gets MDNS_NS, DBUS_SYSTEM_BUS_ADDRESS
#   lan.sh igd DIR [conf line...]       start miniupnpd; DIR/env gets IGD_NS, LAN_NS, WAN_NS, LAN_ADDR
#   lan.sh fake-igd DIR CONFIG.json     as igd, with the fake gateway instead of miniupnpd
#   lan.sh bare DIR                     a "lan" namespace with no gateway (LAN_NS)
#   lan.sh stop DIR                     stop what DIR's runs started (by PID), delete their namespaces
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?command}
T=${2:-}

uniq_name() { echo "vt$1$$$RANDOM"; }
remember_ns() { echo "$1" >>"$T/netns"; }
remember_pid() { echo "$1" >>"$T/pids"; }
wait_for() {  # seconds command...
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}
new_ns() {
  local n; n=$(uniq_name "$1")
  ip netns add "$n"; remember_ns "$n"; ip -n "$n" link set lo up
  echo "$n"
}

case "$cmd" in
check)
  [ "$(id -u)" = 0 ] || { echo "not root"; exit 1; }
  for tool in ip nft miniupnpd upnpc avahi-daemon avahi-browse dbus-daemon unshare; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
  done
  n=$(uniq_name chk)
  ip netns add "$n" 2>/dev/null || { echo "cannot make network namespaces"; exit 1; }
  ip netns del "$n"
  ;;

avahi)
  mkdir -p "$T"
  MDNS_NS=$(new_ns mdns)
  cat >"$T/dbus.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=$T/bus</listen><auth>EXTERNAL</auth><policy context="default">
<allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="true"/><allow receive_sender="*"/></policy></busconfig>
CONF
  printf '[server]\nhost-name=%s\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n' "${3:-testhost}" >"$T/avahi.conf"
  mkdir -p /run/avahi-daemon
  # The daemon's pid file and socket paths are compiled in: a private tmpfs
  # over /run/avahi-daemon keeps them apart from any other daemon.
  ip netns exec "$MDNS_NS" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run/avahi-daemon || exit 1
    dbus-daemon --config-file="$0/dbus.conf" --nofork --nopidfile & echo $! >"$0/dbus.pid"
    while [ ! -S "$0/bus" ]; do sleep 0.05; done
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$0/bus" avahi-daemon -f "$0/avahi.conf" --no-drop-root --no-chroot --no-rlimits &
    echo $! >"$0/avahi.pid"; wait' "$T" >"$T/mdns.log" 2>&1 </dev/null &
  remember_pid $!
  wait_for 5 test -s "$T/dbus.pid"; remember_pid "$(cat "$T/dbus.pid")"
  wait_for 5 test -s "$T/avahi.pid"; remember_pid "$(cat "$T/avahi.pid")"
  wait_for 10 grep -q 'Server startup complete' "$T/mdns.log" || { cat "$T/mdns.log" >&2; exit 1; }
  printf 'MDNS_NS=%s\nDBUS_SYSTEM_BUS_ADDRESS=unix:path=%s/bus\nAVAHI_PID=%s\n' \
    "$MDNS_NS" "$T" "$(cat "$T/avahi.pid")" >>"$T/env"
  ;;

igd|fake-igd)
  mkdir -p "$T"
  shift 2
  IGD_NS=$(new_ns igd); LAN_NS=$(new_ns lan); WAN_NS=$(new_ns wan)
  ip link add lan0 netns "$IGD_NS" type veth peer name lan1 netns "$LAN_NS"
  ip link add wan0 netns "$IGD_NS" type veth peer name wanp netns "$WAN_NS"
  ip -n "$IGD_NS" addr add 10.232.0.1/24 dev lan0; ip -n "$LAN_NS" addr add 10.232.0.2/24 dev lan1
  ip -n "$IGD_NS" addr add 100.63.77.1/24 dev wan0; ip -n "$WAN_NS" addr add 100.63.77.2/24 dev wanp
  ip -n "$IGD_NS" link set lan0 up; ip -n "$IGD_NS" link set wan0 up
  ip -n "$LAN_NS" link set lan1 up; ip -n "$WAN_NS" link set wanp up
  ip -n "$LAN_NS" route add default via 10.232.0.1   # SSDP multicast needs a route
  ip -n "$IGD_NS" route add 224.0.0.0/4 dev lan0
  # Unique local IPv6 addresses on the LAN link, for the gateway's IPv6 side.
  ip -n "$IGD_NS" addr add fd55::1/64 dev lan0 nodad; ip -n "$LAN_NS" addr add fd55::2/64 dev lan1 nodad
  printf 'IGD_NS=%s\nLAN_NS=%s\nWAN_NS=%s\nLAN_ADDR=10.232.0.2\n' "$IGD_NS" "$LAN_NS" "$WAN_NS" >>"$T/env"
  if [ "$cmd" = fake-igd ]; then
    ip netns exec "$IGD_NS" python3 "$HERE/fake_igd.py" "${1:?config}" 10.232.0.1 "$T/fake_igd.port" \
      >"$T/fake_igd.log" 2>&1 </dev/null &
    remember_pid $!
    wait_for 10 test -s "$T/fake_igd.port" || { cat "$T/fake_igd.log" >&2; exit 1; }
    exit 0
  fi
  ip netns exec "$IGD_NS" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$IGD_NS" nft -f - <<'NFT'
table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; ct state established,related accept; jump miniupnpd; iif lan0 accept; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain miniupnpd { }; chain prerouting_miniupnpd { }; chain postrouting_miniupnpd { }
}
NFT
  {
    printf '%s\n' ext_ifname=wan0 listening_ip=lan0 http_port=0 enable_natpmp=no enable_upnp=yes \
      system_uptime=yes uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
    # miniupnpd only ever sets a flag: secure_mode=yes unless the caller says otherwise.
    case " $* " in *" secure_mode="*) ;; *) echo secure_mode=yes ;; esac
    [ $# -eq 0 ] || printf '%s\n' "$@"
    printf '%s\n' 'allow 1024-65535 10.232.0.0/24 1024-65535' 'deny 0-65535 0.0.0.0/0 0-65535'
  } >"$T/miniupnpd.conf"
  ip netns exec "$IGD_NS" miniupnpd -f "$T/miniupnpd.conf" -d -P "$T/miniupnpd.pid" >"$T/miniupnpd.log" 2>&1 </dev/null &
  remember_pid $!
  wait_for 15 sh -c "ip netns exec $LAN_NS upnpc -s 2>&1 | grep -q ExternalIPAddress" || { cat "$T/miniupnpd.log" >&2; exit 1; }
  ;;

bare)
  mkdir -p "$T"
  LAN_NS=$(new_ns lan)
  printf 'LAN_NS=%s\n' "$LAN_NS" >>"$T/env"
  ;;

stop)
  if [ -f "$T/pids" ]; then
    for p in $(tac "$T/pids"); do kill "$p" 2>/dev/null || true; done
    for p in $(tac "$T/pids"); do
      for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
      kill -9 "$p" 2>/dev/null || true
    done
    rm -f "$T/pids"
  fi
  if [ -f "$T/netns" ]; then
    for n in $(cat "$T/netns"); do ip netns del "$n" 2>/dev/null || true; done
    rm -f "$T/netns"
  fi
  ;;
*)
  echo "unknown command $cmd" >&2; exit 2
  ;;
esac
