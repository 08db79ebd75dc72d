#!/usr/bin/env bash
# An emulated 64-bit PC whose kernel runs 32-bit code, for machines whose own kernel does
# not: the shipped i686 program runs there under Wine in a WoW64 prefix, as on 64-bit
# Windows. Software emulation only (no KVM), so that the bytes run the same way on every
# machine; a plain processor model, as 32-bit Wine dies in the guest kernel with -cpu max.
# Debian 12's own kernel boots straight from a root made by debootstrap, whose own apt
# installs Wine and what the Wine rows use; the root is an ext4 image (mkfs.ext4 -d) kept
# in the Windows dependency cache and keyed by what it is made from, with a booted Wine
# prefix inside. A run writes to a throw-away overlay; the guest has no network but its
# loopback.
#
#   scripts/windows/guest.sh image
#       makes the cached image now, if there is none yet (the test command does so beside
#       its first passes).
#   scripts/windows/guest.sh tools
#       installs what makes and runs it on this machine (QEMU, debootstrap).
#   scripts/windows/guest.sh [-s FOLDER]... [-t SECONDS] [--] COMMAND [ARGS...]
#       runs COMMAND (in bash, as root) in a fresh guest, in the current folder, with the
#       checkout and each FOLDER shared read-write at their own paths; prints its output
#       and exits with its exit status. The guest has DISPLAY unset, HOME=/root and
#       STOWLINE_GUEST=1. -t bounds the command (default 3600 s); a guest that does not
#       come up within STOWLINE_GUEST_BOOT_SECONDS (default 300) ends the run too.
#   STOWLINE_GUEST_CPUS  the guest's processors (default the host's, at most 4)
#   STOWLINE_GUEST_MEMORY  its memory in MiB (default 3072)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/packages.sh"
cache=$windows_cache

suite=bookworm
mirror=http://deb.debian.org/debian
# The kernel, Wine with its 32-bit half, and what the Wine rows run beside the program:
# the harness (Python), the fixtures' signing (openssl, osslsigncode), the windows
# (Xvfb, xdotool, xdpyinfo, ImageMagick's import and convert) and the import listing.
packages=$(echo linux-image-amd64 kmod iproute2 wine wine64 wine32:i386 xvfb xauth xdotool \
  x11-utils imagemagick python3 openssl osslsigncode ca-certificates procps \
  binutils-mingw-w64-x86-64)
qemu_cpu=qemu64,+ssse3,+sse4.1,+sse4.2,+popcnt

# PID 1 of the guest, after Debian's initramfs has mounted the root: the shares, then the
# command from the control folder; its status goes back there before the power goes off.
init_script='#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /dev || mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mountpoint -q /run || mount -t tmpfs tmpfs /run
ip link set lo up
modprobe 9pnet_virtio && modprobe 9p
mkdir -p /mnt/control
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none control /mnt/control
while read -r tag path; do
  mkdir -p "$path"
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose "$tag" "$path"
done </mnt/control/shares
stty -F /dev/ttyS1 raw -echo
touch /mnt/control/up
cd "$(cat /mnt/control/cwd)"
env -i PATH="$PATH" HOME=/root USER=root LANG=C.UTF-8 TERM=dumb STOWLINE_GUEST=1 \
  PYTHONDONTWRITEBYTECODE=1 bash /mnt/control/command </dev/null >/dev/ttyS1 2>&1
echo $? >/mnt/control/status
sync
echo o >/proc/sysrq-trigger
sleep 60'


# A fresh guest on image: the shares (checkout and folders, at their own paths), the
# command, the bounds; its output streamed, its exit status returned.
boot() {
  local image=$1 snapshot=$2 seconds=$3 cwd=$4
  shift 4
  local control status
  control=$(mktemp -d)
  : >"$control/shares"
  local qemu=(qemu-system-x86_64 -nodefaults -no-user-config -display none -nic none
    -no-reboot -accel tcg,thread=multi -cpu "$qemu_cpu"
    -smp "${STOWLINE_GUEST_CPUS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
    -m "${STOWLINE_GUEST_MEMORY:-3072}"
    -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img"
    -append "root=/dev/vda rw console=ttyS0 panic=-1 init=/sbin/stowline-guest-init"
    -drive "file=$image,format=raw,if=virtio,snapshot=$snapshot"
    -serial "file:$control/console.log" -serial "file:$control/output.log"
    -virtfs "local,path=$control,mount_tag=control,security_model=none")
  local n=0 folder
  for folder in "${shares[@]}"; do
    qemu+=(-virtfs "local,path=$folder,mount_tag=share$n,security_model=none")
    echo "share$n $folder" >>"$control/shares"
    n=$((n + 1))
  done
  echo "$cwd" >"$control/cwd"
  printf '%q ' "$@" >"$control/command"
  : >"$control/output.log"
  "${qemu[@]}" </dev/null >"$control/qemu.log" 2>&1 &
  local pid=$! start
  # An interrupted run leaves neither the machine nor its folder.
  trap "kill $pid 2>/dev/null; rm -rf '$control'" EXIT
  tail -n +1 -f --pid="$pid" "$control/output.log" &
  local tailer=$!
  start=$(date +%s)
  local booted=
  while kill -0 "$pid" 2>/dev/null; do
    if [ -z "$booted" ] && [ -e "$control/up" ]; then
      booted=$(date +%s)
    fi
    if [ -z "$booted" ] && [ $(( $(date +%s) - start )) -ge "${STOWLINE_GUEST_BOOT_SECONDS:-300}" ]; then
      echo "guest: the emulated machine did not come up in ${STOWLINE_GUEST_BOOT_SECONDS:-300} s;" \
        "its console:" >&2
      break
    fi
    if [ -n "$booted" ] && [ $(( $(date +%s) - booted )) -ge "$seconds" ]; then
      echo "guest: the command did not end in $seconds s; the emulated machine is stopped;" \
        "its console:" >&2
      break
    fi
    sleep 1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  wait "$tailer" 2>/dev/null || true
  [ -n "$booted" ] || [ ! -e "$control/up" ] || booted=$(stat -c %Y "$control/up")
  if [ -s "$control/status" ]; then
    status=$(cat "$control/status")
    echo "guest: up after $(( ${booted:-$start} - start )) s, the command ended with status $status" \
      "after $(( $(date +%s) - ${booted:-$start} )) s" >&2
  else
    [ -n "$booted" ] || [ $(( $(date +%s) - start )) -ge "${STOWLINE_GUEST_BOOT_SECONDS:-300}" ] ||
      echo "guest: the emulated machine ended before it came up; its console:" >&2
    [ -z "$booted" ] || [ $(( $(date +%s) - booted )) -ge "$seconds" ] ||
      echo "guest: the emulated machine ended before the command did; its console:" >&2
    tail -n 30 "$control/console.log" "$control/qemu.log" >&2 || true
    status=125
  fi
  rm -rf "$control"
  trap - EXIT
  return "$status"
}

