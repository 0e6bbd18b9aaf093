#!/usr/bin/env bash
# Makes, once, the Debian 12 root the service test boots: systemd, dbus, the checks' tools and every run-time
# dependency of the given package, so that `apt install ./the.deb` inside needs no network. Built in a
# scratch folder and renamed into place, so an interrupted run leaves no half root; reused while the
# package's dependencies are the same. Prints the root's path.
#   make_root.sh PACKAGE.deb    (VADID_SERVICE_ROOT overrides /var/cache/vadid-ev7-tests/bookworm-root)
set -euo pipefail

deb=${1:?usage: make_root.sh PACKAGE.deb}
root=${VADID_SERVICE_ROOT:-/var/cache/vadid-ev7-tests/bookworm-root}
suite=bookworm

# The package's Depends as bare names (the first of alternatives), then what the boot and the checks use.
includes=$({
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g'
  printf '%s\n' systemd systemd-sysv dbus procps sqlite3 curl
} | grep -v '^$' | sort -u | paste -sd, -)

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
if [ -f "$root/.vadid-includes" ] && [ "$(cat "$root/.vadid-includes")" = "$includes" ]; then
  echo "$root"
  exit 0
fi

# The mirror this machine's apt uses, when it names one for Debian itself.
mirror=$(grep -hsoE 'https?://[^ ]*/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/* | head -n1 | tr -d ' ' || true)
mirror=${mirror:-http://deb.debian.org/debian}

tmp="$root.tmp.$$"
trap 'rm -rf "$tmp"' EXIT
rm -rf "$root".tmp.*
echo "make_root: debootstrap $suite from $mirror with $includes" >&2
debootstrap --variant=minbase --include="$includes" "$suite" "$tmp" "$mirror" >"$tmp.log" 2>&1 || {
  tail -n 30 "$tmp.log" >&2
  rm -f "$tmp.log"
  echo "make_root: debootstrap failed" >&2
  exit 1
}
rm -f "$tmp.log"
# No network inside: apt must not try to fetch lists or look for the mirror.
rm -f "$tmp"/etc/apt/sources.list
echo "$includes" >"$tmp/.vadid-includes"
rm -rf "$root"
mv "$tmp" "$root"
trap - EXIT
echo "$root"
