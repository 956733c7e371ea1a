#!/usr/bin/env bash
# The generic ISO card (cardsim_server --family iso cardlib/image.txt) behind
# a private pcscd and vpcd, served by the test card library named in
# [SmartCard Libraries]: pkcs11-tool over the built module finds a token
# (a card no driver serves is "not recognized"), lists the library's
# mechanisms and draws random bytes through the library's GET CHALLENGE;
# GnuTLS's p11tool shows the texts the library gave the card.  A card taken
# out and put back is served again.
# Usage: cardlib-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
library="$build/tests/modules/uvncardlib.so"
[ -f "$library" ] || fail "no test card library at $library"
test_configuration
printf '[SmartCardReader]\nDetect=60\nPoll=100\n[SmartCard Libraries]\n1=%s\n' "$library" > "$out/global.cfg"
: > "$out/local.cfg"
export UVNCARDLIB_LOG="$out/calls.txt"
card_family=iso start_card cardlib/image.txt

served() {
  tool -L > "$out/slots.txt"
  expect "token state:   uninitialized" "$out/slots.txt"
  if grep -q "token not recognized" "$out/slots.txt"; then
    fail "the card is not served"
  fi
}
served
tool -M > "$out/mechanisms.txt"
expect "RSA-X-509, keySize={1024,4096}, hw, decrypt, sign" "$out/mechanisms.txt"
tool --generate-random 24 --output-file "$out/random.bin"
same "random bytes" 24 "$(stat -c %s "$out/random.bin")"
expect "ISO test card Initialize" "$out/calls.txt"
expect "ISO test card GenerateRandom" "$out/calls.txt"

if command -v p11tool >/dev/null; then
  if [ -n "$asan" ]; then
    LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0 p11tool --provider "$module" --list-tokens > "$out/tokens.txt" 2>/dev/null
  else
    p11tool --provider "$module" --list-tokens > "$out/tokens.txt" 2>/dev/null
  fi
  expect "Label: UVN Card Library ISO test card" "$out/tokens.txt"
  expect "Manufacturer: UVN Card Library" "$out/tokens.txt"
  expect "Model: ISO test card" "$out/tokens.txt"
  expect "Serial: 123450001234567" "$out/tokens.txt"
fi

# Out and in again: each card gets the library anew, and lets it go.
card_line remove
card_line insert
: > "$out/calls.txt"
served
expect "ISO test card Initialize" "$out/calls.txt"
expect "ISO test card Terminate" "$out/calls.txt"
echo "the ISO card served by the card library through pkcs11-tool"
