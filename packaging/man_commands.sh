#!/usr/bin/env bash
# Writes the man page's COMMANDS section, in help2man's include format, from
# each subcommand's own --help, so that the page lists every subcommand and
# option the binary has. Usage: man_commands.sh SMD_HOST OUTPUT
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
binary=$1
output=$2

# The subcommands as the top-level --help lists them.
# The help is taken whole first: awk stops reading at the list's end, which
# would cut the writer off with SIGPIPE.
top_help=$("$binary" --help)
mapfile -t commands < <(awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}' \
  <<<"$top_help")
[ ${#commands[@]} -gt 0 ] || { echo "man_commands: no subcommands in $binary --help" >&2; exit 1; }

# roff: a backslash is \e, and a line may not start with "." or "'".
roff() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/" -e 's/-/\\-/g'; }

{
  echo "[COMMANDS]"
  for command in "${commands[@]}"; do
    help=$("$binary" "$command" --help)
    echo ".SS $command"
    # The first line says what the command does; the rest is its usage and
    # options, kept as printed. The exit status has a section of its own.
    head -n 1 <<<"$help" | roff
    echo ".PP"
    echo ".nf"
    tail -n +2 <<<"$help" | grep -v '^Exit status:' | roff
    echo ".fi"
  done
} >"$output.tmp"
mv "$output.tmp" "$output"
