#!/bin/sh
# Makes the certificates and card images of the simulated EstEID cards with
# OpenSSL: the authentication key and certificate (digitalSignature,
# keyEncipherment, dataEncipherment) and the signature key and certificate
# (nonRepudiation), both issued by a test CA made here and thrown away; the
# images image-gen3.txt and image-gen1.txt put the certificates into
# 3F00 EEEE AACE and DDCE and the keys into the card (the card's own files
# and PINs come with the personality, tests/cardsim/esteid).  The keys are
# made once with
#   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out auth-key.pem
#   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sign-key.pem
set -eu
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca-key.pem" -out "$tmp/ca.pem" -days 3650 \
    -subj "/C=EE/O=Test CA/CN=Test EstEID CA" 2>/dev/null
issue() {
    # issue <key> <common name> <serial> <key usage> <out>
    openssl req -new -key "$here/$1" -subj "/C=EE/O=ESTEID/CN=$2" -out "$tmp/req.pem"
    printf 'keyUsage=critical,%s\n' "$4" > "$tmp/ext.cnf"
    openssl x509 -req -in "$tmp/req.pem" -CA "$tmp/ca.pem" -CAkey "$tmp/ca-key.pem" -set_serial "$3" \
        -days 3650 -sha256 -extfile "$tmp/ext.cnf" -outform DER -out "$here/$5" 2>/dev/null
}
issue auth-key.pem "MANNIK,MARI-LIIS,48001010000" 4096 \
    "digitalSignature,keyEncipherment,dataEncipherment" auth-cert.der
issue sign-key.pem "MANNIK,MARI-LIIS,48001010000" 4097 nonRepudiation sign-cert.der
hex() { od -An -v -tx1 "$1" | tr -d ' \n' | tr a-f A-F; }
for generation in 1 3; do
    {
        echo "# The certificates and keys of the simulated EstEID card (generation $generation); made by make-esteid-images.sh."
        echo "ef 3F00EEEEAACE $(hex "$here/auth-cert.der")"
        echo "ef 3F00EEEEDDCE $(hex "$here/sign-cert.der")"
        echo "key 01 authenticate,decipher 01 auth-key.pem"
        echo "key 02 sign 02 sign-key.pem"
    } > "$here/image-gen$generation.txt"
done
