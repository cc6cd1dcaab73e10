#!/usr/bin/env bash
# Writes the man page's CONFIGURATION section, in help2man's include
# format, from docs/configuration.md, so that the page and the docs list
# the same keys. Each "## heading" becomes a tagged paragraph, each table row
# below it a key with its default and meaning, and other text a paragraph.
# Usage: man_config.sh CONFIGURATION_MD OUTPUT
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0; fi
set -euo pipefail
source=$1
output=$2

awk '
  # roff: a backslash is \e, hyphens are \-, a line may not start with "." or
  # "'"'"'"; `code` is bold, [text](link) is its text.
  function roff(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    while (match(s, /\[[^]]*\]\([^)]*\)/)) {
      link = substr(s, RSTART, RLENGTH)
      sub(/\]\(.*$/, "", link)
      s = substr(s, 1, RSTART - 1) substr(link, 2) substr(s, RSTART + RLENGTH)
    }
    while (match(s, /`[^`]*`/)) {
      s = substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART + 1, RLENGTH - 2) "\\fR" substr(s, RSTART + RLENGTH)
    }
    sub(/^[.'"'"']/, "\\\\\\&&", s)
    return s
  }
  function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
  function close_list() { if (in_list) { print ".RE"; in_list = 0 } }
  BEGIN { print "[CONFIGURATION]"; intro = 1 }
  /^# / { next }
  /^## / {
    close_list(); intro = 0
    print ".TP"; print ".B " roff(substr($0, 4))
    next
  }
  /^\| *key *\|/ || /^\|---/ { next }
  /^\|/ {
    n = split($0, cell, "|")
    if (!in_list) { print ".RS"; in_list = 1 }
    print ".TP"
    print roff(trim(cell[2])) " (" roff(trim(cell[3])) ")"
    print roff(trim(cell[4]))
    next
  }
  /^$/ { if (!in_list && !intro) blank = 1; next }
  {
    # The intro is about this page itself; the man page has its own.
    if (intro) next
    if (in_list) close_list()
    if (blank) { print ".PP"; blank = 0 }
    print roff($0)
  }
  END { close_list() }
' "$source" >"$output.tmp"
mv "$output.tmp" "$output"
