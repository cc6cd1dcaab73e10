#!/usr/bin/env bash
# clang-tidy over the host runtime (runtime/), with the checks .clang-tidy
# names, each source taken with its flags from BUILD_DIR's
# compile_commands.json (default build/). Any finding fails the run.
# Usage: tidy.sh [BUILD_DIR]
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v run-clang-tidy >/dev/null ||
  { echo "tidy: run-clang-tidy is missing (bash scripts/setup.sh test installs clang-tidy)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] ||
  { echo "tidy: $build/compile_commands.json is missing: build first (bash scripts/build.sh $build)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/smd-tidy-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The flags of GCC's alone that clang refuses or warns of: the LTO and ODR
# link checks and the host library's -fno-ipa-icf.
sed -e 's/ -flto=auto//g' -e 's/ -Werror=odr//g' -e 's/ -Werror=lto-type-mismatch//g' \
  -e 's/ -fno-ipa-icf//g' "$build/compile_commands.json" >"$work/compile_commands.json"
sources=$(grep -c "\"file\": \"$PWD/runtime/" "$work/compile_commands.json" || true)
[ "$sources" -gt 0 ] || { echo "tidy: no runtime/ source in $build/compile_commands.json" >&2; exit 2; }

if ! run-clang-tidy -p "$work" -j "$(nproc)" -quiet "^$PWD/runtime/" >"$work/tidy.log" 2>&1; then
  # The findings alone, each once (a header's are seen from every source
  # that includes it), without the colours.
  sed 's/\x1b\[[0-9;]*m//g' "$work/tidy.log" | grep -v '^clang-tidy-[0-9]* \|warnings\? generated\.$' |
    awk 'BEGIN { show = 1 } /: (error|warning): / { show = !seen[$0]++ } show' >&2
  echo "tidy: findings in runtime/ (see above); fix them, or disable a check by name in .clang-tidy with the reason" >&2
  exit 1
fi
echo "tidy: $sources sources of runtime/, no finding"
