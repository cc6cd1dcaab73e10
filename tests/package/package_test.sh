#!/usr/bin/env bash
# Builds the Debian package with cpack from BUILD_DIR, checks its control
# data and contents with dpkg-deb and Debian's policy with lintian (no tag,
# pedantic ones included), unpacks it into a scratch root and runs the installed
# smd-host from there: --version, `check` of the installed config against
# the built-in simulator, and the unit's own command line, which must write
# no record to standard output (the journal). systemd-analyze verifies the
# unit; the maintainer scripts are run against stand-ins of systemd's
# helpers where a private mount namespace can be made.
# Usage: package_test.sh BUILD_DIR VERSION
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/smd-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
for tool in cpack dpkg-deb lintian systemd-analyze logrotate sqlite3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/setup.sh test installs it)"
done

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
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
for conffile in /etc/smd-host/smd-host.json /etc/default/smd-host /etc/logrotate.d/smd-host; do
  grep -qx "$conffile" <<<"$conffiles" || fail "$conffile is not a conffile"
done
grep -q "libsystemd0" <<<"$depends" || fail "Depends lacks libsystemd0: $depends"
grep -q "@example.org\|@localhost" < <(dpkg-deb --field "$deb" Maintainer) &&
  echo "package test: note: the Maintainer is a placeholder (cmake -DSMD_PACKAGE_MAINTAINER=...)" >&2

# Debian's policy as lintian reads it, its pedantic, informational and
# experimental notes included: no tag at all (the hardening flags, the
# stripped sections, the licence paragraph all show here).
lintian_out=$(lintian --info --display-info --display-experimental --pedantic \
  --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges') || true
! grep -q '^[EWIPX]: ' <<<"$lintian_out" || fail "lintian: $lintian_out"
# The copyright file's licence is the one the build was given.
grep -q "^License: $(sed -n 's/^SMD_PACKAGE_LICENSE:STRING=//p' "$build/CMakeCache.txt")\$" \
  <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/smd-host/copyright) ||
  fail "the copyright file does not name SMD_PACKAGE_LICENSE"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/smd-host ./usr/lib/smd-host/libsmdhost.so \
  ./usr/lib/smd-host/plugins/qv520.so ./etc/smd-host/smd-host.json \
  ./usr/lib/systemd/system/smd-host.service ./usr/share/doc/smd-host/examples/qv520-registers.json \
  ./usr/share/doc/smd-host/examples/simulator.json ./usr/share/smd-host/qv520-registers.json ./etc/default/smd-host ./etc/logrotate.d/smd-host \
  ./usr/share/doc/smd-host/copyright ./usr/share/doc/smd-host/changelog.gz; do
  grep -qx "$path" <<<"$contents" || fail "$path missing from the package"
done
# Nothing of the build tree leaks into the package.
! grep -q "$build" < <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/smd-host/smd-host.json) ||
  fail "the installed config names the build folder"

root="$work/root"
dpkg-deb -x "$deb" "$root"
installed="$root/usr/bin/smd-host"
# The private library is found through the executable's own RUNPATH. Each
# tool's output is taken whole before it is searched: a `| grep -q` ends at
# the first match, and under pipefail the writer's SIGPIPE fails the test.
libraries=$(ldd "$installed") || fail "ldd $installed failed: $libraries"
grep -qF "libsmdhost.so => $root/usr/bin/../lib/smd-host/libsmdhost.so" <<<"$libraries" ||
  fail "libsmdhost.so not resolved inside the scratch root: $libraries"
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
sed "s|\"/usr/|\"$root/usr/|g" "$root/usr/share/doc/smd-host/examples/simulator.json" >"$root/usr/share/doc/smd-host/examples/scratch.json"
"$installed" check --config "$root/usr/share/doc/smd-host/examples/scratch.json" --no-trace >/dev/null 2>&1 ||
  fail "check of the installed simulator example failed"

