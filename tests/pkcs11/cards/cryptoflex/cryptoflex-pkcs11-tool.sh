#!/usr/bin/env bash
# The simulated Cryptoflex card (cardsim_server --family cryptoflex
# cryptoflex/image.txt, a PKCS#15 image with CHV 1 "1234" and an RSA-1024
# key of id 45) behind a private pcscd and vpcd, through the built module
# and OpenSC's pkcs11-tool: the token and its objects, a SHA256-RSA-PKCS
# signature OpenSSL verifies (the module pads, the card computes raw RSA),
# an RSA-X-509 signature whose s^e OpenSSL finds to be the block (raw m^d),
# and a cryptogram of OpenSSL's opened on the card.  Then OpenSC's own
# driver of the card in the same reader: its pkcs11 module lists the same
# object ids as ours; what opensc-tool and pkcs15-tool read, and whether
# OpenSC's signature on the card verifies, is kept in the output folder and
# printed.
# Without its configured type the Cryptoflex card is an eGate card (its ATR
# fits that family's mask too): the eGate driver then lists it and computes
# its raw RSA.
# With "egate" the same for the eGate card (egate/image.txt, its key in
# the record files 0012 and 1012), OpenSC's driver of the family beside it.
# With "bull" the same for the Bull TBC80 card of the family (bull/
# image.txt, its key selected by its PIN), which no peer reads.
# Usage: cryptoflex-pkcs11-tool.sh BUILD_DIR SOURCE_DIR [cryptoflex|egate|bull]
set -euo pipefail
family=${3:-cryptoflex}
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
# Every Cryptoflex ATR also fits the eGate family's mask, which the factory
# tries first: the card is named by its configured type.
if [ "$family" = cryptoflex ]; then
  printf '[ATR]\nCryptoflex=3B951840FF6201020104\n' > "$out/local.cfg"
else
  : > "$out/local.cfg"
fi
card_family=$family start_card "$family/image.txt"
data="$source/tests/data/$family"

tool -L > "$out/slots.txt"
case "$family" in
  cryptoflex) expect "token label        : Cryptoflex test card" "$out/slots.txt"
              expect "token model        : Cryptoflex" "$out/slots.txt" ;;
  egate) expect "token label        : eGate test card" "$out/slots.txt"
         expect "token model        : eGate" "$out/slots.txt" ;;
  bull) expect "token label        : Bull TBC80 test card" "$out/slots.txt"
        expect "token model        : TBC80" "$out/slots.txt" ;;
esac

tool -O > "$out/public.txt"
expect "Certificate Object; type = X.509 cert" "$out/public.txt"
tool --read-object --type cert --id 45 --output-file "$out/cert.der"
openssl x509 -inform DER -in "$out/cert.der" -pubkey -noout > "$out/public.pem"
openssl pkey -in "$data/rsa-key.pem" -pubout > "$out/image-public.pem"
cmp "$out/public.pem" "$out/image-public.pem" || fail "the certificate is not that of the image's key"

tool --login --pin 1234 -O > "$out/private.txt"
expect "Private Key Object; RSA" "$out/private.txt"
expect "label:      RSA key" "$out/private.txt"

printf 'signed on the simulated %s card' "$family" > "$out/message.txt"
tool --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/signature.bin"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/message.txt"

# Raw RSA: the card's m^d of a 128-byte block is OpenSSL's.
{ printf '\x00'; head -c 127 /dev/urandom; } > "$out/block.bin"
tool --login --pin 1234 --sign --id 45 -m RSA-X-509 --input-file "$out/block.bin" --output-file "$out/raw.bin"
openssl pkeyutl -verifyrecover -pubin -inkey "$out/public.pem" -pkeyopt rsa_padding_mode:none -in "$out/raw.bin" \
  -out "$out/recovered.bin"
cmp "$out/block.bin" "$out/recovered.bin" || fail "the card's raw RSA is not the block's m^d"

printf 'a secret for the card' > "$out/secret.txt"
openssl pkeyutl -encrypt -pubin -inkey "$out/public.pem" -in "$out/secret.txt" -out "$out/cryptogram.bin"
tool --login --pin 1234 --decrypt --id 45 -m RSA-PKCS --input-file "$out/cryptogram.bin" \
  --output-file "$out/plain.txt"
cmp "$out/secret.txt" "$out/plain.txt" || fail "the card's decryption differs from the secret"

# The Cryptoflex card without its configured type: the eGate driver.
if [ "$family" = cryptoflex ]; then
  : > "$out/local.cfg"
  tool -L > "$out/slots-egate.txt"
  expect "token model        : eGate" "$out/slots-egate.txt"
  tool --login --pin 1234 --sign --id 45 -m RSA-X-509 --input-file "$out/block.bin" \
    --output-file "$out/raw-egate.bin"
  cmp "$out/raw.bin" "$out/raw-egate.bin" || fail "the eGate driver's raw RSA on the Cryptoflex card differs"
fi

# OpenSC's driver of the card, in the same reader.
opensc=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
case "$family" in
  cryptoflex) atr=3b:95:18:40:ff:62:01:02:01:04 ;;
  egate) atr=3b:95:18:40:ff:62:04:01:01:05 ;;
  *) atr= ;;
esac
if [ -n "$atr" ] && command -v opensc-tool >/dev/null && [ -f "$opensc" ]; then
  export OPENSC_CONF="$out/opensc.conf"
  # OpenSC 0.23 builds only the Cyberflex side of its driver of this
  # family: the card's ATR is given to it.
  printf 'app default {\n  card_atr %s {\n    driver = "cyberflex";\n  }\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n' \
    "$atr" > "$OPENSC_CONF"
  opensc-tool -a > "$out/opensc-atr.txt" 2>&1 || true
  opensc-tool -c cyberflex -s 'C0 A4 00 00 02 3F 00' -s '00 A4 00 00 02 3F 00' > "$out/opensc-apdu.txt" 2>&1 || true
  sed 's/^/opensc-tool: /' "$out/opensc-atr.txt" "$out/opensc-apdu.txt"
  opensc-tool -n > "$out/opensc-name.txt" 2>&1 || true
  pkcs15-tool -D > "$out/opensc-pkcs15.txt" 2>&1 || true
  echo "OpenSC names the card: $(cat "$out/opensc-name.txt")"
  sed 's/^/pkcs15-tool: /' "$out/opensc-pkcs15.txt"
  ids() { sed -n 's/^ *ID: *\([0-9a-f]*\)$/\1/p' "$1" | sort -u; }
  tool -O > "$out/ours.txt"
  pkcs11-tool --module "$opensc" -O > "$out/opensc-objects.txt" 2>&1 || true
  [ "$(ids "$out/ours.txt")" = "$(ids "$out/opensc-objects.txt")" ] ||
    { cat "$out/opensc-objects.txt" >&2; fail "OpenSC lists other object ids: $(ids "$out/opensc-objects.txt" | tr '\n' ' ')"; }
  # OpenSC's signature on the same card, recorded (its driver's own
  # commands; not asserted).
  if pkcs11-tool --module "$opensc" --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS \
       --input-file "$out/message.txt" --output-file "$out/opensc-signature.bin" > "$out/opensc-sign.txt" 2>&1 &&
     openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/opensc-signature.bin" "$out/message.txt" \
       >> "$out/opensc-sign.txt" 2>&1; then
    echo "OpenSC's signature on the card: verified by OpenSSL"
  else
    echo "OpenSC's signature on the card: not made or not verified:"
    sed 's/^/  /' "$out/opensc-sign.txt"
  fi
fi
echo "$family card read, signed (padded and raw) and decrypted through pkcs11-tool"
