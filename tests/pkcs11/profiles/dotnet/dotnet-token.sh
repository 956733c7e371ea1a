#!/usr/bin/env bash
# The simulated .NET card with its minidriver files (cardsim_server --family
# dotnet dotnet/image.txt, made by make_dotnet_image.py) behind a private
# pcscd and vpcd, through the built module: pkcs11-tool -L shows the token
# label, manufacturer and serial of the labels object and one slot per
# role; p11tool lists the same texts; the user logs in with the card's PIN
# and changes it; --init-token with the administrator key and the profile
# configuration [SmartCardProfile dotnet] (Reset=1, InitialPin) resets the
# card, and a new process sees the model's label and logs in with the
# initial PIN.
# No outside program confirms the files or the protocol: OpenSC 0.23 has no
# driver of this family (opensc-tool --list-drivers), which is asserted.
# Usage: dotnet-token.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
command -v p11tool >/dev/null || { echo "p11tool is not installed"; exit 77; }
test_configuration
p11() { LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 p11tool --provider "$(realpath "$module")" "$@" 2>/dev/null; }
{
  printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' "$module" "$out/trace.txt"
  printf '[SmartCardProfile dotnet]\nReset=1\nInitialPin=2580\n'
} > "$out/global.cfg"
: > "$out/local.cfg"
# The card's administrator key (triple DES), raw.
admin=0x00112233445566778899AABBCCDDEEFF1021324354657687

card_family=dotnet start_card dotnet/image.txt
tool -L > "$out/slots.txt"
expect "token label        : Vexlo Test Token (User)" "$out/slots.txt"
expect "token label        : Vexlo Test Token (Signing)" "$out/slots.txt"
expect "token label        : Vexlo Test Token (Administrator)" "$out/slots.txt"
expect "token manufacturer : Vexlo Card Works" "$out/slots.txt"
expect "serial num         : 1234567890" "$out/slots.txt"
p11 --list-tokens > "$out/tokens.txt"
expect "Label: Vexlo Test Token (User)" "$out/tokens.txt"
expect "Manufacturer: Vexlo Card Works" "$out/tokens.txt"
expect "Serial: 1234567890" "$out/tokens.txt"

tool --login --pin 1234 -O > "$out/login.txt" || { cat "$out/login.txt" >&2; fail "the card's PIN is refused"; }
if tool --login --pin 9999 -O > "$out/wrong.txt" 2>&1; then fail "a wrong PIN logs in"; fi
tool --change-pin --pin 1234 --new-pin 4711 > "$out/change.txt" 2>&1 ||
  { cat "$out/change.txt" >&2; fail "--change-pin failed"; }
# The change raised the PIN freshness of "cardcf" (5 containers, 7 files).
expect "ProfileDotNet - Cache freshness 5:7:4" "$out/trace.txt"
tool --login --pin 4711 -O > /dev/null || fail "the new PIN does not log in"
if tool --login --pin 1234 -O > /dev/null 2>&1; then fail "the old PIN still logs in"; fi

tool --init-token --label dotnet --so-pin "$admin" > "$out/init.txt" 2>&1 ||
  { cat "$out/init.txt" >&2; fail "--init-token failed"; }
expect "ProfileDotNet - Pin id 1 set to the initial pin" "$out/trace.txt"
# A new process: the labels object is gone, the label is the card model's.
tool -L > "$out/after.txt"
expect "token label        : IDPrime (basic)" "$out/after.txt"
if grep -qF "Vexlo Test Token" "$out/after.txt"; then fail "the old label survived the reset"; fi
tool --login --pin 2580 -O > /dev/null || fail "the initial PIN of the configuration does not log in"

if command -v opensc-tool >/dev/null; then
  opensc-tool --list-drivers > "$out/drivers.txt"
  if grep -qiE "dotnet|\.net" "$out/drivers.txt"; then
    echo "OpenSC now lists a driver of this family: let a test run it" >&2
    exit 1
  fi
fi
stop_card
echo ".NET token listed, PIN changed and the card initialised through pkcs11-tool and p11tool"
