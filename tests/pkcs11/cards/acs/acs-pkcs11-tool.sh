#!/usr/bin/env bash
# The simulated ACS card (cardsim_server --family acs acs/image.txt) behind a
# private pcscd and vpcd, read through the built module by OpenSC's
# pkcs11-tool: the token, the certificate (inflated from the card's zlib
# object: the same bytes as the certificate the image was made from), the
# private key after the login, a signature OpenSSL verifies, a decryption
# of an openssl pkeyutl cryptogram, pkcs11-tool's --test without errors,
# raw RSA refused at init since the card pads what it signs itself, and a
# PIN change.
# OpenSC 0.23 has no driver of this family (opensc-tool --list-drivers); as
# a peer it reads the card's ATR.
# Usage: acs-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
: > "$out/local.cfg"
card_family=acs start_card acs/image.txt
data="$source/tests/data/acs"

tool -L > "$out/slots.txt"
expect "token label        : ACS Test Card" "$out/slots.txt"
expect "token model        : ACS" "$out/slots.txt"
expect "serial num         : 1122334455667788" "$out/slots.txt"

# Before the login: the certificate and the two data objects, no key.
tool -O > "$out/public.txt"
expect "Certificate Object; type = X.509 cert" "$out/public.txt"
expect "label:      ACS Certificate" "$out/public.txt"
expect "label:          'Card Serial Number'" "$out/public.txt"
if grep -q "Private Key Object" "$out/public.txt"; then
  fail "a private key is listed before the login"
fi
tool --read-object --type cert --id 01 --output-file "$out/cert.der"
cmp "$data/cert.der" "$out/cert.der" || fail "the certificate read is not the certificate of the image"
openssl x509 -inform DER -in "$out/cert.der" -pubkey -noout > "$out/public.pem"

tool --login --pin 1234 -O > "$out/private.txt"
expect "Private Key Object; RSA" "$out/private.txt"
expect "label:      ACS Key" "$out/private.txt"

# A signature of the card, verified by OpenSSL with the certificate's key.
printf 'signed on the simulated ACS card' > "$out/message.txt"
tool --login --pin 1234 --sign --id 01 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/signature.bin"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/message.txt"

# A cryptogram of OpenSSL's (PKCS #1 v1.5), opened on the card.
printf 'a secret for the card' > "$out/secret.txt"
openssl pkeyutl -encrypt -pubin -inkey "$out/public.pem" -in "$out/secret.txt" -out "$out/cryptogram.bin"
tool --login --pin 1234 --decrypt --id 01 -m RSA-PKCS --input-file "$out/cryptogram.bin" \
  --output-file "$out/plain.txt"
cmp "$out/secret.txt" "$out/plain.txt" || fail "the card's decryption differs from the secret"

# pkcs11-tool's own round of the token's functions.
tool --test --login --pin 1234 > "$out/test.txt" || { cat "$out/test.txt" >&2; fail "pkcs11-tool --test failed"; }
expect "No errors" "$out/test.txt"

# No raw RSA: not listed, and refused at init.
tool -M > "$out/mechanisms.txt"
expect "RSA-PKCS" "$out/mechanisms.txt"
for raw in RSA-X-509 RSA-PKCS-PSS RSA-PKCS-OAEP; do
  if grep -q "^  $raw" "$out/mechanisms.txt"; then
    fail "$raw is listed"
  fi
done
head -c 256 /dev/zero > "$out/block.bin"
if pkcs11-tool --module "$module" --login --pin 1234 --sign --id 01 -m RSA-X-509 \
     --input-file "$out/block.bin" --output-file "$out/raw.bin" > "$out/raw.txt" 2>&1; then
  fail "a raw signature was made"
fi
expect "CKR_MECHANISM_INVALID" "$out/raw.txt"

# A wrong PIN is refused; a changed PIN opens the keys, the old one no more.
if pkcs11-tool --module "$module" --login --pin 0000 -O > "$out/wrong.txt" 2>&1; then
  fail "a wrong PIN logged in"
fi
expect "CKR_PIN_INCORRECT" "$out/wrong.txt"
tool --change-pin --pin 1234 --new-pin 5678 > "$out/change.txt"
expect "PIN successfully changed" "$out/change.txt"
tool --login --pin 5678 -O > "$out/changed.txt"
expect "Private Key Object; RSA" "$out/changed.txt"
if pkcs11-tool --module "$module" --login --pin 1234 -O > "$out/old.txt" 2>&1; then
  fail "the old PIN still logs in"
fi

# The peer: OpenSC has no driver of the family, and reads the same ATR.
if command -v opensc-tool >/dev/null; then
  opensc-tool --list-drivers > "$out/drivers.txt"
  if grep -qiw "acs" "$out/drivers.txt"; then
    echo "OpenSC now lists a driver of this family: let a test run it" >&2
    exit 1
  fi
  opensc-tool -a > "$out/atr.txt" 2>&1
  expect "3b:95:95:40:ff:ae:01:03:00:00" "$out/atr.txt"
fi
echo "ACS card read, signed and decrypted through pkcs11-tool"
