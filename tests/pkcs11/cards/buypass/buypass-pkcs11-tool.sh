#!/usr/bin/env bash
# The simulated Buypass card (cardsim_server --family buypass
# buypass/image.txt) behind a private pcscd and vpcd, read through the
# built module by OpenSC's pkcs11-tool: the token of the pockets' PIN, the
# pockets' certificate and keys, a signature of the active pocket's key
# that OpenSSL verifies, raw RSA (the card's own operation) checked against
# OpenSSL's, PSS and OAEP padded by the module around it, a certificate made by openssl for the key of the pocket without
# one written with --write-object into that pocket, a certificate whose key
# is in no pocket refused, a key pair made on the card in the empty pocket
# and none once the role's pockets are full, pkcs11-tool's --test, and a
# pocket emptied through the module taking the next new key.
# OpenSC 0.23 has no driver of this family (opensc-tool --list-drivers),
# and no Debian program reads the application: no peer reads the card.
# Usage: buypass-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
: > "$out/local.cfg"
card_family=buypass start_card buypass/image.txt
data="$source/tests/data/buypass"
# pkcs11-tool with its messages, for the refusals (the instrumented module
# as tool runs it).
tool_said() { LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$module" "$@" 2>&1; }

tool -L > "$out/slots.txt"
expect "token label        : Buypass Test" "$out/slots.txt"
expect "token model        : BeIDo" "$out/slots.txt"
expect "token manufacturer : Buypass" "$out/slots.txt"
expect "serial num         : BP123456" "$out/slots.txt"

# Before the login: the certificate of pocket 0, the public keys of the
# pockets with a key and no certificate, and no private key.
tool -O > "$out/public.txt"
expect "Certificate Object; type = X.509 cert" "$out/public.txt"
expect "subject:    DN: C=NO, O=Buypass Test, CN=Buypass Test Logon" "$out/public.txt"
expect "Public Key Object; RSA 2048 bits" "$out/public.txt"
if grep -q "Private Key Object" "$out/public.txt"; then
  fail "a private key is listed before the login"
fi
tool --read-object --type cert --id 00 --output-file "$out/cert.der"
cmp "$data/logon-cert.der" "$out/cert.der" || fail "the certificate read is not the certificate of the image"
openssl x509 -inform DER -in "$out/cert.der" -pubkey -noout > "$out/public0.pem"

tool --login --pin 1234 -O > "$out/private.txt"
expect "Private Key Object; RSA" "$out/private.txt"
[ "$(grep -c "Private Key Object" "$out/private.txt")" = 2 ] || fail "not the two pockets' private keys"

# A signature of pocket 0's key (the module pads, the card computes raw
# RSA), verified by OpenSSL with the certificate's key.
printf 'signed on the simulated Buypass card' > "$out/message.txt"
tool --login --pin 1234 --sign --id 00 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/signature.bin"
openssl dgst -sha256 -verify "$out/public0.pem" -signature "$out/signature.bin" "$out/message.txt"

# Raw RSA is the card's own: OpenSSL's public operation on the card's
# result gives the block back.
openssl rand 255 | { printf '\0'; cat; } > "$out/block.bin"
tool --login --pin 1234 --sign --id 00 -m RSA-X-509 --input-file "$out/block.bin" --output-file "$out/raw.bin"
openssl pkeyutl -verifyrecover -pubin -inkey "$out/public0.pem" -pkeyopt rsa_padding_mode:none -in "$out/raw.bin" \
  -out "$out/recovered.bin"
cmp "$out/block.bin" "$out/recovered.bin" || fail "the card's raw RSA is not the key's"

# A cryptogram of OpenSSL's (PKCS #1 v1.5), opened on the card.
printf 'a secret for the card' > "$out/secret.txt"
openssl pkeyutl -encrypt -pubin -inkey "$out/public0.pem" -in "$out/secret.txt" -out "$out/cryptogram.bin"
tool --login --pin 1234 --decrypt --id 00 -m RSA-PKCS --input-file "$out/cryptogram.bin" \
  --output-file "$out/plain.txt"
cmp "$out/secret.txt" "$out/plain.txt" || fail "the card's decryption differs from the secret"

# PSS and OAEP, padded by the module around the card's raw RSA.
tool --login --pin 1234 --sign --id 00 -m SHA256-RSA-PKCS-PSS --mgf MGF1-SHA256 --salt-len 32 \
  --input-file "$out/message.txt" --output-file "$out/pss.bin"
openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify "$out/public0.pem" \
  -signature "$out/pss.bin" "$out/message.txt"
openssl pkeyutl -encrypt -pubin -inkey "$out/public0.pem" -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 \
  -pkeyopt rsa_mgf1_md:sha256 -in "$out/secret.txt" -out "$out/oaep.bin"
tool --login --pin 1234 --decrypt --id 00 -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 \
  --input-file "$out/oaep.bin" --output-file "$out/oaep-plain.txt"
cmp "$out/secret.txt" "$out/oaep-plain.txt" || fail "the OAEP decryption differs from the secret"

# A certificate of openssl's for pocket 1's key goes into pocket 1.
openssl req -new -x509 -key "$data/pocket1-key.pem" -subj "/CN=Pocket One/emailAddress=pocket.one@example.com" \
  -days 30 -outform DER -out "$out/pocket1.der" 2>/dev/null
tool --login --pin 1234 --write-object "$out/pocket1.der" --type cert --id 01 --label "Pocket One" \
  > "$out/write.txt"
tool -O > "$out/written.txt"
[ "$(grep -c "Certificate Object" "$out/written.txt")" = 2 ] || { cat "$out/written.txt" >&2; fail "the new certificate is not listed"; }
expect "CN=Pocket One" "$out/written.txt"
tool --read-object --type cert --id 01 --output-file "$out/read1.der"
cmp "$out/pocket1.der" "$out/read1.der" || fail "the certificate read back differs from the one written"

# A certificate whose key is in no pocket has no place on the card.
openssl req -new -x509 -newkey rsa:2048 -nodes -keyout "$out/other-key.pem" -subj "/CN=Stranger" -days 30 \
  -outform DER -out "$out/stranger.der" 2>/dev/null
if tool_said --login --pin 1234 --write-object "$out/stranger.der" --type cert --id 07 > "$out/stranger.txt"; then
  fail "a certificate without a pocket key was written"
fi
expect "CKR_DEVICE_MEMORY" "$out/stranger.txt"

# A key made on the card in the empty pocket 2 (its id is the pocket);
# its signature verifies with the public key the token gives.
tool --login --pin 1234 --keypairgen --key-type rsa:2048 --label "Made on card" > "$out/keygen.txt"
expect "Private Key Object; RSA" "$out/keygen.txt"
tool --read-object --type pubkey --id 02 --output-file "$out/public2.der"
openssl pkey -pubin -inform DER -in "$out/public2.der" -out "$out/public2.pem"
tool --login --pin 1234 --sign --id 02 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/signature2.bin"
openssl dgst -sha256 -verify "$out/public2.pem" -signature "$out/signature2.bin" "$out/message.txt"
# Every pocket of UPINO holds a key now: no room for another.
if tool_said --login --pin 1234 --keypairgen --key-type rsa:2048 > "$out/full.txt"; then
  fail "a key was made with every pocket of the role taken"
fi
expect "CKR_DEVICE_MEMORY" "$out/full.txt"

# pkcs11-tool's own round of the token's functions.
tool --test --login --pin 1234 > "$out/test.txt" || { cat "$out/test.txt" >&2; fail "pkcs11-tool --test failed"; }
expect "No errors" "$out/test.txt"

# Pocket 0 emptied through the module (its certificate, then its key) is
# free for the next key made on the card.
tool --login --pin 1234 --delete-object --type cert --id 00
tool --login --pin 1234 --delete-object --type privkey --id 00
tool --login --pin 1234 -O > "$out/emptied.txt"
if grep -q "ID:         00" "$out/emptied.txt"; then
  fail "pocket 0 still shows an object"
fi
tool --login --pin 1234 --keypairgen --key-type rsa:1024 --label "Again" > "$out/again.txt"
expect "ID:         00" "$out/again.txt"

# No peer: OpenSC has no driver of the family.
if command -v opensc-tool >/dev/null; then
  opensc-tool --list-drivers > "$out/drivers.txt"
  if grep -qiw "buypass" "$out/drivers.txt"; then
    echo "OpenSC now lists a driver of this family: let a test run it" >&2
    exit 1
  fi
fi
echo "Buypass card listed, signed, decrypted and written through pkcs11-tool"
