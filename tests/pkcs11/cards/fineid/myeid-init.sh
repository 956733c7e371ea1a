#!/usr/bin/env bash
# A blank simulated MyEID applet (cardsim_server --family myeid
# myeid/blank.txt) behind a private pcscd and vpcd, initialised by
# pkcs11-tool --init-token through the built module from the profile
# configuration of tests/data/myeid-init ([SmartCardProfile myeid]): the
# token is listed with the section's label and number, the user logs in
# with the PIN the configuration gives (a wrong one is refused), the SO's
# --init-pin is tried and recorded, one RSA-2048 key is made in the card
# with --keypairgen and one OpenSSL made is imported with p11tool (the
# known refusal of pkcs11-tool's --write-object is recorded), and both
# sign what OpenSSL verifies.  An EC P-256 --keypairgen is tried and
# recorded: the applet's mechanisms are the RSA ones.  OpenSC's myeid
# driver then reads the same applet: pkcs15-tool --dump must show the user
# PIN and both keys; its name for the card, the objects its module lists
# against ours and the errors in its log are recorded.
# Usage: myeid-init.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
# MYEID_INIT_KEEP=folder keeps the test's files (the trace among them).
if [ -n "${MYEID_INIT_KEEP:-}" ]; then trap 'rm -rf "$MYEID_INIT_KEEP"; cp -r "$out" "$MYEID_INIT_KEEP"; cleanup' EXIT; fi
{
  printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' "$module" "$out/trace.txt"
  cat "$source/tests/data/myeid-init/profile.cfg"
} > "$out/global.cfg"
: > "$out/local.cfg"
card_family=myeid start_card myeid/blank.txt
peer() { LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
so=87654321

tool --init-token --label myeid --so-pin "$so" > "$out/init.txt" 2>&1 ||
  { cat "$out/init.txt" >&2; tail -40 "$out/trace.txt" >&2 || true; fail "--init-token failed"; }
tool -L > "$out/list.txt"
expect "MyEID init token" "$out/list.txt"
expect "4711000000000106" "$out/list.txt"
tool --login --pin 123456 -O > "$out/login.txt" 2>&1 ||
  { cat "$out/login.txt" >&2; fail "the user PIN of the configuration is refused"; }
if tool --login --pin 654321 -O > "$out/wrong.txt" 2>&1; then fail "a wrong PIN logs in"; fi

if tool --login --login-type so --so-pin "$so" --init-pin --new-pin 123456 > "$out/init-pin.txt" 2>&1; then
  echo "--init-pin: done"
else
  echo "--init-pin: refused (recorded)"
  cat "$out/init-pin.txt"
fi
tool --login --pin 123456 -O > /dev/null || fail "the user PIN no longer logs in after --init-pin"

tool --login --pin 123456 --keypairgen --key-type rsa:2048 --id 02 --label made > "$out/keygen.txt" 2>&1 ||
  { cat "$out/keygen.txt" >&2; tail -40 "$out/trace.txt" >&2 || true; fail "--keypairgen of RSA-2048 failed"; }
if tool --login --pin 123456 --keypairgen --key-type EC:prime256v1 --id 03 --label ec > "$out/keygen-ec.txt" 2>&1; then
  echo "--keypairgen EC P-256: made"
else
  echo "--keypairgen EC P-256: refused (recorded; the applet lists RSA mechanisms only)"
fi

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$out/imported.pem" 2>/dev/null
if tool --login --pin 123456 --write-object "$out/imported.pem" --type privkey --id 01 --label imported \
  > "$out/write.txt" 2>&1; then
  echo "pkcs11-tool --write-object of the private key: imported"
else
  echo "pkcs11-tool --write-object of the private key: refused (CKA_EXTRACTABLE defaults to true)"
  command -v p11tool >/dev/null || { echo "p11tool is not installed"; exit 77; }
  GNUTLS_PIN=123456 peer p11tool --provider "$module" --login --write --load-privkey "$out/imported.pem" \
    --label imported --id 01 "pkcs11:token=MyEID%20init%20token" > "$out/write.txt" 2>&1 ||
    { cat "$out/write.txt" >&2; fail "p11tool --write of the private key failed"; }
fi
tool --login --pin 123456 -O > "$out/objects.txt"
expect "label:      made" "$out/objects.txt"
expect "label:      imported" "$out/objects.txt"

printf 'signed on the initialised MyEID applet' > "$out/message.txt"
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

# The peer: OpenSC's myeid driver reads the applet our module initialised.
opensc=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
[ -e "$opensc" ] && command -v pkcs15-tool >/dev/null || exit 0
atr=$(printf '%s' 3BF51800008131FE454D794549449A | sed 's/../&:/g; s/:$//')
printf 'app default {\n  debug = 3;\n  debug_file = %s;\n  card_drivers = myeid;\n  card_atr %s {\n    driver = "myeid";\n  }\n}\n' \
  "$out/opensc.log" "$atr" > "$out/opensc.conf"
export OPENSC_CONF="$out/opensc.conf"
opensc-tool -n > "$out/peer-name.txt" 2>&1 || true
echo "OpenSC names the card: $(tail -1 "$out/peer-name.txt")"
pkcs15-tool --dump > "$out/peer-dump.txt" 2>&1 || { cat "$out/peer-dump.txt" >&2; fail "pkcs15-tool --dump failed"; }
grep -E "^(PIN|Private RSA Key|Public RSA Key) " "$out/peer-dump.txt" || true
expect "PIN [User PIN]" "$out/peer-dump.txt"
expect "Private RSA Key [made]" "$out/peer-dump.txt"
expect "Private RSA Key [imported]" "$out/peer-dump.txt"
pkcs11-tool --module "$opensc" -O > "$out/peer-objects.txt" 2>&1 || true
ids() { awk '/ Object;/ { kind = $1 } /^  ID:/ { print kind, $2 }' "$1" | sort; }
tool -O > "$out/our-public.txt"
ids "$out/our-public.txt" > "$out/our-ids.txt"
ids "$out/peer-objects.txt" > "$out/peer-ids.txt"
if diff "$out/our-ids.txt" "$out/peer-ids.txt" > "$out/ids.diff"; then
  echo "OpenSC lists the same public objects: $(tr '\n' ' ' < "$out/our-ids.txt")"
else
  echo "OpenSC lists other public objects than our module (recorded):"
  cat "$out/ids.diff"
fi
# Commands OpenSC sent that the simulated applet refused, by status word.
grep -oE "returning with: -?[0-9]+ \([^)]*\)" "$out/opensc.log" | sort | uniq -c | head -10 || true
