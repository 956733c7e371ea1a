#!/bin/sh
# Seed corpus of the Oberthur key-container coder's fuzz target, written by
# `openssl asn1parse -genconf` from the structure's definition:
#   make-oberthur-corpus.sh <folder>
# writes <folder>/OberthurContainer/<name>.
set -eu
out=${1:?usage: make-oberthur-corpus.sh <folder>}
seed="$out/OberthurContainer"
rm -rf "$seed"
mkdir -p "$seed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make() { # name, configuration
    printf '%b' "$2" > "$work/$1.cnf"
    openssl asn1parse -genconf "$work/$1.cnf" -out "$seed/$1" -noout >/dev/null
}
key1='[k1]\nid=FORMAT:ASCII,OCTETSTRING:Alpha>1\nspec=INTEGER:1\n'
key2='[k2]\nid=FORMAT:HEX,OCTETSTRING:000102030405060708090A0B0C0D0E0F10111213\nspec=INTEGER:2\n'
make two-keys "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\nindex=IMPLICIT:0,INTEGER:200\nflags=IMPLICIT:1,INTEGER:3\n[keys]\na=SEQUENCE:k1\nb=SEQUENCE:k2\n$key1$key2"
make one-key "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\n[keys]\na=SEQUENCE:k1\n$key1"
make four-keys "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\nindex=IMPLICIT:0,INTEGER:7\n[keys]\na=SEQUENCE:k1\nb=SEQUENCE:k2\nc=SEQUENCE:k1\nd=SEQUENCE:k2\ne=SEQUENCE:k1\n$key1$key2"
make extra "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\nodd=IMPLICIT:2,INTEGER:1\nflags=IMPLICIT:1,INTEGER:1\n[keys]\na=SEQUENCE:k3\n[k3]\nid=FORMAT:ASCII,OCTETSTRING:K>2\nspec=INTEGER:2\nmore=NULL\n"
make empty "asn1=SEQUENCE:c\n[c]\nkeys=SEQUENCE:keys\n[keys]\n"
