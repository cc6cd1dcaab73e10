#!/bin/sh
# The package's strip: what Debian's dh_strip removes besides the symbols,
# the compilers' notes (.comment, .note), which no program reads.
exec strip --remove-section=.comment --remove-section=.note "$@"
