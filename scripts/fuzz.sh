#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# from its seed corpus for FUZZ_SECONDS seconds (default 60), all at once.
# Fails on any crash, leak, timeout or sanitizer report; prints the
# executions each target reached. Inputs that failed are kept in
# build-fuzz/fuzz/artifacts/, the grown corpora in build-fuzz/fuzz/corpus/.
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

seconds=${FUZZ_SECONDS:-60}
dir=build-fuzz
targets=(load_from_cache_fuzzer init_setting_fuzzer poll_sequence_fuzzer)

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DSMD_BUILD_FUZZ=ON -DSMD_SANITIZE=ON -DSMD_BUILD_TESTS=OFF -DSMD_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

out="$dir/fuzz"
mkdir -p "$out/artifacts" "$out/logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
for target in "${targets[@]}"; do
  # New inputs go to the first directory; the committed seeds stay as they are.
  mkdir -p "$out/corpus/$target"
  dict=()
  if [ -f "fuzz/$target.dict" ]; then dict=(-dict="fuzz/$target.dict"); fi
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" "${dict[@]}" \
    "$out/corpus/$target" "fuzz/corpus/$target" >"$out/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log="$out/logs/$target.log"
  status=0
  wait "${pids[$i]}" || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ] ||
    grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz invariant broken' "$log"; then
    echo "fuzz: $target FAILED (exit $status); log: $log" >&2
    grep -E 'ERROR:|runtime error:|fuzz invariant broken|SUMMARY:|Test unit written' "$log" >&2 || true
    failed=1
  else
    echo "fuzz: $target: ${executions:-?} executions in ${seconds} s, no findings"
  fi
done
exit "$failed"
