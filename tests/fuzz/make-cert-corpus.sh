#!/bin/sh
# Seed corpus of the certificate decoder, made with the openssl command:
#   make-cert-corpus.sh <folder>
# writes <folder>/CertDecoder/: RSA and EC certificates with and without
# extensions, a version 1 certificate and a UTF-8 multi-valued subject.
# Keys are made fresh and never kept in the source tree.
set -eu
out=${1:?usage: make-cert-corpus.sh <folder>}
cert="$out/CertDecoder"
work="$out/cert-work"
rm -rf "$cert" "$work"
mkdir -p "$cert" "$work"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/ca.key" 2>/dev/null
openssl req -x509 -key "$work/ca.key" -subj "/C=SE/O=Seed/CN=Seed CA" -days 2 -out "$work/ca.pem"
openssl x509 -in "$work/ca.pem" -outform DER -out "$cert/rsa-ca.der"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.key"
printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2\nsubjectAltName=email:a@b.c,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@d.e\nbasicConstraints=CA:FALSE\n' \
    > "$work/ext.cnf"
openssl req -new -utf8 -key "$work/ec.key" -subj "/C=DE/O=Müller/CN=Jörg+serialNumber=7" -out "$work/ec.csr"
openssl x509 -req -in "$work/ec.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 7 -days 2 \
    -extfile "$work/ext.cnf" -outform DER -out "$cert/ec-leaf.der" 2>/dev/null
openssl x509 -req -in "$work/ec.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 8 -days 2 \
    -outform DER -out "$cert/ec-v1.der" 2>/dev/null
openssl req -x509 -key "$work/ec.key" -subj "/CN=EC self" -days 2 -outform DER -out "$cert/ec-self.der"
printf '\000\000' > "$cert/empty"
# The certificate store's files: each certificate as a ".cer" (choice 0)
# and a ".prop" of two records (choice 1).
store="$out/CertStoreFiles"
rm -rf "$store"
mkdir -p "$store"
for file in "$cert"/*.der; do
    { printf '\000'; cat "$file"; } > "$store/$(basename "$file" .der).cer"
done
printf '\001\013\000\000\000\004\000\000\000n\000\000\000\002\000\000\000\001\000\000\000x' > "$store/two.prop"
rm -rf "$work"
