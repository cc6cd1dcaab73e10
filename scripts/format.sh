#!/usr/bin/env bash
# Formats the tracked C++ sources with clang-format and the repository's
# .clang-format. With --check, changes nothing and fails, naming each file,
# when one is not formatted (CI runs it so).
# Usage: format.sh [--check]
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format: clang-format is missing (bash scripts/setup.sh test installs it)" >&2; exit 2; }

command -v git >/dev/null || { echo "format: git is missing (bash scripts/setup.sh test installs it)" >&2; exit 2; }
# Taken whole first: a failing `git ls-files` inside a process substitution
# would leave the list empty and the check passing on no source at all.
listed=$(git ls-files '*.cpp' '*.h') ||
  { echo "format: cannot list the tracked sources (run it in a git checkout)" >&2; exit 2; }
mapfile -t sources <<<"$listed"
[ -n "$listed" ] || { echo "format: git lists no C++ source to check" >&2; exit 2; }
case "${1:-}" in
  --check)
    unformatted=()
    for source in "${sources[@]}"; do
      clang-format --dry-run --Werror "$source" >/dev/null 2>&1 || unformatted+=("$source")
    done
    if [ ${#unformatted[@]} -gt 0 ]; then
      echo "format: ${#unformatted[@]} of ${#sources[@]} sources are not formatted (bash scripts/format.sh fixes them):" >&2
      printf '  %s\n' "${unformatted[@]}" >&2
      exit 1
    fi
    echo "format: ${#sources[@]} sources formatted"
    ;;
  "") clang-format -i "${sources[@]}" ;;
  *) echo "format: unknown argument \"$1\" (expected --check)" >&2; exit 2 ;;
esac
