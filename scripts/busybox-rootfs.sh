#!/usr/bin/env bash
# Writes the root file system of the test image as a tar archive: busybox-static
# with the applets the tests run as links to it, and the folders a container
# expects. File times and owners are fixed, so the archive (and every digest made
# from it) is the same on every run. Used by the engine scripts, which each turn
# it into an image of their engine.
#
#   bash scripts/busybox-rootfs.sh OUT.tar
set -euo pipefail
out=${1:?usage: busybox-rootfs.sh OUT.tar}
busybox=/bin/busybox
if [ ! -x "$busybox" ] || ! "$busybox" --list >/dev/null 2>&1; then
  echo "busybox-rootfs: $busybox is missing (install busybox-static)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/rootfs
mkdir -p "$root/bin" "$root/tmp" "$root/proc" "$root/sys" "$root/dev" "$root/etc"
cp "$busybox" "$root/bin/busybox"
for applet in sh ash sleep cat ls ps echo true false env id kill top wc head tail grep \
              mkdir rm cp mv touch stat uname hostname date; do
  ln -s busybox "$root/bin/$applet"
done
tar -C "$root" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$out" .
