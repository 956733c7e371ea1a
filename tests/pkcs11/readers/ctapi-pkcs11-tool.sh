#!/usr/bin/env bash
# A card terminal behind a CT-API driver, end to end without pcscd: the
# test driver of tests/ctapi (a keypad terminal over the simulated CardOS
# card with cardos-pkcs15/image.txt) configured as [SmartCardReader CTAPI]
# entry 1, read through the built module by OpenSC's pkcs11-tool: the slot
# named from the terminal's manufacturer object, the token's objects, the
# login on the keypad (the driver's scripted digits, so pkcs11-tool sends
# no PIN), a signature with key 45 that OpenSSL verifies, and a cancel on
# the keypad refused.
# Usage: ctapi-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
driver="$build/tests/ctapi/libuvntestct.so"
[ -f "$driver" ] || fail "no test driver at $driver"
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\nCheckPinPad=1\n[SmartCardReader PCSC]\nEnable=0\n[SmartCardReader CTAPI]\nEnable=1\n1=1,1,%s\n' \
  "$module" "$driver" > "$out/global.cfg"
: > "$out/local.cfg"
export UVN_TEST_CTAPI_IMAGE=cardos-pkcs15/image.txt
# pkcs11-tool with its error messages (tool drops them), the sanitizer's
# runtime first in the instrumented tree.
refused() { # output file, arguments
  local file=$1
  shift
  if LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$module" "$@" > "$file" 2>&1; then
    fail "pkcs11-tool $* (keys '$UVN_TEST_CTAPI_KEYS') was not refused"
  fi
}

tool -L > "$out/slots.txt"
expect "UVNSM PAD10 1" "$out/slots.txt"
expect "token label        : CardOS test toke (User PIN)" "$out/slots.txt"
expect "PIN pad present" "$out/slots.txt"

tool -O > "$out/public.txt"
expect "Certificate Object; type = X.509 cert" "$out/public.txt"
tool --read-object --type cert --id 45 --output-file "$out/cert.der"
openssl x509 -inform DER -in "$out/cert.der" -pubkey -noout > "$out/public.pem"

# The PIN is typed on the terminal: the right one opens the keys.
export UVN_TEST_CTAPI_KEYS=123456
tool --login -O > "$out/private.txt"
expect "Private Key Object; RSA" "$out/private.txt"

printf 'signed behind a CT-API terminal' > "$out/message.txt"
tool --login --sign --id 45 -m SHA256-RSA-PKCS --input-file "$out/message.txt" --output-file "$out/signature.bin"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/message.txt"

# A cancel or a time-out on the keypad is no login, a wrong PIN typed is
# the card's refusal.
for keys in cancel:CKR_CANCEL timeout:CKR_CANCEL 999999:CKR_PIN_INCORRECT; do
  export UVN_TEST_CTAPI_KEYS=${keys%%:*}
  refused "$out/refused.txt" --login -O
  expect "${keys#*:}" "$out/refused.txt"
done

# A PIN change on the keypad: the old PIN and the new one are typed there
# (each run of pkcs11-tool gets a fresh card, so the wrong old PIN is
# refused by the same card that takes the right one).
export UVN_TEST_CTAPI_KEYS=999999/654321
refused "$out/change.txt" --change-pin
expect "CKR_PIN_INCORRECT" "$out/change.txt"
export UVN_TEST_CTAPI_KEYS=123456/654321
tool --change-pin > "$out/change.txt"
