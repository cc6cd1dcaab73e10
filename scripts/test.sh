#!/usr/bin/env bash
# Builds and runs every test: the format check of the sources, a plain
# build (GCC with link-time optimisation and -Werror=odr), clang-tidy over
# the runtime, then the same suites built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the plug-in included), again with
# ThreadSanitizer (clang, with its -Wthread-safety lock checks), then the fuzz targets for a bounded time each.
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)

bash scripts/format.sh --check

# The plain build links with GCC's LTO, so two types of one name in one
# program (which compile and even link cleanly without it) stop the build.
bash scripts/build.sh build -DSMD_SANITIZE=OFF -DSMD_BUILD_TESTS=ON -DSMD_LTO_ODR=ON
# clang-tidy over runtime/ with the plain build's flags (.clang-tidy).
bash scripts/tidy.sh build
(cd build && ctest --output-on-failure -j "$jobs")

bash scripts/build.sh build-asan -DSMD_SANITIZE=ON -DSMD_BUILD_TESTS=ON -DSMD_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs")

# Races in the runtime's threads (bus loops, writers, publisher, listener),
# built with clang, whose -Wthread-safety checks the locking of the fields
# marked GUARDED_BY at compile time.
bash scripts/build.sh build-tsan -DCMAKE_CXX_COMPILER=clang++ -DSMD_SANITIZE=thread \
  -DSMD_BUILD_TESTS=ON -DSMD_BUILD_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs")

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
