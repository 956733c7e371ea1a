#!/bin/sh
# The companion program of the encrypted-drive tests, installed as the
# product prefix followed by "xcmt".  It records its arguments (one a line)
# in $UVN_CMT_RECORD.argv and its standard input in $UVN_CMT_RECORD.stdin,
# then creates the file named after -path, as a format would.  With
# UVN_CMT_MODE=nofile it creates nothing; with UVN_CMT_MODE=fail it ends
# with 3.
printf '%s\n' "$@" > "$UVN_CMT_RECORD.argv"
cat > "$UVN_CMT_RECORD.stdin"
case "${UVN_CMT_MODE:-}" in
  fail) exit 3 ;;
  nofile) exit 0 ;;
esac
while [ $# -gt 0 ]; do
  if [ "$1" = "-path" ] && [ $# -gt 1 ]; then
    : > "$2"
  fi
  shift
done
