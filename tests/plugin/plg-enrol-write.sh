#!/usr/bin/env bash
# What the CA made goes back to the token, end to end through the
# launcher's stdio host on a fresh soft token of our module: the request of
# "CreateRequest" is issued by openssl x509 -req, written back with
# "Certificate" and "WriteCertificate" (once as Base64, once as "0x" hex)
# and pkcs11-tool lists one certificate with the key's CKA_ID; "Sign" with
# it passes openssl cms -verify.  A PKCS#12 of openssl pkcs12 -export
# -legacy is refused with a wrong ImportPassword and imported with the
# right one (p11tool lists its key and certificate); "CreateToken" adds
# slot 101 and "DeleteToken" takes it away with its file.
# On softhsm2, "DeleteKey" of an id that two public keys share deletes
# neither.
# Usage: plg-enrol-write.sh BUILD_DIR SOURCE_DIR soft LAUNCHER
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
. "${BASH_SOURCE%/*}/stdio-steps.sh"
launcher=$4
driver="$source/tests/plugin/stdio-driver.py"
test_configuration
pin=135790
printf '[SoftToken]\n1=%s/first.tkn\n' "$out" > "$out/local.cfg"
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Plugin]\nAllowed=uvn,1\n' \
  "$module" "$out/trace.txt" > "$out/global.cfg"
