#!/bin/sh
# Seed corpus of the reader of the token data object's value, written byte
# by byte with printf:
#   make-dataobject-corpus.sh <folder>
# writes <folder>/TokenDataObject/: the two-pair example padded to 64 bytes,
# an empty value, pairs with blanks, a value without its NUL, a long name.
set -eu
out=${1:?usage: make-dataobject-corpus.sh <folder>}
seed="$out/TokenDataObject"
rm -rf "$seed"
mkdir -p "$seed"
pad() { # file, size: zeros up to the size
  size=$(wc -c < "$1")
  head -c $(( $2 - size )) /dev/zero >> "$1"
}
printf '\000\000a\0001\000\000bb\00022\000' > "$seed/example"
pad "$seed/example" 64
printf '\000' > "$seed/empty"
pad "$seed/empty" 64
printf '\000\000name  \000value \000\000b\000   \000' > "$seed/blanks"
printf '\000\000a\000123' > "$seed/no-nul"
{ printf '\000\000'; head -c 80 /dev/zero | tr '\0' 'n'; printf '\000v\000'; } > "$seed/long-name"
