#!/usr/bin/env bash
# A blank simulated SetCOS 4.4 card (cardsim_server --family setcos
# setcos/image-blank44.txt) behind a private pcscd and vpcd, initialised by
# pkcs11-tool --init-token through the built module from the profile
# configuration of tests/data/setcos-init ([SmartCardProfile setcos]): the
# token is listed with the section's label and number, the user logs in
# with the PIN the configuration gives, the SO's --init-pin is tried, one
# RSA key is imported with --write-object (a key OpenSSL made) and one made
# in the card with --keypairgen, and both sign what OpenSSL verifies.
# pkcs11-tool's --write-object of the key is refused (the module keeps keys
# whose CKA_EXTRACTABLE defaults to true off the card), and the SO's
# --init-pin asks for a new SO PIN: both are recorded, and p11tool imports
# the key.  OpenSC's setcos driver then reads the same card (pkcs15-tool
# --dump and pkcs11-tool with OpenSC's module): the PIN and both keys must
# be listed; where it reads otherwise the disagreement is recorded.
# Usage: setcos-init.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
# SETCOS_INIT_KEEP=folder keeps the test's files (the trace among them).
if [ -n "${SETCOS_INIT_KEEP:-}" ]; then trap 'rm -rf "$SETCOS_INIT_KEEP"; cp -r "$out" "$SETCOS_INIT_KEEP"; cleanup' EXIT; fi
{
  printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' "$module" "$out/trace.txt"
  cat "$source/tests/data/setcos-init/profile.cfg"
} > "$out/global.cfg"
: > "$out/local.cfg"
card_family=setcos start_card setcos/image-blank44.txt
opensc=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
# Another program over the module (the sanitizer's runtime first in the
# instrumented tree).
peer() { LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
card_atr=3B9F94801FC30068104405014649534531C807900018
# The blank card's administrator key is its transport key; the profile
# replaces it by the SO PIN given to the initialisation (16 bytes).
transport='@ABCDEFGHIJKLMNO'

tool --init-token --label setcos --so-pin "$transport" > "$out/init.txt" ||
  { cat "$out/init.txt" >&2; fail "--init-token failed"; }
tool -L > "$out/list.txt"
expect "SetCOS init token" "$out/list.txt"
expect "4711000000000044" "$out/list.txt"
tool --login --pin 123456 -O > "$out/login.txt" || { cat "$out/login.txt" >&2; fail "the user PIN of the configuration is refused"; }
if tool --login --pin 654321 -O > "$out/wrong.txt" 2>&1; then fail "a wrong PIN logs in"; fi

# The SO sets the user PIN; what the module does with it is recorded.
if tool --login --login-type so --so-pin "$transport" --init-pin --new-pin 123456 > "$out/init-pin.txt" 2>&1; then
  echo "--init-pin: done"
else
  echo "--init-pin: refused"
  cat "$out/init-pin.txt"
fi
tool --login --pin 123456 -O > /dev/null || fail "the user PIN no longer logs in after --init-pin"

# A key OpenSSL made, imported into the card's key store; one made in the
# card.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$out/imported.pem" 2>/dev/null
# pkcs11-tool's --write-object gives no CKA_EXTRACTABLE, whose default for
# a private key is true, and the module keeps extractable keys off cards:
# it is refused.  p11tool marks the key not extractable and imports it.
if tool --login --pin 123456 --write-object "$out/imported.pem" --type privkey --id 01 --label imported \
  > "$out/write.txt" 2>&1; then
  echo "pkcs11-tool --write-object of the private key: imported"
else
  echo "pkcs11-tool --write-object of the private key: refused (CKA_EXTRACTABLE defaults to true)"
  command -v p11tool >/dev/null || { echo "p11tool is not installed"; exit 77; }
  GNUTLS_PIN=123456 peer p11tool --provider "$module" --login --write --load-privkey "$out/imported.pem" \
    --label imported --id 01 "pkcs11:token=SetCOS%20init%20token" > "$out/write.txt" 2>&1 ||
    { cat "$out/write.txt" >&2; fail "p11tool --write of the private key failed"; }
fi
tool --login --pin 123456 --keypairgen --key-type rsa:1024 --id 02 --label made > "$out/keygen.txt" 2>&1 ||
  { cat "$out/keygen.txt" >&2; fail "--keypairgen failed"; }
tool --login --pin 123456 -O > "$out/objects.txt"
expect "label:      imported" "$out/objects.txt"
expect "label:      made" "$out/objects.txt"

printf 'signed on the initialised SetCOS card' > "$out/message.txt"
openssl pkey -in "$out/imported.pem" -pubout -out "$out/imported-public.pem"
tool --read-object --type pubkey --id 02 --output-file "$out/made-public.der" ||
  fail "the public key of the key made in the card cannot be read"
openssl pkey -pubin -inform DER -in "$out/made-public.der" -out "$out/made-public.pem"
for id in 01 02; do
  public="$out/imported-public.pem"
  [ "$id" = 02 ] && public="$out/made-public.pem"
  tool --login --pin 123456 --sign --id $id -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
    --output-file "$out/signature-$id.bin" || fail "key $id does not sign"
  openssl dgst -sha256 -verify "$public" -signature "$out/signature-$id.bin" "$out/message.txt" ||
    fail "OpenSSL does not verify the signature of key $id"
done

# The peer: OpenSC's setcos driver reads the card our module initialised.
# It must list the user PIN and both keys; where it reads otherwise, what
# it gives is recorded.
[ -e "$opensc" ] || exit 0
atr=$(printf '%s' "$card_atr" | sed 's/../&:/g; s/:$//')
printf 'app default {\n  debug = 3;\n  debug_file = %s;\n  card_drivers = setcos;\n  card_atr %s {\n    driver = "setcos";\n  }\n}\n' \
  "$out/opensc.log" "$atr" > "$out/opensc.conf"
export OPENSC_CONF="$out/opensc.conf"
pkcs15-tool --dump > "$out/peer-dump.txt" 2>&1 || { cat "$out/peer-dump.txt" >&2; fail "pkcs15-tool --dump failed"; }
cat "$out/peer-dump.txt"
expect "PIN [User PIN]" "$out/peer-dump.txt"
expect "Private RSA Key [imported]" "$out/peer-dump.txt"
expect "Private RSA Key [made]" "$out/peer-dump.txt"
pkcs11-tool --module "$opensc" -O > "$out/peer-objects.txt" 2>&1 || true
# "<kind> <id>" of every object, sorted: OpenSC lists what our module lists.
ids() { awk '/ Object;/ { kind = $1 } /^  ID:/ { print kind, $2 }' "$1" | sort; }
tool -O > "$out/our-public.txt"
ids "$out/our-public.txt" > "$out/our-ids.txt"
ids "$out/peer-objects.txt" > "$out/peer-ids.txt"
if ! diff "$out/our-ids.txt" "$out/peer-ids.txt" > "$out/ids.diff"; then
  echo "OpenSC lists other public objects than our module (recorded):"
  cat "$out/ids.diff"
fi
# OpenSC's login with the user PIN: its setcos driver answers the PIN
# command itself (sc_pin_cmd) for this AODF entry, without sending it to
# the card; what it says is recorded.
if ! pkcs11-tool --module "$opensc" --login --pin 123456 -O > "$out/peer-login.txt" 2>&1; then
  echo "OpenSC's login with the user PIN fails (recorded):"
  grep -m1 "sc_pin_cmd: returning with" "$out/opensc.log" || tail -3 "$out/peer-login.txt"
fi
