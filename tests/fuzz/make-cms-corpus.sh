#!/bin/sh
# Seed corpus of the CMS message decoder, made with the openssl command:
#   make-cms-corpus.sh <folder>
# writes <folder>/CmsDecoder/: signed data (RSA and EC signers, attached and
# detached, with and without certificates) and enveloped data (RSA key
# transport, EC key agreement, both in one message), and a data message.
# Keys are made fresh and never kept in the source tree.
set -eu
out=${1:?usage: make-cms-corpus.sh <folder>}
cms="$out/CmsDecoder"
work="$out/cms-work"
rm -rf "$cms" "$work"
mkdir -p "$cms" "$work"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.key" 2>/dev/null
openssl req -x509 -key "$work/rsa.key" -subj "/O=Seed/CN=RSA" -days 2 -out "$work/rsa.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.key"
openssl req -x509 -key "$work/ec.key" -subj "/O=Seed/CN=EC" -days 2 -out "$work/ec.pem"
printf 'seed content of the CMS corpus\n' > "$work/content"

for kind in rsa ec; do
    openssl cms -sign -binary -nodetach -md sha256 -outform DER -in "$work/content" -signer "$work/$kind.pem" \
        -inkey "$work/$kind.key" -out "$cms/signed-$kind.p7s"
    openssl cms -sign -binary -md sha256 -outform DER -in "$work/content" -signer "$work/$kind.pem" \
        -inkey "$work/$kind.key" -out "$cms/detached-$kind.p7s"
    openssl cms -sign -binary -nocerts -md sha256 -outform DER -in "$work/content" -signer "$work/$kind.pem" \
        -inkey "$work/$kind.key" -out "$cms/nocerts-$kind.p7s"
    openssl cms -encrypt -binary -aes-256-cbc -outform DER -in "$work/content" -out "$cms/enveloped-$kind.p7m" \
        "$work/$kind.pem"
done
openssl cms -encrypt -binary -aes-128-cbc -outform DER -in "$work/content" -out "$cms/enveloped-both.p7m" \
    "$work/rsa.pem" "$work/ec.pem"
openssl cms -data_create -binary -outform DER -in "$work/content" -out "$cms/data.p7"
rm -rf "$work"
