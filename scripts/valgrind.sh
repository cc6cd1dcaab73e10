#!/usr/bin/env bash
# valgrind memcheck over the plug-in's dlopen test and over short smd-host
# runs: on the in-process simulator, and against a separate simulator that
# misbehaves (no answer, exception, bad CRC, short answer), with history and
# a restore of the saved record.
# Fails on any leak (definite or indirect) and any memory error.
# Builds without sanitizers into $SMD_VALGRIND_BUILD_DIR (default build-soak).
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
dir=${SMD_VALGRIND_BUILD_DIR:-build-soak}
bash scripts/build.sh "$dir" -DSMD_SANITIZE=OFF -DSMD_BUILD_TESTS=ON -DSMD_BUILD_BENCH=OFF >&2

memcheck=(valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=1
  --track-fds=no --quiet)
work=$(mktemp -d "${TMPDIR:-/tmp}/smd-valgrind-XXXXXX")
simulator_pid=
cleanup() {
  if [ -n "$simulator_pid" ]; then kill "$simulator_pid" 2>/dev/null || true; wait "$simulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

check() {
  local name=$1
  shift
  if "${memcheck[@]}" --log-file="$work/$name.valgrind" "$@" >"$work/$name.out" 2>&1; then
    echo "valgrind: $name: no leaks, no memory errors"
  else
    echo "valgrind: $name FAILED" >&2
    cat "$work/$name.valgrind" >&2
    tail -n 20 "$work/$name.out" >&2
    exit 1
  fi
}

check plugin_load_test "$dir/tests/plugin_load_test"

registers=$PWD/examples/qv520-registers.json
plugin=$PWD/$dir/qv520.so
cat >"$work/in-process.json" <<JSON
{ "plugin": "$plugin",
  "devices": [ { "dataId": 7, "pollIntervalMs": 20,
                 "transport": { "kind": "simulator", "registers": "$registers", "timeoutMs": 1000 },
                 "setting": { "appSetting": { "b_mode": "1" } },
                 "signals": { "val_0500": { "deadband": 0.5, "high": 2000 } } } ] }
JSON
check smd-host-run-simulator "$dir/smd-host" run --config "$work/in-process.json" --rounds 20 \
  --records "$work/in-process.jsonl" --history "$work/in-process.db"

"$dir/smd-host" simulate --registers "$registers" --pty "$work/line" --no-answer 0.1 \
  --exception 0.1 --bad-crc 0.1 --short-answer 0.1 --seed 7 >"$work/simulate.out" 2>&1 &
simulator_pid=$!
for _ in $(seq 100); do [ -e "$work/line" ] && break; sleep 0.1; done
cat >"$work/faulty.json" <<JSON
{ "plugin": "$plugin",
  "devices": [ { "dataId": 7, "pollIntervalMs": 20, "offlineAfterFailures": 3, "offlineRetryMs": 100,
                 "transport": { "kind": "rtu", "port": "$work/line", "baud": 115200,
                                "timeoutMs": 300, "retries": 1 },
                 "setting": { "appSetting": { "b_mode": "1" } } } ] }
JSON
check smd-host-run-faults "$dir/smd-host" run --config "$work/faulty.json" --rounds 40 \
  --records "$work/faulty.jsonl" --history "$work/in-process.db" --restore
grep -q "rounds completed" "$work/smd-host-run-faults.out" || {
  echo "valgrind: smd-host-run-faults printed no summary" >&2
  exit 1
}
for name in smd-host-run-simulator smd-host-run-faults; do
  echo "valgrind: $name: $(grep -h 'rounds completed' "$work/$name.out")"
done
