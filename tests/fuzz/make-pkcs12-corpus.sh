#!/bin/sh
# Seed corpus of the PKCS#12 reader, made with the openssl command:
#   make-pkcs12-corpus.sh <folder>
# writes <folder>/Pkcs12Decoder/: legacy files (3DES keys, RC2 certificate
# safes; RC4 and 2-key 3DES; no iterations), PBES2 files, RSA and EC keys,
# two certificates, plain key and certificate bags, files without
# certificates and without MAC iterations, and one without MAC.  Keys are
# made fresh and never kept in the source tree.
set -eu
out=${1:?usage: make-pkcs12-corpus.sh <folder>}
p12="$out/Pkcs12Decoder"
work="$out/pkcs12-work"
rm -rf "$p12" "$work"
mkdir -p "$p12" "$work"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.key" 2>/dev/null
openssl req -x509 -key "$work/rsa.key" -subj "/O=Seed/CN=RSA" -days 2 -out "$work/rsa.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.key"
openssl req -x509 -key "$work/ec.key" -subj "/O=Seed/CN=EC" -days 2 -out "$work/ec.pem"

export_p12() {
    name=$1 kind=$2
    shift 2
    openssl pkcs12 -export -in "$work/$kind.pem" -inkey "$work/$kind.key" -passout pass:seed \
        -out "$p12/$name.p12" "$@"
}

for kind in rsa ec; do
    export_p12 "legacy-$kind" "$kind" -legacy
    export_p12 "pbes2-$kind" "$kind"
done
export_p12 rc4-2des rsa -legacy -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-2DES
export_p12 noiter rsa -legacy -noiter -nomaciter
export_p12 nocerts ec -legacy -nocerts 2>/dev/null
export_p12 plain ec -keypbe NONE -certpbe NONE
export_p12 twocerts rsa -legacy -certpbe NONE -certfile "$work/ec.pem"
export_p12 nomac ec -legacy -nomac
rm -rf "$work"
