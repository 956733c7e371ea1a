#!/usr/bin/env bash
# The simulated SND card (cardsim_server --family snd, snd/image.txt: a
# PKCS#15 application whose private keys are listed in the card's own key
# directory 4401, PIN 1 1234 and PIN 2 5678, serial number 534E44000001)
# behind a private pcscd and vpcd, through the built module and OpenSC's
# pkcs11-tool: one token per PIN, the two keys of the directory the driver
# hands out (labels and ids the card's), a signature with each verified by
# OpenSSL, and pkcs11-tool's --test.
# The card takes PIN 2 only after PIN 1.  With build/bin/uvn -ssoserver
# running under [SingleSignOn] UseCache and PIN 1 stored there for the
# card's number ("uvn -set logon"), the signature with the key of PIN 2 in
# a process of its own takes PIN 1 from the cache (fetched once, then
# remembered): each VERIFY of PIN 2 in that process's exchanges follows a
# VERIFY of PIN 1, and no PIN is in any trace.  The key of PIN 2 carries user consent; the run sets [SmartCard
# PKCS15] IgnoreUserConsent, as pkcs11-tool's context-specific login on
# such a key is refused by the session layer (CKR_USER_ANOTHER_ALREADY_
# LOGGED_IN) whatever the card.
# OpenSC's oberthur driver is run on the same card in the same reader and
# what it reads is recorded.
# Usage: snd-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
unset DISPLAY WAYLAND_DISPLAY UVN_UI
launcher="$build/bin/uvn"
sso_pid=""
finish() {
  [ -n "$sso_pid" ] && kill -9 "$sso_pid" 2>/dev/null
  cleanup
}
trap finish EXIT
export XDG_RUNTIME_DIR="$out/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
write_global() { # trace file, UseCache
  printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
  printf '[SmartCard PKCS15]\nIgnoreUserConsent=true\n' >> "$out/global.cfg"
  printf '[SingleSignOn]\nSharedPrefix=snd%s\nUseCache=%s\n[Trace]\nFile=%s\n' "$$" "$2" "$1" >> "$out/global.cfg"
}
write_global "$out/trace.txt" 0
: > "$out/local.cfg"
card_family=snd start_card snd/image.txt
data="$source/tests/data/snd"
opensc=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
card_atr=3B1E96806977E30301020304000A009000

tool -L > "$out/slots.txt"
expect "token label        : SND test card (PIN 1)" "$out/slots.txt"
expect "token label        : SND test card (PIN 2)" "$out/slots.txt"
expect "token model        : CosmopolIC" "$out/slots.txt"
# The ids are those of the card's own directory (SHA-1 of each modulus).
for name in key-aut key-sign; do
  id=$(openssl rsa -in "$data/$name.pem" -noout -modulus | cut -d= -f2 | xxd -r -p | openssl sha1 -binary | xxd -p -c 64)
  printf '%s %s\n' "$name" "$id" >> "$out/ids.txt"
done
printf 'signed on the simulated SND card' > "$out/message.txt"
sign() { # key name, PIN, slot option...
  local name=$1 pin=$2 id
  id=$(sed -n "s/^$name //p" "$out/ids.txt")
  shift 2
  tool "$@" --login --pin "$pin" --sign --id "$id" -m SHA256-RSA-PKCS --input-file "$out/message.txt" \
    --output-file "$out/$name.sig" || fail "no signature with $name"
  openssl pkey -in "$data/$name.pem" -pubout > "$out/$name-public.pem"
  openssl dgst -sha256 -verify "$out/$name-public.pem" -signature "$out/$name.sig" "$out/message.txt"
}

# PIN 1 from the cached-card server, before any PIN reached the card.
write_global "$out/trace-sso.txt" 1
"$launcher" -ssoserver > "$out/sso.txt" 2>&1 &
sso_pid=$!
for _ in $(seq 1 100); do
  ls "$XDG_RUNTIME_DIR/uvn" 2>/dev/null | grep -q "CachedCard" && break
  sleep 0.1
done
ls "$XDG_RUNTIME_DIR/uvn" 2>/dev/null | grep -q "CachedCard" || fail "no cached-card channel: $(cat "$out/sso.txt")"
"$launcher" -set logon -number 534E44000001 -user snd -password 1234
write_global "$out/trace-second.txt" 1
sign key-sign 5678 --slot-index 1
# PIN 1 comes from the cache once; every VERIFY of PIN 2 follows one of
# PIN 1 (the remembered one).
same "PIN 1 fetched from the cache" 1 "$(grep -c "CardSND - PIN 1 taken from the cache" "$out/trace-second.txt" || true)"
grep -o "   00 20 00 0[12] 04" "$out/trace-second.txt" | awk '{ print $4 }' | tr -d '\n' > "$out/verifies.txt"
echo "VERIFY references in the second process: $(cat "$out/verifies.txt")"
[[ "$(cat "$out/verifies.txt")" =~ ^(0102)+$ ]] || fail "VERIFY of PIN 2 without PIN 1 first: $(cat "$out/verifies.txt")"
"$launcher" -ssoserver stop || true
wait "$sso_pid" 2>/dev/null || true
sso_pid=""
write_global "$out/trace.txt" 0

