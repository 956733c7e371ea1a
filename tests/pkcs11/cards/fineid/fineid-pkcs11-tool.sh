#!/usr/bin/env bash
# The simulated FINEID version 3 card (cardsim_server --family fineid3
# fineid/image-v3.txt: the user PIN 1234, an RSA-2048 key of id 45 and an
# EC P-256 key of id 46 named by their references) behind a private pcscd
# and vpcd, through the built module and pkcs11-tool: -O lists both keys,
# the RSA key signs with PKCS#1 v1.5 (PSS is tried and recorded) and the EC
# key with ECDSA, and OpenSSL verifies each with the image's key.  Then
# the FINEID v2 card (--family fineid fineid/image-v2.txt): its RSA key
# signs with PKCS#1 v1.5 the SetCOS way and OpenSSL verifies; OpenSC's
# setcos driver reads the same card (opensc-tool -n, pkcs15-tool --dump)
# and must show the PIN and the key.
# Usage: fineid-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' "$module" \
  "$out/trace.txt" > "$out/global.cfg"
: > "$out/local.cfg"
# FINEID_KEEP=folder keeps the test's files (the trace among them).
if [ -n "${FINEID_KEEP:-}" ]; then trap 'rm -rf "$FINEID_KEEP"; cp -r "$out" "$FINEID_KEEP"; cleanup' EXIT; fi
card_family=fineid3 start_card fineid/image-v3.txt
data="$source/tests/data/fineid"

tool -L > "$out/list.txt"
expect "FINEID v3 test card" "$out/list.txt"
tool --login --pin 1234 -O > "$out/objects.txt"
expect "Private Key Object; RSA" "$out/objects.txt"
expect "Private Key Object; EC" "$out/objects.txt"
openssl pkey -in "$data/rsa-key.pem" -pubout -out "$out/rsa-public.pem"
openssl pkey -in "$data/ec-key.pem" -pubout -out "$out/ec-public.pem"

printf 'signed on the simulated FINEID v3 card' > "$out/message.txt"
tool --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/pkcs1.bin" || fail "the RSA key does not sign with PKCS#1 v1.5"
openssl dgst -sha256 -verify "$out/rsa-public.pem" -signature "$out/pkcs1.bin" "$out/message.txt" ||
  fail "OpenSSL does not verify the PKCS#1 v1.5 signature"
# PSS: the PKCS#15 profile refuses the mechanism's parameters today
# ("Profile - Mechanism parameter not supported"); the driver's PSS is
# tested in process.  Which way it goes is recorded; a signature made must
# verify.
if tool --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS-PSS --mgf MGF1-SHA256 --salt-len -1 \
  --input-file "$out/message.txt" --output-file "$out/pss.bin" > "$out/pss.txt" 2>&1; then
  openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -verify "$out/rsa-public.pem" \
    -signature "$out/pss.bin" "$out/message.txt" || fail "OpenSSL does not verify the PSS signature"
else
  echo "PSS through the module: refused (recorded)"
fi
tool --login --pin 1234 --sign --id 46 -m ECDSA-SHA256 --signature-format openssl --input-file "$out/message.txt" \
  --output-file "$out/ecdsa.der" || fail "the EC key does not sign"
openssl dgst -sha256 -verify "$out/ec-public.pem" -signature "$out/ecdsa.der" "$out/message.txt" ||
  fail "OpenSSL does not verify the ECDSA signature"

stop_card
card_family=fineid start_card fineid/image-v2.txt
tool -L > "$out/list-v2.txt"
expect "FINEID v2 test card" "$out/list-v2.txt"
tool --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/v2.bin" || fail "the v2 card's RSA key does not sign"
openssl dgst -sha256 -verify "$out/rsa-public.pem" -signature "$out/v2.bin" "$out/message.txt" ||
  fail "OpenSSL does not verify the v2 card's signature"

opensc=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
[ -e "$opensc" ] && command -v pkcs15-tool >/dev/null || exit 0
atr=$(printf '%s' 3B7B180000806201545646696E454944 | sed 's/../&:/g; s/:$//')
printf 'app default {\n  debug = 3;\n  debug_file = %s;\n  card_drivers = setcos;\n  card_atr %s {\n    driver = "setcos";\n  }\n}\n' \
  "$out/opensc.log" "$atr" > "$out/opensc.conf"
export OPENSC_CONF="$out/opensc.conf"
opensc-tool -n > "$out/peer-name.txt" 2>&1 || true
echo "OpenSC names the v2 card: $(tail -1 "$out/peer-name.txt")"
pkcs15-tool --dump > "$out/peer-dump.txt" 2>&1 || { cat "$out/peer-dump.txt" >&2; fail "pkcs15-tool --dump failed"; }
grep -E "^(PIN|Private RSA Key|Public RSA Key) " "$out/peer-dump.txt" || true
expect "PIN [User PIN]" "$out/peer-dump.txt"
expect "Private RSA Key [RSA key]" "$out/peer-dump.txt"
