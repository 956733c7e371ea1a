#!/usr/bin/env bash
# The simulated SetCOS 4.4 card (cardsim_server --family setcos
# setcos/image-44.txt, a PKCS#15 image with the user PIN 1234 and an
# RSA-2048 key of id 45) behind a private pcscd and vpcd, through the built
# module and OpenSC's pkcs11-tool: the objects, a signature OpenSSL
# verifies, a cryptogram of OpenSSL's opened on the card (sent in a chained
# part and a last part), pkcs11-tool's --test without errors, raw RSA with
# [SmartCard] BlockRawAlgorithm off giving m^d as OpenSSL computes it, and
# the certificate's serial number as its DER INTEGER gives it.
# Usage: setcos-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[SmartCard]\nBlockRawAlgorithm=false\n' \
  "$module" > "$out/global.cfg"
: > "$out/local.cfg"
card_family=setcos start_card setcos/image-44.txt
data="$source/tests/data/setcos"

tool -O > "$out/public.txt"
expect "Certificate Object; type = X.509 cert" "$out/public.txt"
expect "label:      RSA certificate" "$out/public.txt"
tool --read-object --type cert --id 45 --output-file "$out/cert.der"
openssl x509 -inform DER -in "$out/cert.der" -pubkey -noout > "$out/public.pem"
openssl pkey -in "$data/rsa-key.pem" -pubout > "$out/image-public.pem"
cmp "$out/public.pem" "$out/image-public.pem" || fail "the certificate is not that of the image's key"

tool --login --pin 1234 -O > "$out/private.txt"
expect "Private Key Object; RSA" "$out/private.txt"

printf 'signed on the simulated SetCOS card' > "$out/message.txt"
tool --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/signature.bin"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/message.txt"

printf 'a secret for the card' > "$out/secret.txt"
openssl pkeyutl -encrypt -pubin -inkey "$out/public.pem" -in "$out/secret.txt" -out "$out/cryptogram.bin"
tool --login --pin 1234 --decrypt --id 45 -m RSA-PKCS --input-file "$out/cryptogram.bin" \
  --output-file "$out/plain.txt"
cmp "$out/secret.txt" "$out/plain.txt" || fail "the card's decryption differs from the secret"

# Raw RSA: the card's own m^d, which OpenSSL takes back to m with the public
# key.
{ printf '\000\001'; head -c 221 /dev/zero | tr '\000' '\377'; printf '\000'; head -c 32 /dev/urandom; } > "$out/block.bin"
tool --login --pin 1234 --sign --id 45 -m RSA-X-509 --input-file "$out/block.bin" --output-file "$out/raw.bin"
openssl pkeyutl -verifyrecover -pubin -inkey "$out/public.pem" -pkeyopt rsa_padding_mode:none \
  -in "$out/raw.bin" -out "$out/recovered.bin"
cmp "$out/block.bin" "$out/recovered.bin" || fail "the raw signature is not m^d"

tool --test --login --pin 1234 > "$out/test.txt" || { cat "$out/test.txt" >&2; fail "pkcs11-tool --test failed"; }
expect "No errors" "$out/test.txt"

tool -O --type cert > "$out/certs.txt"
serial=$(openssl x509 -inform DER -in "$out/cert.der" -noout -serial | cut -d= -f2 | tr 'A-F' 'a-f')
if [ $(( ${#serial} % 2 )) -ne 0 ]; then serial="0$serial"; fi
grep -qi "serial:     $serial" "$out/certs.txt" || { cat "$out/certs.txt" >&2; fail "serial number $serial not shown"; }
echo "SetCOS card read, signed and decrypted through pkcs11-tool"
