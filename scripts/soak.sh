#!/usr/bin/env bash
# The fault soak: smd-host polls four pty buses and one TCP bus of simulated
# QV520s while the simulators cycle through faults (no answer, bad CRC,
# exception, short answer, link closed and reopened, a mix, a dead slave).
# Checks every record against the registers, every history row, the host's
# memory and descriptors after the first minute, and each device's recovery.
# The rotation also has late, duplicated and dripping replies and half-open
# TCP connections; SMD_SOAK_LINK_FAULTS=0 leaves them out.
# Usage: scripts/soak.sh [SECONDS]   (default 180; 120 or more checks memory)
# Not part of ctest (a separate gtest executable, tests/soak/); builds into
# $SMD_SOAK_BUILD_DIR (default build-soak).
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
case $seconds in
  '' | *[!0-9]*) echo "soak: SECONDS must be a whole number, got '$seconds'" >&2; exit 2 ;;
esac
bash scripts/setup.sh test
dir=${SMD_SOAK_BUILD_DIR:-build-soak}
bash scripts/build.sh "$dir" -DSMD_SANITIZE=OFF -DSMD_BUILD_TESTS=ON -DSMD_BUILD_BENCH=OFF >&2
log=$dir/soak-host.log
echo "soak: ${seconds} s of faults, then recovery; the host's messages go to $log" >&2
SMD_SOAK_SECONDS=$seconds SMD_SOAK_LOG=$log "$dir/tests/fault_soak_test" --gtest_brief=1
