#!/bin/sh
# Seed corpus of the soft-token file reader's fuzz target: plain token
# images (version 6.9 header and attribute records), written byte by byte
# from the file format, good and damaged:
#   make-softtoken-corpus.sh <folder>
# writes <folder>/SoftTokenFile/<name>.
set -eu
out=${1:?usage: make-softtoken-corpus.sh <folder>}
seed="$out/SoftTokenFile"
rm -rf "$seed"
mkdir -p "$seed"
# hex bytes to a file
put() { printf '%s' "$2" | tr -d ' \n' | xxd -r -p > "$seed/$1"; }
# A record: type, flags, value (hex); the length is counted here.
record() {
    value=$(printf '%s' "$3" | tr -d ' ')
    printf '%08x%08x%08x%s' "$1" "$2" $(( ${#value} / 2 )) "$value"
}
# The header: salt and verifier as given, 0x2000 rounds, the object count.
header() { printf '0609%s%s200000%02x' "$1" "$2" "$3"; }
none=0000000000000000
salt=0123456789abcdef
verifier=fedcba9876543210
label=$(printf 'Soft Token Info' | xxd -p | tr -d '\n')
info=0220$(printf 'seed%28s' '' | xxd -p | tr -d '\n')01020304
tokeninfo="0500$(record 0 0 00000000)$(record 1 0 01)$(record 2 0 00)$(record 3 0 "$label")$(record 17 0 "$info")"
secret="0600$(record 0 0 00000004)$(record 256 0 0000001f)$(record 1 0 01)$(record 2 0 01)$(record 258 0 6b31)$(record 17 1 00112233445566778899aabbccddeeff)"
secret=$(printf '%s' "$secret" | sed 's/^0600/0601/')
data="0500$(record 0 0 00000000)$(record 1 0 01)$(record 2 0 00)$(record 3 0 $(printf 'open' | xxd -p))$(record 17 0 $(printf 'public value' | xxd -p))"
put header-only "$(header $none $none 0)"
put new-token "$(header $none $none 1)$tokeninfo"
put with-pin "$(header $salt $verifier 1)$tokeninfo"
put three-objects "$(header $salt $verifier 3)$tokeninfo$secret$data"
put count-too-high "$(header $salt $verifier 4)$tokeninfo$secret$data"
put trailing-byte "$(header $salt $verifier 3)$tokeninfo$secret${data}00"
put version-7 "07$(header $none $none 0 | cut -c3-)"
put protected-short "800000400102030405060708"
put empty ""