install_tools() {
  install_packages qemu-system-x86 debootstrap e2fsprogs
}

make_image() {
  [ -f "$guest/complete" ] && return 0
  mkdir -p "$cache"
  exec 4>"$cache/guest.lock"
  flock 4
  [ -f "$guest/complete" ] && return 0
  install_tools
  local start work
  start=$(date +%s)
  as_root rm -rf "$guest"
  mkdir -p "$guest"
  work=$guest/root
  say "guest: debootstrap $suite into $work"
  as_root debootstrap --variant=minbase "$suite" "$work" "$mirror" >"$guest/debootstrap.log" 2>&1 ||
    { tail -n 30 "$guest/debootstrap.log" >&2; return 1; }
  say "guest: installing Wine and the rows' tools in the root ($(( $(date +%s) - start )) s)"
  as_root cp /etc/resolv.conf "$work/etc/resolv.conf"
  echo "deb $mirror $suite main" | as_root tee "$work/etc/apt/sources.list" >/dev/null
  as_root mount -t proc proc "$work/proc"
  # shellcheck disable=SC2086
  if ! as_root chroot "$work" /bin/sh -c "dpkg --add-architecture i386 && apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $packages &&
      apt-get clean" >"$guest/apt.log" 2>&1; then
    as_root umount "$work/proc"
    tail -n 30 "$guest/apt.log" >&2
    return 1
  fi
  as_root umount "$work/proc"
  as_root rm -f "$work/etc/resolv.conf"
  printf '%s\n' "$init_script" | as_root tee "$work/sbin/stowline-guest-init" >/dev/null
  as_root chmod 755 "$work/sbin/stowline-guest-init"
  as_root cp "$(ls "$work"/boot/vmlinuz-* | tail -n 1)" "$guest/vmlinuz"
  as_root cp "$(ls "$work"/boot/initrd.img-* | tail -n 1)" "$guest/initrd.img"
  as_root chown "$(id -u):$(id -g)" "$guest/vmlinuz" "$guest/initrd.img"
  say "guest: the ext4 image ($(( $(date +%s) - start )) s)"
  as_root mkfs.ext4 -q -F -L stowline -d "$work" "$guest/root.ext4.new" 8G
  as_root chown "$(id -u):$(id -g)" "$guest/root.ext4.new"
  as_root rm -rf "$work"
  say "guest: booting it to make the Wine prefix ($(( $(date +%s) - start )) s)"
  shares=("$root")
  boot "$guest/root.ext4.new" off 1200 "$root" \
    env PYTHONPATH="$root/python" python3 -m stowline_testing.wine prefix
  mv "$guest/root.ext4.new" "$guest/root.ext4"
  touch "$guest/complete"
  say "guest: made $guest in $(( $(date +%s) - start )) s"
}

# The image is what these make it from: the suite, the packages, the recipe, the guest's
# init, and wine.py, which makes the prefix inside.
key=$( { echo "$suite $mirror"; echo "$packages"; echo "$init_script"; declare -f make_image
         cat "$root/python/stowline_testing/wine.py"; } | sha256sum | cut -c1-16)
guest=$cache/guest-$key

case "${1:-}" in
  image) make_image; exit 0 ;;
  tools) install_tools; exit 0 ;;
esac
shares=("$root")
seconds=3600
while [ $# -gt 0 ]; do
  case "$1" in
    -s) shares+=("$(cd "$2" && pwd)"); shift 2 ;;
    -t) seconds=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  sed -n '12,24s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
make_image
set +e
boot "$guest/root.ext4" on "$seconds" "$PWD" "$@"
