#!/bin/sh
# Seed corpus of the trace server's channel messages:
# make-traceserver-corpus.sh <folder> writes <folder>/TraceServerMessage/
# with blocks as clients leave them (a 4-byte big-endian length, then the
# text): trace lines, commands, an empty message and length fields that
# say more than is there.
set -eu
out=${1:?usage: make-traceserver-corpus.sh <folder>}/TraceServerMessage
rm -rf "$out"
mkdir -p "$out"
message() { # name text
  python3 -c 'import sys; t = sys.argv[2].encode(); open(sys.argv[1], "wb").write(len(t).to_bytes(4, "big") + t)' \
    "$out/$1" "$2"
}
message line '[1234:5678] 10.11.12.123 a line of the trace
'
message short '[1:2]'
message nostamp '[1234:5678] 10.11.12.1234 the blank one further on
'
message active '-active'
message script '-script x'
message tpm '-tpm -name "card" -pin 3132'
message enable '-enable /tmp/t.txt'
message copy '-copy /var/tmp/c.log'
message empty ''
printf '\000\004\000\001[1:1] 00.00.00.000 x\n' > "$out/overlong"
