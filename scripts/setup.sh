#!/usr/bin/env bash
# Installs the Debian packages the project needs; does nothing when they are
# all there. Runs apt-get as root, or through sudo otherwise.
# Usage: setup.sh [run|test]
#   run   what building and running smd-host needs (scripts/run-simulator.sh)
#   test  run, plus the test, fuzz, benchmark and packaging tools (the default)
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail

profile=${1:-test}
run_packages=(
  cmake g++ make pkg-config
  libboost-date-time-dev libjsoncpp-dev libmodbus-dev libsqlite3-dev libcli11-dev
  libcpp-httplib-dev libmosquitto-dev libsystemd-dev
  # the listener's web config: its YAML, its TLS and its logins' bcrypt
  libyaml-cpp-dev libssl-dev libcrypt-dev
  # the Sparkplug B payload classes, compiled from our schema at every build
  libprotobuf-dev protobuf-compiler
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  # the format check lists the tracked sources with it
  git
  sqlite3 valgrind tzdata
  # what tests use to check outputs the way their users' tools read them
  jq prometheus systemd
  # the MQTT broker the publishing tests and benchmark run, and the tool that
  # makes the certificates of its TLS listener
  mosquitto openssl
  # a Modbus peer of another make: pymodbus's RTU-over-TCP slave
  python3-pymodbus python3-serial-asyncio
  # man page and Debian package, Debian's policy checker for it, and the
  # rotation its logrotate file asks for
  help2man dpkg-dev file lintian logrotate
  # the status page's test drives a real browser
  chromium chromium-driver python3-selenium
  # the Sparkplug B payloads are checked with the reference JavaScript
  # decoder (npm, pinned by tests/sparkplug/package-lock.json); nanopb is
  # the encoder the payload benchmark weighs protobuf against
  nodejs npm nanopb libnanopb-dev
)
case "$profile" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "setup: unknown profile \"$profile\" (expected run or test)" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  # node and npm from another source (a node.js vendor's package) serve as well
  if { [ "$package" = nodejs ] || [ "$package" = npm ]; } && command -v node >/dev/null &&
    command -v npm >/dev/null; then
    continue
  fi
  # The status taken whole, not piped into `grep -q`: under pipefail a
  # writer cut off at grep's first match would count as a missing package.
  [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ] ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
