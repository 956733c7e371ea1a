#!/bin/sh
# Seed corpus of the fuzz targets, made with the openssl command:
#   make-corpus.sh <folder>
# writes <folder>/DerGetValue/ and <folder>/KeyDecoder/.  Keys are made fresh
# (small sizes, so this is quick) and never kept in the source tree.
set -eu
out=${1:?usage: make-corpus.sh <folder>}
der="$out/DerGetValue"
key="$out/KeyDecoder"
work="$out/work"
rm -rf "$der" "$key" "$work"
mkdir -p "$der" "$key" "$work"

# RSA: SubjectPublicKeyInfo, PKCS#8, PKCS#1 private and public.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/rsa.pem" 2>/dev/null
openssl pkey -in "$work/rsa.pem" -pubout -outform DER -out "$key/rsa.spki"
openssl pkcs8 -topk8 -nocrypt -in "$work/rsa.pem" -outform DER -out "$key/rsa.p8"
openssl rsa -in "$work/rsa.pem" -traditional -outform DER -out "$key/rsa.p1" 2>/dev/null
openssl rsa -in "$work/rsa.pem" -RSAPublicKey_out -outform DER -out "$key/rsa.p1pub" 2>/dev/null

# EC on three curves: SubjectPublicKeyInfo (plain and compressed), PKCS#8, SEC1.
for curve in P-256 P-384 P-521; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$curve -pkeyopt ec_param_enc:named_curve \
        -out "$work/$curve.pem"
    openssl pkey -in "$work/$curve.pem" -pubout -outform DER -out "$key/$curve.spki"
    openssl ec -in "$work/$curve.pem" -pubout -conv_form compressed -outform DER -out "$key/$curve.cspki" 2>/dev/null
    openssl pkcs8 -topk8 -nocrypt -in "$work/$curve.pem" -outform DER -out "$key/$curve.p8"
    openssl ec -in "$work/$curve.pem" -outform DER -out "$key/$curve.sec1" 2>/dev/null
done
# The system's attribute form of a point: OCTET STRING { X || Y }.
printf '\004\010\001\002\003\004\005\006\007\010' > "$key/point.octets"

# Structures for the element readers: a certificate, a CMS message (BER with
# indefinite lengths), a PKCS#12 file, a request and an explicit curve.
openssl req -new -x509 -key "$work/P-256.pem" -subj "/CN=fuzz seed/O=uvn/C=DE" -days 1 \
    -outform DER -out "$der/cert.der"
printf 'seed content' > "$work/content.txt"
openssl req -x509 -key "$work/P-256.pem" -subj "/CN=signer" -days 1 -out "$work/cert.pem"
openssl cms -sign -in "$work/content.txt" -signer "$work/cert.pem" -inkey "$work/P-256.pem" \
    -outform DER -out "$der/signed.cms" -stream 2>/dev/null || \
openssl cms -sign -in "$work/content.txt" -signer "$work/cert.pem" -inkey "$work/P-256.pem" \
    -outform DER -out "$der/signed.cms"
openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/P-256.pem" -passout pass:seed \
    -out "$der/bundle.p12"
openssl req -new -key "$work/rsa.pem" -subj "/CN=request" -outform DER -out "$der/request.der"
openssl ecparam -name prime256v1 -param_enc explicit -outform DER -out "$der/explicit.der"
cp "$key"/rsa.p8 "$key"/P-384.spki "$der/"

# Hand-made BER: indefinite lengths, nesting, long-form lengths.
printf '\060\200\002\001\005\000\000' > "$der/indefinite"
printf '\060\200\060\200\005\000\000\000\000\000' > "$der/nested-indefinite"
printf '\044\200\004\002\252\273\004\001\314\000\000' > "$der/segmented-octets"
printf '\060\201\003\002\001\001' > "$der/long-form"
printf '\006\011\053\006\001\004\001\202\067\024\002' > "$der/oid"
rm -rf "$work"
