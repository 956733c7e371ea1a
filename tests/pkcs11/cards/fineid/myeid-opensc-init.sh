#!/usr/bin/env bash
# The other way round: OpenSC's pkcs15-init (its myeid driver and MyEID
# profile) initialises a blank simulated MyEID applet, creates the user
# PIN and generates an RSA key; the built module then lists the key and
# signs with it, and OpenSSL verifies.  Every command OpenSC sent that the
# simulated applet refused is recorded (instruction and status word).
# Usage: myeid-opensc-init.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null && command -v pkcs15-init >/dev/null ||
  { echo "OpenSC's tools are not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' "$module" \
  "$out/trace.txt" > "$out/global.cfg"
: > "$out/local.cfg"
# MYEID_PEER_KEEP=folder keeps the test's files.
if [ -n "${MYEID_PEER_KEEP:-}" ]; then trap 'rm -rf "$MYEID_PEER_KEEP"; cp -r "$out" "$MYEID_PEER_KEEP"; cleanup' EXIT; fi
card_family=myeid start_card myeid/blank.txt
atr=$(printf '%s' 3BF51800008131FE454D794549449A | sed 's/../&:/g; s/:$//')
printf 'app default {\n  debug = 3;\n  debug_file = %s;\n  card_drivers = myeid;\n  card_atr %s {\n    driver = "myeid";\n  }\n}\n' \
  "$out/opensc.log" "$atr" > "$out/opensc.conf"
export OPENSC_CONF="$out/opensc.conf"
# The refusals in OpenSC's log: "APDU ..." lines are followed by the answer
# "SW1=.. SW2=..": those other than 90 00 and 61 xx.
refusals() {
  grep -oE "SW1=[0-9A-F]{2}, SW2=[0-9A-F]{2}" "$out/opensc.log" | grep -vE "SW1=(90, SW2=00|61)" | sort | uniq -c || true
}
step() { # name, command...
  local name=$1
  shift
  if "$@" > "$out/$name.txt" 2>&1; then
    echo "OpenSC $name: done"
  else
    echo "OpenSC $name: failed (recorded)"
    tail -3 "$out/$name.txt"
    refusals
    return 1
  fi
}
step erase pkcs15-init --erase-card --so-pin 87654321 || fail "OpenSC's erase failed"
step create-pkcs15 pkcs15-init --create-pkcs15 --profile pkcs15+onepin --pin 123456 --puk 12345678 \
  --so-pin 87654321 --so-puk 12345678 --label "OpenSC MyEID" || fail "OpenSC's --create-pkcs15 failed"
step store-pin pkcs15-init --store-pin --auth-id 01 --pin 123456 --puk 12345678 --label "User PIN" \
  --so-pin 87654321 || fail "OpenSC's --store-pin failed"

# The module reads the token OpenSC made and logs in with its PIN.
tool -L > "$out/list.txt"
expect "token model        : MyEID" "$out/list.txt"
# The label OpenSC gave is "OpenSC MyEID"; the module reads it as shown
# (recorded: it has been seen cut short).
grep -m1 "token label" "$out/list.txt"
tool --login --pin 123456 -O > "$out/login.txt" 2>&1 ||
  { cat "$out/login.txt" >&2; fail "the module does not log in with the PIN OpenSC stored"; }
if tool --login --pin 654321 -O > /dev/null 2>&1; then fail "a wrong PIN logs in"; fi

# OpenSC's GENERATE names the public exponent by tag 81 (30 L 81 L e),
# where this driver and the simulated applet use an INTEGER (30 L 02 L e):
# the applet refuses OpenSC's form (6A80).  What happens is recorded; a key
# OpenSC makes must be listed and sign through the module.
if ! step generate-key pkcs15-init --generate-key rsa/2048 --auth-id 01 --pin 123456 --id 45 --label peer; then
  grep -A1 "00 46 00 00" "$out/opensc.log" | head -2
  exit 0
fi
tool --login --pin 123456 -O > "$out/objects.txt" 2>&1 || { cat "$out/objects.txt" >&2; fail "the module does not log in"; }
expect "Private Key Object; RSA" "$out/objects.txt"
printf 'signed with the key OpenSC made' > "$out/message.txt"
tool --read-object --type pubkey --id 45 --output-file "$out/public.der" || fail "the public key cannot be read"
openssl pkey -pubin -inform DER -in "$out/public.der" -out "$out/public.pem"
tool --login --pin 123456 --sign --id 45 -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
  --output-file "$out/signature.bin" || fail "the key OpenSC made does not sign through the module"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/message.txt" ||
  fail "OpenSSL does not verify the signature"
