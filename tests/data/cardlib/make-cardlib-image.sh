#!/usr/bin/env bash
# Makes the card image of the generic ISO card that the test card library
# serves (cardsim_server --family iso cardlib/image.txt): the serial-number
# file 3F00 0002, PIN 01 "1234" and a 2048-bit RSA key 01 (made by OpenSSL)
# that signs and deciphers after PIN 01.
# Usage: make-cardlib-image.sh (writes image.txt and rsa-key.pem beside it)
set -euo pipefail
cd "$(dirname "$0")"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-key.pem 2>/dev/null
cat > image.txt <<'IMAGE'
# The generic ISO card of the card-library tests (made by make-cardlib-image.sh; do not edit).
ef 3F000002 0012D68730390000
pin 01 1234
key 01 sign,decipher 01 rsa-key.pem
IMAGE
