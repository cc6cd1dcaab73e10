#!/usr/bin/env bash
# The main job: builds the host runtime and the plug-in, then polls the
# built-in QV520 simulator and prints its records as JSON lines.
# Extra arguments go to `smd-host run` (default: --rounds 10).
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
# Only the host and the plug-in: the test suites build with scripts/test.sh.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMD_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target smd-host qv520 >&2
if [ $# -eq 0 ]; then set -- --rounds 10; fi
exec build/smd-host run --config examples/simulator.json "$@"
