#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all: CPU and heap per poll
# round through the plug-in, device footprint, the runtime's round over the
# pty simulator against a bare libmodbus loop, bus scaling, and MQTT
# publishing through the outbox against a bare libmosquitto loop, the
# start-up and stop times of smd-host run, and what the status page costs
# the listener and the bus threads, and a Sparkplug payload encoded by
# protobuf and by nanopb against a bare encoder, and the annotated mutex
# against the bare std::mutex.
# Extra arguments go to every benchmark executable
# (e.g. --benchmark_filter=Scale, --benchmark_format=json).
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
dir=${SMD_BENCH_BUILD_DIR:-build-bench}
bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DSMD_BUILD_TESTS=OFF -DSMD_BUILD_BENCH=ON >&2
for bench in round_bench pty_round_bench bus_scale_bench many_devices_bench mqtt_bench start_stop_bench \
    status_bench history_bench chart_bench link_bench sparkplug_encode_bench lock_bench sparkplug_edge_bench; do
  if [ ! -x "$dir/$bench" ]; then
    echo "bench: $dir/$bench was not built (is libbenchmark-dev installed?)" >&2
    exit 1
  fi
  "$dir/$bench" "$@"
done