if grep -q '^\./usr/share/man/man1/smd-host\.1\.gz$' <<<"$contents"; then
  man=$(zcat "$root/usr/share/man/man1/smd-host.1.gz")
  grep -q '^\.TH SMD-HOST "1" ".*" "smd-host '"$version"'"' <<<"$man" || fail "man page header"
  # Every subcommand with its options, the config keys, the exit status.
  for command in $("$installed" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1}'); do
    grep -qx "\.SS $command" <<<"$man" || fail "the man page lacks the command $command"
    for option in $("$installed" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
      grep -qF -- "${option//-/\\-}" <<<"$man" || fail "the man page lacks $command $option"
    done
  done
  for key in plugin devices dataId transport.kind pollIntervalMs publish.mqtt passwordFile \
    tls.caFile outbox.maxRecords maxAge maxSize 'rtu\-over\-tcp'; do
    grep -qF "$key" <<<"$man" || fail "the man page lacks the config key $key"
  done
  grep -qx '\.SH "EXIT STATUS"' <<<"$man" || fail "the man page lacks EXIT STATUS"
  grep -qx '\.SH "STATUS PAGE"' <<<"$man" || fail "the man page lacks STATUS PAGE"
  [ "$(grep -c 'poll Modbus devices through' <<<"$man")" = 1 ] || fail "the man page says its name line twice"
fi
# The changelog's newest entry is this version.
changelog=$(zcat "$root/usr/share/doc/smd-host/changelog.gz")
newest=$(head -n 1 <<<"$changelog")
[ "$newest" = "smd-host ($version) unstable; urgency=medium" ] || fail "changelog: $newest"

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
for setting in Type=notify WatchdogSec=60 'ExecReload=/bin/kill -HUP $MAINPID' \
  Environment=SMD_HOST_RECORDS=/dev/null EnvironmentFile=-/etc/default/smd-host; do
  grep -qxF "$setting" "$work/unit/smd-host.service" || fail "unit lacks $setting"
done
exec_start='run --config /etc/smd-host/smd-host.json --history /var/lib/smd-host/history.db --records ${SMD_HOST_RECORDS} $SMD_HOST_ARGS'
grep -qxF "ExecStart=$installed $exec_start" "$work/unit/smd-host.service" ||
  fail "ExecStart: $(grep ExecStart "$work/unit/smd-host.service")"

# The quiet journal: the unit's command line, with the variables as the unit
# and the installed /etc/default/smd-host set them, polls and writes no
# record to standard output, which the journal would take.
(
  SMD_HOST_RECORDS=$(sed -n 's/^Environment=SMD_HOST_RECORDS=//p' "$work/unit/smd-host.service")
  # shellcheck disable=SC1091
  . "$root/etc/default/smd-host"
  # shellcheck disable=SC2086 # the unit splits $SMD_HOST_ARGS the same way
  "$installed" run --config "$work/check.json" --history "$work/history.db" \
    --records "$SMD_HOST_RECORDS" $SMD_HOST_ARGS --rounds 3 >"$work/unit.out" 2>"$work/unit.err"
) || { cat "$work/unit.err" >&2; fail "the unit's command line failed"; }
[ ! -s "$work/unit.out" ] || fail "the unit's command line writes to standard output: $(head -c 600 "$work/unit.out")"
grep -q "info device 7: 3 rounds completed" "$work/unit.err" || fail "no summary: $(cat "$work/unit.err")"
[ "$(sqlite3 "$work/history.db" 'select count(*) from records')" = 3 ] || fail "the history lacks the records"

# The logrotate file as logrotate reads it: a records file in (a copy of)
# the state folder is rotated and cut in place, as smd-host keeps it open.
state="$work/state"
mkdir -m 0750 "$state"
sed "s|/var/lib/smd-host/|$state/|g" "$root/etc/logrotate.d/smd-host" >"$work/logrotate.conf"
printf '{"type":"record"}\n' >"$state/records.jsonl"
exec {records_fd}>>"$state/records.jsonl"
logrotate --force --state "$work/logrotate.state" "$work/logrotate.conf" 2>"$work/logrotate.err" ||
  fail "logrotate: $(cat "$work/logrotate.err")"
[ -s "$state/records.jsonl.1" ] && [ ! -s "$state/records.jsonl" ] ||
  fail "logrotate did not rotate the records file: $(ls -l "$state")"
printf '{"type":"record"}\n' >&"$records_fd"
exec {records_fd}>&-
[ "$(wc -c <"$state/records.jsonl")" = 18 ] || fail "the open records file does not go on at its start"

# The maintainer scripts, with systemd's helpers replaced by stand-ins that
# note their arguments, in a mount namespace whose /run says systemd runs.
if unshare --mount true 2>/dev/null; then
  scripts="$work/scripts"
  mkdir -p "$scripts/bin"
  dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$scripts" ./postinst ./prerm ./postrm
  for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$helper" "$scripts/calls" >"$scripts/bin/$helper"
    chmod 755 "$scripts/bin/$helper"
  done
  calls_of() {
    rm -f "$scripts/calls"
    unshare --mount sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' \
      sh env PATH="$scripts/bin:$PATH" "$scripts/$1" "${@:2}" >/dev/null ||
      fail "maintainer script $* failed"
    cat "$scripts/calls" 2>/dev/null || true
  }
  install=$(calls_of postinst configure)
  grep -q "deb-systemd-invoke" <<<"$install" && fail "a first install starts the service: $install"
  grep -q "systemctl --system daemon-reload" <<<"$install" || fail "postinst configure: $install"
  upgrade=$(calls_of postinst configure 0.8.0)
  grep -qx "deb-systemd-invoke try-restart smd-host.service" <<<"$upgrade" ||
    fail "an upgrade does not restart a running service: $upgrade"
  [ -z "$(calls_of prerm upgrade 0.9.1)" ] || fail "prerm upgrade stops the service"
  grep -qx "deb-systemd-invoke stop smd-host.service" <<<"$(calls_of prerm remove)" ||
    fail "removal does not stop the service"
  grep -qx "deb-systemd-helper purge smd-host.service" <<<"$(calls_of postrm purge)" ||
    fail "purge does not forget the service"
else
  echo "package test: no private mount namespace here; maintainer scripts not run" >&2
fi
echo "package test: $(basename "$deb") passed"
