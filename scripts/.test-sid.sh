#!/usr/bin/env bash
# Runs the README's test command on another Debian release, as a new user
# there would: in a fresh root made with debootstrap from the archive this
# machine's apt already uses, on a clone of this repository's HEAD. Needs
# root. Everything it starts and mounts is ended and removed on every exit.
#
#   test-release.sh [RELEASE]   the release's code name (default trixie, Debian 13)
#
# Exits 0 when the suite passed, 1 when it failed, and 77 when the release
# could not be tried today (the archive could not serve its root), having
# said why on its last line.
set -eu
cd "$(dirname "$0")/.."
release=${1:-trixie}

if [ "$(id -u)" -ne 0 ]; then
  echo "test-release.sh: making and entering a Debian root needs root" >&2
  exit 1
fi
skip() {
  echo "skipped: $release: $*"
  exit 77
}

export DEBIAN_FRONTEND=noninteractive
if ! command -v debootstrap >/dev/null; then
  apt-get install -y -qq debootstrap >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 || true; apt-get install -y -qq debootstrap >/dev/null 2>&1; } ||
    skip "debootstrap cannot be installed"
fi
# The archive apt already reads Debian's own suites from.
mirror=$(apt-get indextargets --format '$(SITE)' 'Identifier: Packages' 'Origin: Debian' 'Label: Debian' |
  head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

root=$(mktemp -d /var/tmp/printer-probe-"$release".XXXXXX)
# A root that only root may enter keeps the cases run as another user out.
chmod 755 "$root"
mounted=()
teardown() {
  # What still runs inside (a wineserver, a scheduler) holds the mounts.
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null
  done
  sleep 0.5
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" 2>/dev/null || true
  done
  if ! grep -q " $root[ /]" /proc/mounts; then rm -rf "$root"; fi
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

started=$SECONDS
if ! log=$(debootstrap --variant=minbase "$release" "$root" "$mirror" 2>&1); then
  skip "the archive ($mirror) could not serve a root: $(grep -E '^(E|W): ' <<<"$log" | tail -n 1)"
fi
echo "test-release.sh: a fresh $release root from $mirror in $((SECONDS - started)) s"

# A root that is a mount point of its own can make the mount namespaces that
# the network-namespace rows need.
mount --bind "$root" "$root"
mounted+=("$root")
mount --make-private "$root"
mount -t proc proc "$root/proc"
for dir in sys dev; do
  mount --rbind "/$dir" "$root/$dir"
  mount --make-rslave "$root/$dir"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo 'Acquire::Check-Valid-Until "false";' > "$root/etc/apt/apt.conf.d/99-archive-copy"

# Where any user may reach it, as the cases run as another user need.
mkdir -m 755 "$root/work"
git clone --quiet . "$root/work/printer-probe"
# The machine's own environment, less what names this machine's folders.
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 CI="${CI:-}" TERM="${TERM:-dumb}" \
  bash -c 'cd /work/printer-probe && scripts/test.sh'
