#!/usr/bin/env bash
# The signer's operations other than Sign as a page meets them, through the
# launcher's stdio host (build/bin/uvn -plugin stdio) driven by
# stdio-driver.py, over a soft token of make-envelope-token.sh (keys made by
# OpenSSL, so that OpenSSL is the oracle of every result):
#   - "Encrypt" to certificates whose keys OpenSSL holds (RSA key transport,
#     and ECDH key agreement with its OID after ';'): openssl cms
#     -decrypt gives the data back;
#   - openssl cms -encrypt to the token's RSA certificate, then "Decrypt"
#     with the PIN simulated ([SimulatePin]) gives the data back;
#   - "DeriveKey" with the token's P-256 key equals openssl pkeyutl -derive
#     followed by openssl kdf X963KDF;
#   - "Digest" and its HMAC equal openssl dgst and openssl mac;
#   - "Compress" gz gives what gzip -d opens, and "Expand" without new data
#     takes that output back (Base64 on, URLEncode off);
#   - the decrypted data, the HMAC and the derived secret are nowhere in the
#     trace file or the trace data files (raw, hex or Base64), where the
#     public output goes;
#   - "uvn -expand" of a gcab cabinet with a sub-folder gives the files,
#     bytes and times cabextract gives; "uvn -compress" a file gzip -d opens.
# Usage: plg-crypt.sh BUILD_DIR SOURCE_DIR soft
set -euo pipefail

. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
driver="$source/tests/plugin/stdio-driver.py"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
for tool_name in gcab cabextract gzip; do
  command -v "$tool_name" >/dev/null || { echo "$tool_name is missing"; exit 77; }
done
unset DISPLAY WAYLAND_DISPLAY UVN_UI
. "${BASH_SOURCE%/*}/stdio-steps.sh"
test_configuration
pin=135790
mkdir -p "$out/trace"
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Plugin]\nAllowed=uvn,1\n" \
  "$module" "$out/trace/trace.txt" > "$out/global.cfg"
printf '[SoftToken]\n1=%s/envelope.tkn\n' "$out" > "$out/local.cfg"
bash "$source/tests/client/make-envelope-token.sh" "$out" "$module" "$pin" --slot 100
head -c 3000 /dev/urandom > "$out/data.bin"
data=$(base64 -w0 "$out/data.bin")
b64_to() { printf '%s' "$1" | base64 -d > "$2" || fail "not Base64: ${1:0:60}"; }
aes256=2.16.840.1.101.3.4.1.42
sha256=2.16.840.1.101.3.4.2.1

# The secret (hex) is nowhere in the trace file or the trace data files (in
# the user's cache folder, where each public output replaces the last): not
# raw, not as hex, not in Base64.
trace_holds_no() { # what, hex
  python3 - "$1" "$2" "$out/trace" "$out/cache" <<'PY' || fail "$1 reached the trace"
import base64, os, sys
what, secret, folders = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3:]
texts = [open(os.path.join(root, name), "rb").read()
         for folder in folders for root, _, names in os.walk(folder) for name in names]
found = [form for form in (secret, secret.hex().encode(), secret.hex().upper().encode(), base64.b64encode(secret)[:40])
         if any(form in text for text in texts)]
for form in found:
    print("%s found in the trace as %r" % (what, form[:16]))
sys.exit(1 if found else 0)
PY
}

start_host
set_prop ActiveSlot 100
set_prop Base64 1
set_prop URLEncode 0