p11() {
  if [ -n "$asan" ]; then
    LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0 p11tool --provider "$module" "$@"
  else
    p11tool --provider "$module" "$@"
  fi
}
certificates() { # slot; the certificate lines of pkcs11-tool
  tool --slot "$1" --list-objects --type cert > "$out/certs.txt" || true
}
invoked() { # method expected
  invoke "$1"
  [ "$reply" = "$2" ] || fail "$1 gave $reply, not $2: $(grep 'PlgRegUtil\|HelperPkcs11' "$out/trace.txt" | tail -5)"
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/ca.key" \
  -subj "/CN=Write Test CA" -days 2 -out "$out/ca.pem" 2>/dev/null

start_host
set_prop Password "$pin"
set_prop Subject "CN=Write Test,O=Test"
set_prop KeySize1 2048
set_prop KeyUsage1 0xC0
invoked CreateRequest 0
get_prop Request
printf '%s' "$reply" | base64 -d > "$out/req.der"
openssl x509 -req -inform DER -in "$out/req.der" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial \
  -days 2 -outform DER -out "$out/user.der" 2>"$out/x509.txt" || fail "openssl x509 -req: $(cat "$out/x509.txt")"
id=$(openssl req -inform DER -in "$out/req.der" -noout -pubkey | openssl rsa -pubin -noout -modulus 2>/dev/null \
  | cut -d= -f2 | xxd -r -p | openssl sha1 -binary | head -c 8 | xxd -p)

# Base64, then the same as "0x" hex: one certificate, the key's id.
set_prop Password "$pin"
set_prop Certificate "$(base64 -w0 "$out/user.der")"
invoked WriteCertificate 0
set_prop Password "$pin"
set_prop Certificate "0x$(xxd -p "$out/user.der" | tr -d '\n')"
invoked WriteCertificate 0
certificates 100
same "certificates on the token" 1 "$(grep -c 'Certificate Object' "$out/certs.txt")"
expect "ID:         $id" "$out/certs.txt"

# The engine signs with it; openssl verifies under the CA.
head -c 512 /dev/urandom > "$out/data.bin"
set_prop Password "$pin"
set_prop Certificate "$(base64 -w0 "$out/user.der")"
set_prop Data "$(base64 -w0 "$out/data.bin")"
invoked Sign 0
get_prop Signature
printf '%s' "$reply" | python3 -c 'import sys, urllib.parse; sys.stdout.buffer.write(urllib.parse.unquote_to_bytes(sys.stdin.read()))' \
  > "$out/message.der"
openssl cms -verify -binary -inform DER -in "$out/message.der" -CAfile "$out/ca.pem" -out "$out/content.bin" \
  2>"$out/cms.txt" || fail "openssl cms -verify refused the signature: $(cat "$out/cms.txt")"
cmp -s "$out/content.bin" "$out/data.bin" || fail "the signed content differs"

# A PKCS#12 file: the wrong password is 0xA0 and leaves nothing, the right
# one imports key and certificate.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/p12.key" -subj "/CN=Pfx Holder" -days 2 \
  -out "$out/p12.pem" 2>/dev/null
openssl pkcs12 -export -legacy -in "$out/p12.pem" -inkey "$out/p12.key" -passout pass:pfx-secret \
  -out "$out/holder.p12"
set_prop Password "$pin"
set_prop Certificate "$(base64 -w0 "$out/holder.p12")"
set_prop ImportPassword wrong-secret
invoked WriteCertificate 160
# The newer schemes (PBES2 with AES and a SHA-256 MAC, the default of
# openssl 3) are refused by the import, and nothing is written.
openssl pkcs12 -export -in "$out/p12.pem" -inkey "$out/p12.key" -passout pass:pfx-secret -out "$out/aes.p12"
set_prop Password "$pin"
set_prop Certificate "$(base64 -w0 "$out/aes.p12")"
set_prop ImportPassword pfx-secret
invoke WriteCertificate
[ "$reply" != 0 ] || fail "a PBES2 file was imported"
grep -q "PKCS12 - Unknown encryption algorithm\|PKCS12 - Unsupported MAC algorithm" "$out/trace.txt" \
  || fail "the PBES2 refusal is not traced"
set_prop Password "$pin"
set_prop Certificate "$(base64 -w0 "$out/holder.p12")"
set_prop ImportPassword pfx-secret
invoked WriteCertificate 0
p11 --login --set-pin "$pin" --list-all "pkcs11:token=$(tool -L | sed -n 's/.*token label *: *//p' | head -1)" \
  > "$out/all.txt" 2>&1 || true
expect "Pfx Holder" "$out/all.txt"
grep -q "Type: Private key" "$out/all.txt" || fail "p11tool lists no private key: $(cat "$out/all.txt")"
same "private keys" 2 "$(grep -c 'Type: Private key' "$out/all.txt")"

# A soft token of its own: slot 101, then gone with its file.  "Data" of
# the signature is the token data too: emptied, a new token is made.
set_prop Data ""
set_prop TokenLabel Enrol
invoked CreateToken 0
get_prop ActiveSlot
same "active slot after CreateToken" 101 "$reply"
tool -L > "$out/slots.txt"
expect "Enrol" "$out/slots.txt"
grep -q '^2=Enrol.tkn' "$out/local.cfg" || fail "the new token is not registered: $(cat "$out/local.cfg")"
file=$(find "$out" -name Enrol.tkn)
[ -n "$file" ] && [ -f "$file" ] || fail "the new token has no file"
invoked DeleteToken 0
tool -L > "$out/slots.txt"
if grep -q "Enrol" "$out/slots.txt"; then
  fail "the deleted token is still listed: $(cat "$out/slots.txt")"
fi
[ ! -e "$file" ] || fail "the deleted token's file stays"
stop_host

# Two public keys of one id, which softhsm2 holds (our soft token makes
# no second key of an id): "DeleteKey" deletes neither and gives 6; the
# id of one pair deletes it.
if [ -f /usr/lib/softhsm/libsofthsm2.so ] || [ -f /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so ]; then
  softhsm_token "keys" >/dev/null
  sed -i "s|^Library=.*|Library=$library|" "$out/global.cfg"
  hsm() { pkcs11-tool --module "$library" --login --pin 4321 "$@" >/dev/null 2>&1; }
  for id in dd01 dd01 dd02; do
    hsm --keypairgen --key-type EC:prime256v1 --id "$id" --label "key $id" || fail "softhsm2 made no key $id"
  done
  private_keys() { pkcs11-tool --module "$library" --login --pin 4321 --list-objects --type privkey 2>/dev/null \
    | grep -c "ID: *$1" || true; }
  start_host
  set_prop Password 4321
  set_prop KeyId dd01
  invoked DeleteKey 6
  same "private keys of dd01 after DeleteKey" 2 "$(private_keys dd01)"
  set_prop Password 4321
  set_prop KeyId dd02
  invoked DeleteKey 0
  same "private keys of dd02 after DeleteKey" 0 "$(private_keys dd02)"
  stop_host
fi
if grep -qF -- "$pin" "$out/trace.txt" || grep -qF -- "pfx-secret" "$out/trace.txt"; then
  fail "a secret is in the trace"
fi
echo "plg-enrol-write: all checks passed"
