#!/bin/sh
# The companion program of the configuration tests, installed as the
# product prefix followed by "xcmt".  It records its arguments (one a line)
# in $UVN_CMT_RECORD.argv and, for "-applyconfig dual FILE", the content
# of FILE in $UVN_CMT_RECORD.side, as the program that applies the file
# would read it.  It never reads its standard input.
printf '%s\n' "$@" > "$UVN_CMT_RECORD.argv"
if [ "$1" = "-applyconfig" ] && [ $# -ge 3 ]; then
  cat "$3" > "$UVN_CMT_RECORD.side"
fi