# Encrypt: to the RSA certificate, then to the EC one with the key agreement
# of the SHA-256 KDF after ';'.
for row in "off:$aes256" "ec:$aes256;1.3.132.1.11.1"; do
  name=${row%%:*} algorithm=${row#*:}
  set_prop Certificate "$(base64 -w0 "$out/$name.der")"
  set_prop Algorithm "$algorithm"
  set_prop Data "$data"
  invoke Encrypt
  same "Encrypt to $name" 0 "$reply"
  get_prop Data
  b64_to "$reply" "$out/$name.p7m"
  openssl cms -decrypt -binary -inform DER -in "$out/$name.p7m" -inkey "$out/$name.key" -recip "$out/$name.pem" \
    -out "$out/$name.opened" 2>"$out/openssl.txt" || fail "Encrypt to $name: openssl refused: $(cat "$out/openssl.txt")"
  cmp -s "$out/$name.opened" "$out/data.bin" || fail "Encrypt to $name: openssl opened other bytes"
done
# Public output is kept in the trace data file.
cmp -s "$out"/cache/*/*data.bin "$out/ec.p7m" || fail "the message is not the trace data file"
stop_host

# Decrypt openssl's message with the PIN simulated for the RSA certificate.
: > "$out/empty.bin"
echo "$pin" | "$build/tools/pin_logon" --cert "$out/rsa.der" --in "$out/empty.bin" --out "$out/empty.sig" --simulate \
  > "$out/pin_logon.txt" 2>&1 || true
grep -q '^\[SimulatePin\]' "$out/local.cfg" || fail "no simulated PIN stored: $(cat "$out/pin_logon.txt")"
# Bytes the engine is never given in the clear.
head -c 3000 /dev/urandom > "$out/secret.bin"
openssl cms -encrypt -binary -aes256 -in "$out/secret.bin" -recip "$out/rsa.pem" -outform DER -out "$out/openssl.p7m"
start_host
set_prop ActiveSlot 100
set_prop Base64 1
set_prop URLEncode 0
set_prop Data "$(base64 -w0 "$out/openssl.p7m")"
get_prop Certificate
same "the recipient listed for the enveloped input" "$(base64 -w0 "$out/rsa.der")" "$reply"
invoke Decrypt
same "Decrypt" 0 "$reply"
get_prop Data
b64_to "$reply" "$out/decrypted.bin"
cmp -s "$out/decrypted.bin" "$out/secret.bin" || fail "Decrypt gave other bytes"
trace_holds_no "the decrypted data" "$(head -c 48 "$out/secret.bin" | xxd -p -c 200)"

# DeriveKey: the token's P-256 key (id 12) with a peer of OpenSSL's.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out/peer.key" 2>/dev/null
openssl pkey -in "$out/peer.key" -pubout -out "$out/peer.pem"
peer_point=$(openssl pkey -pubin -in "$out/peer.pem" -outform DER | tail -c 65 | xxd -p -c 200)
shared_info=$(head -c 20 /dev/urandom | xxd -p -c 200)
set_prop Algorithm "$sha256"
set_prop Key "$peer_point"
set_prop KeyId 0x12
set_prop Password "$pin"
set_prop Data "$(printf '%s' "$shared_info" | xxd -r -p | base64 -w0)"
invoke DeriveKey
same "DeriveKey" 0 "$reply"
get_prop Data
derived=$(printf '%s' "$reply" | base64 -d | xxd -p -c 200)
z=$(openssl pkeyutl -derive -inkey "$out/ec.key" -peerkey "$out/peer.pem" | xxd -p -c 200)
expected=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt "hexsecret:$z" -kdfopt "hexinfo:$shared_info" X963KDF |
  tr -d ':' | tr 'A-F' 'a-f')
same "DeriveKey against openssl kdf X963KDF" "$expected" "$derived"
trace_holds_no "the derived secret" "$derived"

# Digest and HMAC, as upper-case hexadecimal (Base64 and URLEncode off).
set_prop Base64 0
set_prop Algorithm "$sha256"
set_prop Data "$data"
invoke Digest
same "Digest" 0 "$reply"
get_prop Data
same "Digest against openssl dgst" "$(openssl dgst -sha256 -binary "$out/data.bin" | xxd -p -c 200 | tr a-f A-F)" "$reply"
hmac_key=$(head -c 32 /dev/urandom | xxd -p -c 200)
set_prop Algorithm 1.2.840.113549.2.9
set_prop Key "$hmac_key"
set_prop Data "$data"
invoke Digest
same "HMAC" 0 "$reply"
get_prop Data
hmac=$reply
same "HMAC against openssl mac" "$(openssl mac -digest SHA256 -macopt "hexkey:$hmac_key" -in "$out/data.bin" HMAC)" "$hmac"
trace_holds_no "the HMAC" "$hmac"

# Compress, then Expand on the previous output.
text_file="$source/README.md"
set_prop Base64 1
set_prop Algorithm gz
set_prop Data "$(base64 -w0 "$text_file")"
invoke Compress
same "Compress gz" 0 "$reply"
get_prop Data
b64_to "$reply" "$out/readme.gz"
gzip -dc "$out/readme.gz" > "$out/readme.out" || fail "gzip -d refused the compressed data"
cmp -s "$out/readme.out" "$text_file" || fail "gzip -d gave other bytes"
invoke Expand
same "Expand the previous output" 0 "$reply"
get_prop Data
b64_to "$reply" "$out/readme.expanded"
cmp -s "$out/readme.expanded" "$text_file" || fail "Expand gave other bytes"
stop_host

grep -rqF "PlgSigner - Data base64 encoded" "$out/trace" || fail "the trace holds no output lines"

# uvn -expand of a cabinet with a sub-folder, against cabextract.
mkdir -p "$out/tree/sub" "$out/x" "$out/oracle"
cp "$out/data.bin" "$out/tree/sub/data.bin"
printf 'read me\n' > "$out/tree/readme.txt"
touch -d "2020-01-02 03:04:06" "$out/tree/readme.txt"
touch -d "2022-07-08 09:10:12" "$out/tree/sub/data.bin"
(cd "$out/tree" && gcab -c -z "$out/x/update.cab" readme.txt sub/data.bin)
cabextract -q -d "$out/oracle" "$out/x/update.cab"
"$launcher" -expand "$out/x/update.cab" || fail "uvn -expand ended with $?"
for name in readme.txt sub/data.bin; do
  cmp -s "$out/x/$name" "$out/oracle/$name" || fail "uvn -expand: $name differs from cabextract's"
  same "the time of $name" "$(stat -c %Y "$out/oracle/$name")" "$(stat -c %Y "$out/x/$name")"
done
expect "Expand - Expanded size: 3 KB" "$out/trace/trace.txt"
cp "$text_file" "$out/readme.txt"
"$launcher" -compress "$out/readme.txt" || fail "uvn -compress ended with $?"
gzip -dc "$out/readme.txt.gz" | cmp -s - "$text_file" || fail "uvn -compress: gzip -d gives other bytes"
expect "Expand - Compressed size:" "$out/trace/trace.txt"
# What cannot be expanded or made smaller is a failed command.
head -c 2000 /dev/urandom > "$out/random.bin"
if "$launcher" -compress "$out/random.bin" || "$launcher" -expand "$out/random.bin"; then
  fail "a failed -compress or -expand exited 0"
fi
[ ! -e "$out/random.bin.gz" ] || fail "-compress wrote a gzip file larger than its input"
echo "plg-crypt: all checks passed"
