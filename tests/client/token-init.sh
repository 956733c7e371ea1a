#!/usr/bin/env bash
# Token initialisation and reset as an administrator meets them:
# build/bin/uvn -inittoken personalises a factory CardOS 4.3 card behind a
# private pcscd and vpcd with the profile of tests/data/cardos-init, then
# -resettoken resets it; pkcs11-tool (our module) and OpenSC's pkcs15-tool
# (its own CardOS driver), each a process of its own, read what the card
# holds.
# Usage: token-init.sh BUILD_DIR SOURCE_DIR card
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
uvn="$build/bin/uvn"
test_configuration
start_card factory 4
# The test profile under a one-word name; its own PUK is 12345678 and its
# label "CardOS init token".
{
  printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module"
  sed 's/^\[SmartCardProfile CardOS Test\]/[SmartCardProfile CardOSTest]/' \
    "$source/tests/data/cardos-init/profile.cfg"
} > "$out/global.cfg"
: > "$out/local.cfg"
# The start key of the card: 16 bytes, "0123456789ABCDEF" in hex; the SO
# PIN object takes its first eight.
key=0x30313233343536373839414243444546
no_side_channel() { # what
  if grep -qiE '^(puk|label)=' "$out/local.cfg"; then
    cat "$out/local.cfg" >&2
    fail "$1: the local configuration still holds Puk or Label"
  fi
}
code() { # command...: its exit code
  set +e
  "$@" > /dev/null 2>&1
  echo $?
  set -e
}

# A SO PIN whose hex form holds no hex digit is refused before anything
# reaches the card (CKR_ATTRIBUTE_VALUE_INVALID).
same "exit code with a SO PIN of '0x30zz'" 19 \
  "$(code "$uvn" -inittoken -slotid 1 -profile CardOSTest -sopin 0x30zz -puk 87654321 -label Demo)"
no_side_channel "refused SO PIN"
tool -L > "$out/factory.txt"
expect "token state:   uninitialized" "$out/factory.txt"
# A start key of two bytes: the card's initialisation fails, the keys go
# all the same.
[ "$(code "$uvn" -inittoken -slotid 1 -profile CardOSTest -sopin 0x3031 -puk 87654321 -label Demo)" != 0 ] ||
  fail "a start key of two bytes initialised the card"
no_side_channel "failed initialisation"

# The personalisation with the user's PUK and label, on the first slot
# with a token (no -slotid).
"$uvn" -inittoken -profile CardOSTest -sopin $key -puk 87654321 -label Demo
no_side_channel "personalisation"
tool -L > "$out/personalised.txt"
expect "token label        : Demo" "$out/personalised.txt"
serial=$(sed -n 's/^  serial num *: //p' "$out/personalised.txt" | head -1)
[[ "$serial" =~ ^[0-9]{16}$ ]] || fail "serial number '$serial'"
# The card had a serial number (the profile's), so it keeps it.
same "serial number" 4711000000000001 "$serial"
# OpenSC's driver unblocks the user PIN with the PUK given, not with the
# profile's own.
atr=$(sed -n 's/^LastAtr=//p' "$out/local.cfg" | sed 's/../&:/g; s/:$//' | tr 'A-F' 'a-f')
printf 'app default {\n  enable_default_driver = true;\n  card_drivers = cardos;\n  card_atr %s {\n    driver = "cardos";\n  }\n}\n' \
  "$atr" > "$out/opensc.conf"
if command -v pkcs15-tool > /dev/null; then
  export OPENSC_CONF="$out/opensc.conf"
  [ "$(code pkcs15-tool --unblock-pin --auth-id 01 --puk 12345678 --new-pin 111111)" != 0 ] ||
    fail "the profile's own PUK unblocked the PIN"
  pkcs15-tool --unblock-pin --auth-id 01 --puk 87654321 --new-pin 222222 > /dev/null
  tool --slot 1 --login --pin 222222 -O > /dev/null || fail "the unblocked PIN does not log in"
  unset OPENSC_CONF
fi

# The reset: a wrong SO PIN gives 6 and leaves the card as it is; the SO
# PIN of the card (the first eight bytes of the start key) resets it.
tool --slot 1 -O > "$out/objects-before.txt"
same "reset with a wrong SO PIN" 6 "$(code "$uvn" -resettoken -slotid 1 -sopin 11111111)"
tool -L > "$out/after-wrong.txt"
cmp -s "$out/personalised.txt" "$out/after-wrong.txt" || fail "a refused reset changed the token"
tool --slot 1 -O > "$out/objects-after.txt"
cmp -s "$out/objects-before.txt" "$out/objects-after.txt" || fail "a refused reset changed the objects"
same "reset without -slotid" 6 "$(code "$uvn" -resettoken -sopin 01234567)"
"$uvn" -resettoken -slotid 1 -sopin 01234567
tool -L > "$out/reset.txt"
expect "token label        : Demo" "$out/reset.txt"
echo "token-init $mode: all checks passed"
