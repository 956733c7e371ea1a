#!/usr/bin/env bash
# The simulated Taglio card (cardsim_server --family taglio: the applet with
# empty minidriver files and the user PIN 1234) behind a private pcscd and
# vpcd, through the built module and OpenSC's pkcs11-tool: the token, a key
# pair made on the card in a container, signatures OpenSSL verifies (PKCS#1
# v1.5 over the card's raw RSA, and the raw m^d itself), a certificate
# written to the container's file and read back unchanged, a data object
# created and read back, and the objects listed after the card comes back.
# No open program speaks this applet: OpenSC lists no driver of it.
# Usage: taglio-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
: > "$out/local.cfg"
card_family=taglio start_card ""

tool -L > "$out/slots.txt"
expect "token label        : Taglio SCA" "$out/slots.txt"
expect "token manufacturer : Taglio LLC" "$out/slots.txt"

tool --login --pin 1234 --keypairgen --key-type rsa:2048 --id 81 > "$out/keygen.txt" ||
  { cat "$out/keygen.txt" >&2; fail "no key pair was made"; }
tool --read-object --type pubkey --id 81 --output-file "$out/public.der"
openssl pkey -pubin -inform DER -in "$out/public.der" -out "$out/public.pem"

printf 'signed on the simulated Taglio card' > "$out/message.txt"
tool --login --pin 1234 --sign --id 81 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/signature.bin"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/message.txt"

# The raw m^d: OpenSSL's public operation gives the block back.
{ printf '\x00'; head -c 255 /dev/urandom; } > "$out/block.bin"
tool --login --pin 1234 --sign --id 81 -m RSA-X-509 --input-file "$out/block.bin" --output-file "$out/raw.bin"
openssl pkeyutl -verifyrecover -pubin -inkey "$out/public.pem" -pkeyopt rsa_padding_mode:none \
  -in "$out/raw.bin" -out "$out/recovered.bin"
cmp "$out/block.bin" "$out/recovered.bin" || fail "the raw signature does not recover the block"

# A certificate of more than 256 bytes (stored compressed by the driver).
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/other-key.pem" -subj "/CN=Taglio test" -days 2 \
  -outform DER -out "$out/cert.der" 2>/dev/null
tool --login --pin 1234 --write-object "$out/cert.der" --type cert --id 81 > /dev/null
tool --read-object --type cert --id 81 --output-file "$out/cert-back.der"
cmp "$out/cert.der" "$out/cert-back.der" || fail "the certificate read back differs"

printf 'a note kept on the card' > "$out/data.txt"
tool --login --pin 1234 --write-object "$out/data.txt" --type data --label "note" --application-label "tests" \
  > /dev/null
tool --login --pin 1234 -O > "$out/objects.txt"
expect "Private Key Object; RSA" "$out/objects.txt"
expect "Certificate Object; type = X.509 cert" "$out/objects.txt"
expect "label:          'note'" "$out/objects.txt"
tool --login --pin 1234 --read-object --type data --label "note" --output-file "$out/data-back.txt"
cmp "$out/data.txt" "$out/data-back.txt" || fail "the data object read back differs"

if command -v opensc-tool >/dev/null; then
  opensc-tool --list-drivers > "$out/drivers.txt"
  if grep -qiw "taglio" "$out/drivers.txt"; then
    echo "OpenSC now lists a driver of this card: let a test run it" >&2
    exit 1
  fi
fi
echo "Taglio card given a key, a certificate and a data object and signed through pkcs11-tool"
