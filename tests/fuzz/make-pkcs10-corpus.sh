#!/bin/sh
# Seed corpus of the certification-request decoder, made with the openssl
# command:
#   make-pkcs10-corpus.sh <folder>
# writes <folder>/Pkcs10Decoder/: RSA and EC requests with and without
# requested extensions, a UTF-8 multi-valued subject and a challenge
# password.  Keys are made fresh and never kept in the source tree.
set -eu
out=${1:?usage: make-pkcs10-corpus.sh <folder>}
req="$out/Pkcs10Decoder"
work="$out/pkcs10-work"
rm -rf "$req" "$work"
mkdir -p "$req" "$work"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.key" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.key"
openssl req -new -key "$work/rsa.key" -subj "/C=SE/O=Seed/CN=Plain" -outform DER -out "$req/rsa-plain.der"
openssl req -new -utf8 -key "$work/ec.key" -subj "/C=DE/O=Müller/CN=Jörg+serialNumber=7" \
    -addext keyUsage=critical,digitalSignature -addext subjectAltName=email:a@b.c \
    -outform DER -out "$req/ec-extensions.der"
printf '[req]\ndistinguished_name=dn\nattributes=attr\nprompt=no\n[dn]\nCN=Challenge\n[attr]\nchallengePassword=secret\n' \
    > "$work/req.cnf"
openssl req -new -config "$work/req.cnf" -key "$work/ec.key" -outform DER -out "$req/ec-challenge.der"
rm -rf "$work"
