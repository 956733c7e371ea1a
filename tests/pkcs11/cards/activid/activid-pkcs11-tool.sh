#!/usr/bin/env bash
# The simulated ActivIdentity card (cardsim_server --family activid) behind
# a private pcscd and vpcd: pkcs11-tool lists its token through the built
# module, and the card factory names the family it chose.  The card's objects come with the card profile of a later build;
# the card layer's own test program (CardActivId) edits and signs.
# OpenSC 0.23 has no driver of this card (opensc-tool --list-drivers).
# Usage: activid-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
: > "$out/local.cfg"
card_family=activid start_card ""

tool -L > "$out/slots.txt"
# The card is in the first slot; without its profile the token is not yet
# initialised.  The factory recorded the driver it chose.
grep -A1 "^Slot 0 " "$out/slots.txt" | grep -q "token state:   uninitialized" ||
  { cat "$out/slots.txt" >&2; fail "no token in the card's slot"; }
expect "LastCard=ActivCard" "$out/local.cfg"
if command -v opensc-tool >/dev/null; then
  opensc-tool --list-drivers > "$out/drivers.txt"
  if grep -qiE "activ|crescendo" "$out/drivers.txt"; then
    echo "OpenSC now lists a driver of this card: let a test run it" >&2
    exit 1
  fi
fi
echo "ActivIdentity token listed through pkcs11-tool"
