#!/usr/bin/env bash
# The format check refuses to pass when it cannot list the sources: without
# git on the PATH, and in a copy of the tree that is no git checkout. Each
# must fail naming the cause, never report "0 sources formatted".
# Usage: format_check_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

expect_refusal() {
  local what=$1 expected=$2
  shift 2
  local status=0
  "$@" >"$scratch/out" 2>&1 || status=$?
  if [ "$status" -eq 0 ] || ! grep -q "$expected" "$scratch/out"; then
    echo "format check $what: exit $status, expected a refusal saying \"$expected\":" >&2
    cat "$scratch/out" >&2
    exit 1
  fi
}

# Only what the script needs besides git.
mkdir "$scratch/bin"
for tool in bash dirname clang-format; do
  ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
done
expect_refusal "without git" "git is missing" \
  env PATH="$scratch/bin" bash "$source_dir/scripts/format.sh" --check

mkdir "$scratch/copy"
cp -r "$source_dir/scripts" "$scratch/copy/"
expect_refusal "outside a checkout" "cannot list the tracked sources" \
  env GIT_CEILING_DIRECTORIES="$scratch" bash "$scratch/copy/scripts/format.sh" --check
echo "format check: refuses without git and outside a checkout"
