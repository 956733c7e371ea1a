#!/bin/sh
# Seed corpus of the PKCS#15 coder's fuzz target from the coder's vector
# files (tests/data/pkcs15/*.vec, one hex sample a line):
#   make-pkcs15-corpus.sh <folder>
# writes <folder>/Pkcs15Decoder/<structure>-<name>, good and damaged samples.
set -eu
out=${1:?usage: make-pkcs15-corpus.sh <folder>}
vectors="$(dirname "$0")/../data/pkcs15"
seed="$out/Pkcs15Decoder"
rm -rf "$seed"
mkdir -p "$seed"
for file in "$vectors"/*.vec; do
    structure=$(basename "$file" .vec)
    grep -v '^#' "$file" | while read -r name result reencoding hex; do
        [ "$hex" = "-" ] && hex=""
        printf '%s' "$hex" | xxd -r -p > "$seed/$structure-$name"
    done
done