# One token per PIN: the key of PIN 1 on the first, the key of PIN 2 on the
# second.
tool --login --pin 1234 -O > "$out/objects-1.txt"
tool --slot-index 1 --login --pin 5678 -O > "$out/objects-2.txt"
expect "label:      key aut + enc" "$out/objects-1.txt"
expect "label:      key sign" "$out/objects-2.txt"
expect "ID:         $(sed -n 's/^key-aut //p' "$out/ids.txt")" "$out/objects-1.txt"
expect "ID:         $(sed -n 's/^key-sign //p' "$out/ids.txt")" "$out/objects-2.txt"
sign key-aut 1234
# The mechanisms of the slot: raw RSA on the card, PKCS#1 over it.
tool -M > "$out/mechanisms.txt"
expect "RSA-X-509, keySize={1024,2048}, hw" "$out/mechanisms.txt"
expect "RSA-PKCS, keySize=" "$out/mechanisms.txt"
aut=$(sed -n 's/^key-aut //p' "$out/ids.txt")
# Raw RSA: the card's own m^d, which OpenSSL takes back to m.
{ printf '\000\001'; head -c 93 /dev/zero | tr '\000' '\377'; printf '\000'; head -c 32 /dev/urandom; } > "$out/block.bin"
tool --login --pin 1234 --sign --id "$aut" -m RSA-X-509 --input-file "$out/block.bin" --output-file "$out/raw.bin"
openssl pkeyutl -verifyrecover -pubin -inkey "$out/key-aut-public.pem" -pkeyopt rsa_padding_mode:none \
  -in "$out/raw.bin" -out "$out/recovered.bin"
cmp "$out/block.bin" "$out/recovered.bin" || fail "the raw signature is not m^d"
# A cryptogram of OpenSSL's opened on the card.
printf 'a secret for the card' > "$out/secret.txt"
openssl pkeyutl -encrypt -pubin -inkey "$out/key-aut-public.pem" -in "$out/secret.txt" -out "$out/cryptogram.bin"
tool --login --pin 1234 --decrypt --id "$aut" -m RSA-PKCS --input-file "$out/cryptogram.bin" --output-file "$out/plain.txt"
cmp "$out/secret.txt" "$out/plain.txt" || fail "the card's decryption differs from the secret"

tool --test --login --pin 1234 > "$out/test.txt" 2>&1 || { cat "$out/test.txt" >&2; fail "pkcs11-tool --test failed"; }
expect "No errors" "$out/test.txt"
for file in "$out"/trace*.txt; do
  if grep -q "31 32 33 34\|31323334\|35 36 37 38\|35363738" "$file"; then
    fail "a trace holds a PIN ($file)"
  fi
done

# The peer: OpenSC 0.23's oberthur driver ("AuthentIC.v2/CosmopolIC.v4")
# on the same card in the same reader, its ATR given to the driver.
if command -v opensc-tool >/dev/null && [ -e "$opensc" ]; then
  atr=$(printf '%s' "$card_atr" | sed 's/../&:/g; s/:$//')
  printf 'app default {\n  debug = 3;\n  debug_file = %s;\n  card_atr %s {\n    driver = "oberthur";\n  }\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n' \
    "$out/opensc.log" "$atr" > "$out/opensc.conf"
  export OPENSC_CONF="$out/opensc.conf"
  opensc-tool -n > "$out/peer-name.txt" 2>&1 || true
  pkcs15-tool -D > "$out/peer-pkcs15.txt" 2>&1 || true
  echo "recorded: OpenSC names the card: $(tr '\n' ' ' < "$out/peer-name.txt")"
  sed 's/^/recorded: pkcs15-tool: /' "$out/peer-pkcs15.txt" | head -20
  # The commands OpenSC's driver sent and the card's answers.
  grep -A1 "^Outgoing APDU\|^Incoming APDU" "$out/opensc.log" 2>/dev/null | grep -v "^--\|APDU" |
    head -12 | sed 's/^/recorded: opensc APDU: /' || true
  unset OPENSC_CONF
fi
echo "SND card listed and signed with both keys through pkcs11-tool"
