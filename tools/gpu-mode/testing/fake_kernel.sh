#!/bin/sh
# The kernel's side of sysfs writes in a fake tree. vantorel-gpu, run with
# VANTOREL_GPU_TEST_ROOT, calls it after each write as: fake-kernel PATH TEXT, with
# PATH below sys/. It logs the write to kernel/writes.log and changes the tree as
# the kernel would; a non-zero exit refuses the write.
#   kernel/refuse        paths to refuse, one a line; each line is used up by one refusal
#   kernel/removed/      device links that "remove" took off the bus (or that start off
#                        it); "rescan" puts them back
#   kernel/rescan-binds  "ADDRESS DRIVER" lines: what a rescan binds by itself
set -eu
root=$(cd "$(dirname "$0")" && pwd)
kernel=$root/kernel
devices=$root/sys/bus/pci/devices
path=$1
text=$2
printf '%s %s\n' "$path" "$text" >>"$kernel/writes.log"

if [ -f "$kernel/refuse" ] && grep -qxF -- "$path" "$kernel/refuse"; then
  awk -v p="$path" '!used && $0 == p { used = 1; next } { print }' "$kernel/refuse" >"$kernel/refuse.new"
  mv "$kernel/refuse.new" "$kernel/refuse"
  exit 1
fi

bind() {  # bind ADDRESS DRIVER: the driver link in the device's directory
  ln -s "../../../bus/pci/drivers/$2" "$devices/$1/driver"
}

case $path in
  bus/pci/devices/*/driver/unbind)
    rm -f "$devices/$text/driver" ;;
  bus/pci/devices/*/remove)
    address=${path#bus/pci/devices/}
    address=${address%/remove}
    rm -f "$devices/$address/driver"
    mv "$devices/$address" "$kernel/removed/$address" ;;
  bus/pci/drivers/*/bind)
    driver=${path#bus/pci/drivers/}
    driver=${driver%/bind}
    [ -e "$devices/$text" ] || exit 1          # no such device
    [ ! -L "$devices/$text/driver" ] || exit 1  # already bound
    bind "$text" "$driver" ;;
  bus/pci/rescan)
    for link in "$kernel"/removed/*; do
      [ -L "$link" ] || continue
      address=${link##*/}
      mv "$link" "$devices/$address"
      driver=$(awk -v a="$address" '$1 == a { print $2 }' "$kernel/rescan-binds")
      [ -z "$driver" ] || bind "$address" "$driver"
    done ;;
esac
