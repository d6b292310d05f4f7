#!/usr/bin/env bash
# make-input-guest.sh OUTDIR: builds the small QEMU guest that the virtual
# input device tests boot (OUTDIR/vmlinuz and OUTDIR/initrd.gz): Debian's own
# kernel package with evdev, uinput and uhid, and a busybox init that mounts
# the host's root read-only over 9p and runs one test command in a chroot.
# It carries virtio-gpu as well, loaded only when the kernel command line has
# vt.gpu (run-in-guest.sh --gpu), for the capture tests on a real DRM device.
# It downloads the kernel and busybox-static packages with apt-get, so it runs
# as a set-up step (scripts/test.sh), never from a test. A guest already built
# for the kernel package of today's lists is kept.
set -euo pipefail
O=${1:?usage: make-input-guest.sh OUTDIR}
mkdir -p "$O"
O=$(cd "$O" && pwd)

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/.*Depends: \(linux-image-[0-9].*\)/\1/p' | head -1
}
# Downloads the kernel package and busybox-static into $1, quietly.
download() {
  # apt-get warns that it downloads unsandboxed as root: harmless here.
  (cd "$1" && apt-get -q download "$KPKG" busybox-static >download.log 2>&1) &&
    ls "$1"/linux-image-*.deb "$1"/busybox-static_*.deb >/dev/null 2>&1
}

WANT="evdev uinput uhid hid-generic hid-playstation hid-nintendo virtio_pci 9pnet_virtio 9p"
GPU="virtio-gpu"
# A guest built before its module list changed is built again.
stamp() { echo "$1 $WANT $GPU"; }
KPKG=$(kernel_package)
if [ -n "$KPKG" ] && [ -f "$O/vmlinuz" ] && [ -f "$O/initrd.gz" ] && [ "$(cat "$O/kernel" 2>/dev/null)" = "$(stamp "$KPKG")" ]; then
  exit 0
fi
W=$(mktemp -d "$O/work.XXXXXX")
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/dl"
# Lists that are missing or older than the mirror are refreshed once.
if [ -z "$KPKG" ] || ! download "$W/dl"; then
  rm -f "$W"/dl/*.deb
  apt-get -q -o DPkg::Lock::Timeout=300 update >"$W/update.log" 2>&1 || { cat "$W/update.log" >&2; exit 1; }
  KPKG=$(kernel_package)
  if [ -z "$KPKG" ]; then
    echo "make-input-guest: no linux-image-amd64 in the package lists" >&2
    exit 1
  fi
  download "$W/dl" || { cat "$W/dl/download.log" >&2; exit 1; }
fi
KV=${KPKG#linux-image-}
dpkg-deb -x "$W"/dl/linux-image-*.deb "$W/k"
dpkg-deb -x "$W"/dl/busybox-static_*.deb "$W/bb"
M=$W/k/lib/modules/$KV
"$W/bb/bin/busybox" depmod -b "$W/k" "$KV"   # the package ships no modules.dep

R=$W/root
mkdir -p "$R/bin" "$R/proc" "$R/sys" "$R/dev" "$R/host" "$R/out" "$R/lib/modules/$KV"
cp "$W/bb/bin/busybox" "$R/bin/"
for a in sh mount mkdir modprobe chroot poweroff cat; do ln -sf busybox "$R/bin/$a"; done
cp "$M"/modules.dep "$M"/modules.builtin "$M"/modules.order "$R/lib/modules/$KV/"
for m in $WANT $GPU; do grep -E "/$m\.ko:" "$M/modules.dep" | tr -d : | tr ' ' '\n'; done | sort -u |
  while read -r f; do
    [ -n "$f" ] || continue
    mkdir -p "$R/lib/modules/$KV/${f%/*}"
    cp "$M/$f" "$R/lib/modules/$KV/$f"
  done
cat >"$R/init" <<INIT
#!/bin/sh
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in $WANT; do modprobe \$m || echo "modprobe \$m failed"; done
# The GPU's modules only when asked for: the other tests boot as before.
case " \$(cat /proc/cmdline) " in *" vt.gpu "*) for m in $GPU; do modprobe \$m || echo "modprobe \$m failed"; done;; esac
o="mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144"
\$o,ro host /host && \$o out /out
for d in dev proc sys; do mount --bind /\$d /host/\$d; done
mount --bind /out "/host/\$(cat /out/.path)"
chroot /host /bin/sh "/\$(cat /out/.path)/run.sh" >/out/guest.log 2>&1; echo \$? >/out/rc
poweroff -f
INIT
chmod +x "$R/init"
(cd "$R" && find . | cpio -o -H newc --quiet | gzip -1) >"$W/initrd.gz"
cp "$W/k/boot/vmlinuz-$KV" "$W/vmlinuz"
mv "$W/vmlinuz" "$W/initrd.gz" "$O/"
stamp "$KPKG" >"$O/kernel"
echo "make-input-guest: $KPKG in $O"
