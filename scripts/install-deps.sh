#!/usr/bin/env bash
# Installs every Debian package that building vantorel and running its tests need.
# Safe to rerun: apt-get skips what is already installed.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
  exec sudo -E "$0" "$@"
fi

# Installing a package must never start a daemon: miniupnpd's and avahi's init scripts
# would otherwise come up on the machine's real interface.
rc=0; [ -x /usr/sbin/policy-rc.d ] && { /usr/sbin/policy-rc.d x start || rc=$?; }
[ "$rc" = 101 ] || { printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; }
export DEBIAN_FRONTEND=noninteractive

BUILD=(
  build-essential cmake ninja-build pkg-config ccache g++ clang libclang-rt-14-dev
  libboost-log-dev libboost-filesystem-dev libboost-locale-dev libboost-program-options-dev
  libboost-thread-dev libboost-system-dev libboost-dev
  libssl-dev libfmt-dev nlohmann-json3-dev
  libavcodec-dev libavutil-dev libswscale-dev libopus-dev libpulse-dev
  libenet-dev  # the ENet library as the tests' and benchmark's peer; the host speaks ENet itself
  libcurl4-openssl-dev libsqlite3-dev libcrypt-dev libevdev-dev libre2-dev libdrm-dev
  libcap-dev  # KMS capture raises CAP_SYS_ADMIN only around its reads
  libva-dev  # the VA-API encode devices: libva and libva-drm linked
  libx11-dev libxrandr-dev libxfixes-dev libxcb1-dev libxcb-shm0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libisal-dev  # the FEC benchmark's peer only
  libminiupnpc-dev  # UPnP port mapping (linked)
  libavahi-client-dev  # Avahi's declarations only: the libraries are opened at run time
  libegl-dev libgl-dev  # EGL's and OpenGL's declarations only: both are opened at run time
  libffmpeg-nvenc-dev  # the CUDA driver's declarations and loader: libcuda.so.1 is opened at run time
  libvirt-dev  # the VM manager's libvirt connection (linked)
  libxml2-dev  # guest discovery reads a guest's server information (linked)
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev  # the tray library (linked)
  libwayland-dev wayland-protocols libgbm-dev  # Wayland capture: the client library, protocol descriptions, GBM (linked)
)
TEST=(
  openssl curl sqlite3 ffmpeg python3 procps iproute2 util-linux
  xvfb x11-utils x11-xserver-utils xdotool xserver-xorg-core xserver-xorg-video-dummy
  libegl-mesa0 libgl1-mesa-dri  # Mesa's EGL and its llvmpipe renderer for the GPU-conversion tests
  libgbm1  # Mesa's GBM, which the KMS tests open on the guest's virtio-gpu
  libxtst6  # XTEST for the preloaded uinput stand-in (opened at run time)
  sway  # a Wayland compositor with screencopy, run headless by the Wayland capture tests
  xclip wl-clipboard  # what the clipboard helper drives, and what its tests read back with
  python3-cryptography python3-requests python3-pytest
  python3-enet  # the test clients' ENet control stream
  chromium chromium-driver python3-selenium
  pulseaudio pulseaudio-utils sox
  pipewire pipewire-pulse wireplumber  # the other sound server the audio tests run against, started by PID
  qemu-system-x86 busybox-static cpio
  libvirt-daemon-system libvirt-clients libvirt-daemon-driver-qemu qemu-utils ovmf swtpm swtpm-tools dnsmasq-base  # a private libvirtd, started by the VM tests
  avahi-daemon avahi-utils dbus-daemon  # mDNS, only inside test namespaces; the tray tests' session bus
  python3-dbus python3-gi  # the tray tests' stub status-area host and notification server
  miniupnpd-nftables miniupnpc nftables  # the UPnP gateway, only inside test namespaces
)

apt_opts=(-o DPkg::Lock::Timeout=300)
missing=()
for p in "${BUILD[@]}" "${TEST[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get -q "${apt_opts[@]}" update
  apt-get -y -q "${apt_opts[@]}" install --no-install-recommends "${missing[@]}"
fi
