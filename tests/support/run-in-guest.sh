#!/usr/bin/env bash
# run-in-guest.sh [--gpu] GUESTDIR COMMAND...: boots the input guest built by
# scripts/make-input-guest.sh under QEMU (TCG, no network), runs COMMAND in a
# chroot of this machine's root (read-only over 9p) from the current
# directory, prints its output and exits with its status. In the guest,
# $TEST_OUT is the one directory it can write (the same path on both sides).
# Exit 77 when QEMU or the guest is missing (a failure under REQUIRE_SERVICES=1),
# 125 when the guest gave no report (its boot or 9p mount failed).
# --gpu gives the guest a virtio-gpu with two 1920x1080 outputs (card0 and
# renderD128 there) and more memory for its framebuffers.
set -uo pipefail
gpu=()
mem=512
append="console=ttyS0 quiet panic=-1"
if [ "${1:-}" = --gpu ]; then
  shift
  gpu=(-device virtio-gpu-pci,max_outputs=2,xres=1920,yres=1080)
  mem=1024
  append="$append vt.gpu"
fi
g=${1:?usage: run-in-guest.sh [--gpu] GUESTDIR COMMAND...}; shift
qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ] || [ ! -f "$g/vmlinuz" ] || [ ! -f "$g/initrd.gz" ]; then
  echo "run-in-guest: no QEMU or no input guest in $g (scripts/make-input-guest.sh builds it)" >&2
  [ "${REQUIRE_SERVICES:-0}" = 1 ] && exit 1
  exit 77
fi
out=$(mktemp -d); chmod 755 "$out"
qpid=
cleanup() {
  [ -n "$qpid" ] && kill "$qpid" 2>/dev/null && wait "$qpid" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
echo "${out#/}" >"$out/.path"
{
  printf 'export PATH=/usr/sbin:/usr/bin:/sbin:/bin TEST_OUT=%q\n' "$out"
  # What the test asked for in its environment reaches the command too.
  for v in REQUIRE_SERVICES GTEST_COLOR ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    [ -n "${!v:-}" ] && printf 'export %s=%q\n' "$v" "${!v}"
  done
  printf 'cd %q\n' "$PWD"
  printf '%q ' "$@"; printf '\n'
} >"$out/run.sh"
timeout 280 "$qemu" -accel tcg -m "$mem" -smp 1 -kernel "$g/vmlinuz" -initrd "$g/initrd.gz" \
  -append "$append" "${gpu[@]}" -nographic -no-reboot -nic none -monitor none \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$out",mount_tag=out,security_model=none,multidevs=remap \
  </dev/null >"$out/console.log" 2>&1 &
qpid=$!
wait "$qpid"; qpid=
cat "$out/guest.log" 2>/dev/null
rc=$(cat "$out/rc" 2>/dev/null || echo 125)
if [ "$rc" = 125 ]; then
  echo "run-in-guest: the guest gave no report; its console:" >&2
  tail -n 40 "$out/console.log" >&2
fi
exit "$rc"
