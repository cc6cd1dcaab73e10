#!/usr/bin/env bash
# Builds the Debian package with cpack from BUILD_DIR, checks its control
# data and contents with dpkg-deb, unpacks it into a scratch root and runs
# the installed smd-host from there: --version, and `check` of the installed
# config against the built-in simulator. systemd-analyze verifies the unit.
# Usage: package_test.sh BUILD_DIR VERSION
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/smd-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work/out" -maxdepth 1 -name 'smd-host_*.deb')
[ -f "$deb" ] || fail "no .deb in $work/out"

info=$(dpkg-deb --info "$deb")
grep -qx " Package: smd-host" <<<"$info" || fail "package name: $info"
grep -qx " Version: $version" <<<"$info" || fail "version is not $version: $info"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libmodbus5 libjsoncpp25 libsqlite3-0; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
grep -qx "/etc/smd-host/smd-host.json" < <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) ||
  fail "the config is not a conffile"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/smd-host ./usr/lib/smd-host/libsmdhost.so \
  ./usr/lib/smd-host/plugins/qv520.so ./etc/smd-host/smd-host.json \
  ./usr/lib/systemd/system/smd-host.service ./usr/share/smd-host/examples/qv520-registers.json \
  ./usr/share/smd-host/examples/simulator.json; do
  grep -qx "$path" <<<"$contents" || fail "$path missing from the package"
done
# Nothing of the build tree leaks into the package.
! grep -q "$build" < <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/smd-host/smd-host.json) ||
  fail "the installed config names the build folder"

root="$work/root"
dpkg-deb -x "$deb" "$root"
installed="$root/usr/bin/smd-host"
# The private library is found through the executable's own RUNPATH.
ldd "$installed" | grep -q "libsmdhost.so => $root/usr/bin/../lib/smd-host/libsmdhost.so" ||
  fail "libsmdhost.so not resolved inside the scratch root: $(ldd "$installed")"
[ "$("$installed" --version)" = "smd-host $version" ] || fail "--version: $("$installed" --version)"

# The installed config names installed paths under /usr; inside the scratch
# root they live under $root/usr.
grep -q '"/usr/lib/smd-host/plugins/qv520.so"' "$root/etc/smd-host/smd-host.json" ||
  fail "the installed config does not name the installed plug-in"
sed "s|\"/usr/|\"$root/usr/|g" "$root/etc/smd-host/smd-host.json" >"$work/check.json"
"$installed" check --config "$work/check.json" >"$work/check.out" 2>"$work/check.err" ||
  { cat "$work/check.out" "$work/check.err" >&2; fail "check of the installed config failed"; }
grep -q "check: 1 of 1 devices completed their round" "$work/check.out" || fail "$(cat "$work/check.out")"
# The installed examples name the installed plug-in too.
sed "s|\"/usr/|\"$root/usr/|g" "$root/usr/share/smd-host/examples/simulator.json" >"$root/usr/share/smd-host/examples/scratch.json"
"$installed" check --config "$root/usr/share/smd-host/examples/scratch.json" --no-trace >/dev/null 2>&1 ||
  fail "check of the installed simulator example failed"

if [ -n "$(dpkg-deb --contents "$deb" | grep ./usr/share/man/man1/smd-host.1.gz)" ]; then
  zcat "$root/usr/share/man/man1/smd-host.1.gz" | grep -q '^\.TH SMD-HOST "1" ".*" "smd-host '"$version"'"' ||
    fail "man page header"
fi

# systemd-analyze checks the unit's syntax, settings and that its commands
# exist; it exits 0 on settings it ignores, so any finding fails the test.
mkdir "$work/unit"
sed "s|=/usr/bin/smd-host|=$installed|" "$root/usr/lib/systemd/system/smd-host.service" >"$work/unit/smd-host.service"
findings=$(systemd-analyze verify --man=no "$work/unit/smd-host.service" 2>&1) || fail "$findings"
[ -z "$findings" ] || fail "systemd-analyze verify: $findings"
for setting in DynamicUser=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes \
  StateDirectory=smd-host SupplementaryGroups=dialout; do
  grep -qx "$setting" "$work/unit/smd-host.service" || fail "unit lacks $setting"
done
grep -qx "ExecStart=$installed run --config /etc/smd-host/smd-host.json --history /var/lib/smd-host/history.db" \
  "$work/unit/smd-host.service" || fail "ExecStart: $(grep ExecStart "$work/unit/smd-host.service")"
echo "package test: $(basename "$deb") passed"
