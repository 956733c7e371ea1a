#!/usr/bin/env bash
# The simulated SetCOS 4.4 card (cardsim_server --family setcos
# setcos/image-44.txt, a PKCS#15 image with the user PIN 1234 and an
# RSA-2048 key of id 45) behind a private pcscd and vpcd, through the built
# module and OpenSC's pkcs11-tool: the objects, a signature OpenSSL
# verifies, a cryptogram of OpenSSL's opened on the card (sent in a chained
# part and a last part), pkcs11-tool's --test without errors, raw RSA with
# [SmartCard] BlockRawAlgorithm off giving m^d as OpenSSL computes it, and
# the certificate's serial number as its DER INTEGER gives it.  OpenSC's
# setcos driver reads the same card in the same reader: it lists the same
# object ids, and its signature with key 45 is verified by OpenSSL or its
# disagreement on the local PIN's reference is recorded.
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
opensc=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
card_atr=3B9F94801FC30068104405014649534531C807900018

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

# The peer: OpenSC's setcos driver reads the same card in the same reader.
if [ -e "$opensc" ]; then
  atr=$(printf '%s' "$card_atr" | sed 's/../&:/g; s/:$//')
  printf 'app default {\n  debug = 9;\n  debug_file = %s;\n  card_drivers = setcos;\n  card_atr %s {\n    driver = "setcos";\n  }\n}\n' \
    "$out/opensc.log" "$atr" > "$out/opensc.conf"
  export OPENSC_CONF="$out/opensc.conf"
  opensc-tool -n > "$out/peer-name.txt" 2>&1 || true
  pkcs11-tool --module "$opensc" -O > "$out/peer-objects.txt" 2>&1 || true
  # "<kind> <id>" of every object, sorted.
  ids() { awk '/ Object;/ { kind = $1 } /^  ID:/ { print kind, $2 }' "$1" | sort; }
  ids "$out/public.txt" > "$out/our-ids.txt"
  ids "$out/peer-objects.txt" > "$out/peer-ids.txt"
  diff "$out/our-ids.txt" "$out/peer-ids.txt" || fail "OpenSC lists other objects than ours"
  grep -q "Certificate 45" "$out/peer-ids.txt" || fail "OpenSC lists no certificate 45"
  # Signing with key 45: OpenSC verifies the PIN by the AODF's reference 01
  # as it stands, where the 4.4 card addresses a local PIN as 81 and
  # answers 6A88 to 01.  That disagreement is recorded, not tuned away;
  # any other failure fails the test.
  if pkcs11-tool --module "$opensc" --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS \
       --input-file "$out/message.txt" --output-file "$out/peer-signature.bin" > "$out/peer-sign.txt" 2>&1; then
    openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/peer-signature.bin" "$out/message.txt"
  elif grep -A1 "^Outgoing APDU" "$out/opensc.log" | grep -q "^00 20 00 01 04" &&
       grep -A1 "^Incoming APDU" "$out/opensc.log" | grep -q "^6A 88"; then
    echo "recorded: OpenSC's VERIFY names the local PIN 01 without the local bit; the card answers 6A88"
  else
    cat "$out/peer-sign.txt" >&2
    fail "OpenSC did not sign"
  fi
  unset OPENSC_CONF
fi
echo "SetCOS card read, signed and decrypted through pkcs11-tool"
