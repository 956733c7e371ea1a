#!/usr/bin/env bash
# The simulated JCOP card (cardsim_server --family jcop jcop/image.txt, a
# PKCS#15 image with the user PIN 1234 and an RSA-2048 key of id 45) behind
# a private pcscd and vpcd, through the built module and OpenSC's
# pkcs11-tool: the token and its objects, a signature OpenSSL verifies, a
# 256-byte cryptogram of OpenSSL's opened on the card (the two-part
# transfer of the decryption buffer), pkcs11-tool's --test without errors,
# raw RSA refused at init ([SmartCard] BlockRawAlgorithm is on by default)
# and PSS and OAEP either verified by OpenSSL or refused at init, the
# certificate's serial number as its DER INTEGER gives it, and a key pair
# made on the card whose signature OpenSSL verifies with the
# public key pkcs11-tool reads back.
# OpenSC 0.23 has no driver of this card (opensc-tool --list-drivers).
# Usage: jcop-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
: > "$out/local.cfg"
card_family=jcop start_card jcop/image.txt
# pkcs11-tool with its messages kept, for the calls that must be refused
# (the sanitizer's runtime first in the instrumented tree, as tool has it).
attempt() { # output file, arguments
  local file=$1
  shift
  LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$module" "$@" > "$file" 2>&1
}
data="$source/tests/data/jcop"

tool -L > "$out/slots.txt"
expect "token label        : JCOP test card" "$out/slots.txt"

tool -O > "$out/public.txt"
expect "Certificate Object; type = X.509 cert" "$out/public.txt"
expect "label:      RSA certificate" "$out/public.txt"
tool --read-object --type cert --id 45 --output-file "$out/cert.der"
openssl x509 -inform DER -in "$out/cert.der" -pubkey -noout > "$out/public.pem"
openssl pkey -in "$data/rsa-key.pem" -pubout > "$out/image-public.pem"
cmp "$out/public.pem" "$out/image-public.pem" || fail "the certificate is not that of the image's key"

tool --login --pin 1234 -O > "$out/private.txt"
expect "Private Key Object; RSA" "$out/private.txt"
expect "label:      RSA key" "$out/private.txt"

printf 'signed on the simulated JCOP card' > "$out/message.txt"
tool --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/signature.bin"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/message.txt"

# A 2048-bit cryptogram: 256 bytes, put into the card's buffer in halves.
printf 'a secret for the card' > "$out/secret.txt"
openssl pkeyutl -encrypt -pubin -inkey "$out/public.pem" -in "$out/secret.txt" -out "$out/cryptogram.bin"
tool --login --pin 1234 --decrypt --id 45 -m RSA-PKCS --input-file "$out/cryptogram.bin" \
  --output-file "$out/plain.txt"
cmp "$out/secret.txt" "$out/plain.txt" || fail "the card's decryption differs from the secret"

tool --test --login --pin 1234 > "$out/test.txt" || { cat "$out/test.txt" >&2; fail "pkcs11-tool --test failed"; }
expect "No errors" "$out/test.txt"

tool -M > "$out/mechanisms.txt"
expect "RSA-PKCS" "$out/mechanisms.txt"
if grep -q "^  RSA-X-509" "$out/mechanisms.txt"; then
  fail "raw RSA is listed"
fi
# Raw RSA, PSS and OAEP: a result OpenSSL accepts where listed, else
# refused at init.
head -c 256 /dev/zero > "$out/block.bin"
if attempt "$out/raw.txt" --login --pin 1234 --sign --id 45 -m RSA-X-509 \
     --input-file "$out/block.bin" --output-file "$out/raw.bin"; then
  fail "a raw signature was made"
fi
expect "CKR_MECHANISM_INVALID" "$out/raw.txt"
if grep -q "^  RSA-PKCS-PSS" "$out/mechanisms.txt"; then
  tool --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS-PSS --input-file "$out/message.txt" \
    --output-file "$out/pss.bin"
  openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -verify "$out/public.pem" \
    -signature "$out/pss.bin" "$out/message.txt"
elif attempt "$out/pss.txt" --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS-PSS \
       --input-file "$out/message.txt" --output-file "$out/pss.bin"; then
  fail "an unlisted PSS signature was made"
else
  expect "CKR_MECHANISM_INVALID" "$out/pss.txt"
fi
if ! grep -q "^  RSA-PKCS-OAEP" "$out/mechanisms.txt"; then
  openssl pkeyutl -encrypt -pubin -inkey "$out/public.pem" -pkeyopt rsa_padding_mode:oaep -in "$out/secret.txt" \
    -out "$out/oaep.bin"
  if attempt "$out/oaep-run.txt" --login --pin 1234 --decrypt --id 45 -m RSA-PKCS-OAEP \
       --input-file "$out/oaep.bin" --output-file "$out/oaep.txt"; then
    fail "an unlisted OAEP decryption was made"
  fi
  expect "CKR_MECHANISM_INVALID" "$out/oaep-run.txt"
fi

# The certificate's serial number as pkcs11-tool decodes CKA_SERIAL_NUMBER
# (a DER INTEGER): the certificate's own.
tool -O --type cert > "$out/certs.txt"
serial=$(openssl x509 -inform DER -in "$out/cert.der" -noout -serial | cut -d= -f2 | tr 'A-F' 'a-f')
if [ $(( ${#serial} % 2 )) -ne 0 ]; then serial="0$serial"; fi
grep -qi "serial:     $serial" "$out/certs.txt" || { cat "$out/certs.txt" >&2; fail "serial number $serial not shown"; }

# A key pair made on the card, in the key file the card offers for it.
tool --login --pin 1234 --keypairgen --key-type rsa:2048 --id 46 --label "Card key" > "$out/keygen.txt" ||
  { cat "$out/keygen.txt" >&2; fail "no key pair was made"; }
tool --read-object --type pubkey --id 46 --output-file "$out/new-public.der"
openssl pkey -pubin -inform DER -in "$out/new-public.der" -out "$out/new-public.pem"
tool --login --pin 1234 --sign --id 46 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/new-signature.bin"
openssl dgst -sha256 -verify "$out/new-public.pem" -signature "$out/new-signature.bin" "$out/message.txt"

if command -v opensc-tool >/dev/null; then
  opensc-tool --list-drivers > "$out/drivers.txt"
  if grep -qiw "jcop" "$out/drivers.txt"; then
    echo "OpenSC now lists a driver of this card: let a test run it" >&2
    exit 1
  fi
fi
echo "JCOP card read, signed, decrypted and given a new key through pkcs11-tool"
