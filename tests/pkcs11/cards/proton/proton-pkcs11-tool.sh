#!/usr/bin/env bash
# The simulated Proton / Prisma EP card (cardsim_server --family proton,
# proton/image.txt) behind a private pcscd and vpcd, through the built
# module and OpenSC's pkcs11-tool: the card is recognised by its ATR and
# its token listed with the plain profile (maker, model and the serial
# number of file 3F00 0002).  OpenSC 0.23 has no driver for the card: none
# of its drivers may claim it.
# Usage: proton-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
command -v p11tool >/dev/null || { echo "p11tool is not installed"; exit 77; }
test_configuration
p11() { LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 p11tool --provider "$(realpath "$module")" "$@" 2>/dev/null; }
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
: > "$out/local.cfg"
card_family=proton start_card proton/image.txt

tool -L > "$out/slots.txt"
expect "token state:   uninitialized" "$out/slots.txt"
p11 --list-tokens > "$out/tokens.txt"
expect "Label: Proton Prisma EP" "$out/tokens.txt"
expect "Manufacturer: Proton" "$out/tokens.txt"
expect "Model: Prisma EP" "$out/tokens.txt"
# 3F00 0002 holds 00 00 30 39 00 07: 00007 and 0000012345.
expect "Serial: 000070000012345" "$out/tokens.txt"
tool -M > "$out/mechanisms.txt"
expect "RSA-X-509, keySize={1024,1024}, hw" "$out/mechanisms.txt"

if command -v opensc-tool >/dev/null; then
  opensc-tool -n > "$out/peer-name.txt" 2>&1 || true
  grep -qi "unsupported card\|card not recognized\|No smart card" "$out/peer-name.txt" ||
    { cat "$out/peer-name.txt" >&2; fail "an OpenSC driver claims the Proton card"; }
  echo "recorded: OpenSC does not claim the card: $(tr '\n' ' ' < "$out/peer-name.txt")"
fi
echo "Proton card listed through pkcs11-tool"
