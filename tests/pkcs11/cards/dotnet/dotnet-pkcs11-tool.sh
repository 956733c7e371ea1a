#!/usr/bin/env bash
# The simulated .NET cards (cardsim_server --family dotnet and dotnet-2)
# behind a private pcscd and vpcd, through the built module: the token of
# the recognised card (maker, model and serial number as the driver reads
# them from "cardid" or the card property; without a labels object the
# .NET profile names the token after the model, one slot per role), its
# mechanisms (raw RSA on the card, PSS and OAEP over it,
# no EC), as pkcs11-tool and p11tool list them.
# OpenSC 0.23 has no driver of this family (opensc-tool --list-drivers); as
# a peer it reads the card's ATR.
# Usage: dotnet-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
command -v p11tool >/dev/null || { echo "p11tool is not installed"; exit 77; }
test_configuration
# p11tool over the module, as tool is pkcs11-tool (with the sanitizer's
# runtime first in the instrumented tree).
p11() { LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 p11tool --provider "$(realpath "$module")" "$@" 2>/dev/null; }
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
: > "$out/local.cfg"

card_family=dotnet start_card ""
tool -L > "$out/slots.txt"
expect "token label        : IDPrime (basic)" "$out/slots.txt"
expect "token label        : IDPrime (administration)" "$out/slots.txt"
p11 --list-tokens > "$out/tokens.txt"
expect "Label: IDPrime (basic)" "$out/tokens.txt"
expect "Manufacturer: Gemalto" "$out/tokens.txt"
expect "Model: IDPrime .NET" "$out/tokens.txt"
# "cardid" holds the length-prefixed BCD number 1234567890.
expect "Serial: 1234567890" "$out/tokens.txt"

tool -M > "$out/mechanisms.txt"
expect "RSA-PKCS-KEY-PAIR-GEN, keySize={1024,2048}, hw, generate_key_pair" "$out/mechanisms.txt"
expect "RSA-X-509, keySize={1024,2048}, hw" "$out/mechanisms.txt"
expect "RSA-PKCS-PSS, keySize={1024,2048}" "$out/mechanisms.txt"
expect "RSA-PKCS-OAEP, keySize={1024,2048}" "$out/mechanisms.txt"
if grep -q "^  ECDSA" "$out/mechanisms.txt"; then
  fail "EC is listed without SimulateUnsupported"
fi

# The peer: OpenSC has no driver of the family, and reads the same ATR.
if command -v opensc-tool >/dev/null; then
  opensc-tool --list-drivers > "$out/drivers.txt"
  if grep -qiE "dotnet|\.net" "$out/drivers.txt"; then
    echo "OpenSC now lists a driver of this family: let a test run it" >&2
    exit 1
  fi
  opensc-tool -a > "$out/atr.txt" 2>&1
  expect "3b:16:96:41:73:74:72:69:64" "$out/atr.txt"
fi
stop_card

# The second ATR: the serial number is the card property (hex, its last 16
# characters in the token's field).
card_family=dotnet-2 start_card ""
p11 --list-tokens > "$out/tokens2.txt"
expect "Model: Vexlo Live .NET" "$out/tokens2.txt"
expect "Label: Vexlo Live (basic)" "$out/tokens2.txt"
expect "Serial: 030405060708090A" "$out/tokens2.txt"
echo ".NET cards recognised and listed through pkcs11-tool and p11tool"
