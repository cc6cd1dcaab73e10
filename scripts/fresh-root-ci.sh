#!/usr/bin/env bash
# Runs CI (.ci/run, with CI=true) in a fresh clone of this checkout's HEAD
# inside a clean Debian root made with debootstrap, as root, with no
# container engine: what a new machine with nothing of ours installed
# makes of the project. The root is made at ROOT (default
# /var/tmp/smd-root-ci) when it is not there yet and kept for the next run;
# the clone in it is made anew each time. /proc, /sys, /dev and /dev/pts
# are bound into it for the run and unmounted afterwards, whatever happens.
# The host's APT sources, DNS settings and locally added CA certificates
# (/usr/local/share/ca-certificates, for a network whose TLS proxy signs
# with its own) are copied in, so the root reaches the package registries
# as the host does; nothing else of the host is.
# Usage: fresh-root-ci.sh [ROOT]   (needs root and debootstrap)
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-/var/tmp/smd-root-ci}
suite=${SMD_ROOT_SUITE:-bookworm}
mirror=${SMD_ROOT_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || { echo "fresh-root-ci: needs root (debootstrap, chroot, mount)" >&2; exit 1; }
command -v debootstrap >/dev/null ||
  { echo "fresh-root-ci: debootstrap is missing (apt-get install debootstrap)" >&2; exit 1; }

if [ ! -x "$root/bin/bash" ]; then
  echo "fresh-root-ci: making a $suite root in $root" >&2
  debootstrap "$suite" "$root" "$mirror" >&2
  if [ -d /etc/apt/sources.list.d ] && compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/"
    rm -f "$root/etc/apt/sources.list"
  fi
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  # A new root has no ca-certificates yet: the package takes them in when
  # setup.sh installs it.
  if [ -x "$root/usr/sbin/update-ca-certificates" ]; then
    chroot "$root" /usr/sbin/update-ca-certificates >/dev/null
  fi
  # npm reads its own bundle unless told to take the system's.
  echo "cafile=/etc/ssl/certs/ca-certificates.crt" >"$root/etc/npmrc"
fi

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[$i]}" || umount -lR "${mounted[$i]}" || true
  done
}
trap unmount_all EXIT
mount_into() {
  mountpoint -q "$root$2" && return
  mount "${@:3}" "$1" "$root$2"
  mounted+=("$root$2")
}
mount_into proc /proc -t proc
mount_into /sys /sys --rbind
mount --make-rslave "$root/sys"
mount_into /dev /dev --bind
mount_into /dev/pts /dev/pts --bind

work=/root/ci
rm -rf "$root$work"
mkdir -p "$root$work"
git clone -q "$PWD" "$root$work/smd-host"
# CI finds the shared folder beside the clone, without write bits.
if [ -d ../shared ]; then
  cp -r ../shared "$root$work/shared"
  chmod -R a-w "$root$work/shared"
fi

start=$(date +%s)
status=0
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 CI=true \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c "cd $work/smd-host && bash .ci/run" </dev/null || status=$?
echo "fresh-root-ci: .ci/run exited $status after $(($(date +%s) - start)) s in $root" >&2
exit "$status"
