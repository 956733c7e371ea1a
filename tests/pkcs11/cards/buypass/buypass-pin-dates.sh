#!/usr/bin/env bash
# The PIN change dates of the simulated Buypass card (cardsim_server
# --family buypass buypass/image.txt, whose public data record holds a PIN
# change date of 2020) with a PIN expiry of 90 days, through the built
# module and OpenSC's pkcs11-tool: the token first asks for a new PIN, a
# PIN change writes today's date into the record, a new process reads it
# back as the "Last Update PIN" data object and the token no longer asks.
# No peer reads the card's application (see buypass-pkcs11-tool.sh).
# Usage: buypass-pin-dates.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[SmartCard]\nPinExpire=90\n' "$module" \
  > "$out/global.cfg"
: > "$out/local.cfg"
card_family=buypass start_card buypass/image.txt

tool -L > "$out/before.txt"
expect "user PIN to be changed" "$out/before.txt"

tool --login --pin 1234 --change-pin --new-pin 4321 > "$out/change.txt"
today=$(date -u +%Y%m%d)

tool --login --pin 4321 --read-object --type data --label "Last Update PIN" --output-file "$out/date.txt"
case "$(cat "$out/date.txt")" in
  "$today"??????Z) ;;
  *) fail "the change date read back is '$(cat "$out/date.txt")', not of today ($today)" ;;
esac

tool -L > "$out/after.txt"
if grep -q "user PIN to be changed" "$out/after.txt"; then
  fail "the token still asks for a new PIN after the change"
fi
echo "PIN change dates: ok"
