#!/usr/bin/env bash
# Signing through the launcher's stdio host, as a browser's native-messaging
# peer does it: stdio-driver.py starts build/bin/uvn -plugin stdio and sends
# one frame {"text":"B64:..."} holding "setproperty Data <Base64 of the
# file's Base64>;invoke Sign;getproperty Signature"; the reply frame is a
# JSON string.  On a private Xvfb the GTK PIN dialog of the soft token's
# signing certificate opens and xdotool types the PIN; the percent-decoded
# signature passes openssl cms -verify against the test CA.  The CA is in
# the user's "CA" and "ROOT" stores (build/tools/cert_store, in a registry
# folder of the test), so "getproperty CertificateChain" gives the signer
# and the CA, which openssl verify accepts.
# Usage: stdio-sign.sh BUILD_DIR SOURCE_DIR <uvngtk.so> <artefact folder>
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
gtk=$3 artefacts=$4
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
. "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
. "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
test_configuration
# [Install] Directory as setup writes it: the launcher is a program of the
# installation, which its hosts without a page may use fully.
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Install]\nDirectory=%s\n$pin_dialog_presentation" \
  "$module" "$out/trace.txt" "$build/bin" > "$out/global.cfg"
printf '[SoftToken]\n1=%s/sign.tkn\n' "$out" > "$out/local.cfg"
pin=135790
bash "$source/tests/client/make-cert-token.sh" "$out" "$module" "$pin" --slot 100
export UVN_REGISTRY="$out/registry"
ca_sha1=$(openssl x509 -in "$out/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
for store in CA ROOT; do
  same "$store store add" "$ca_sha1" "$("$build/tools/cert_store" add "$store" "$out/ca.pem")"
done
same "ROOT store list" "$ca_sha1" "$("$build/tools/cert_store" list root)"
head -c 1024 /dev/urandom > "$out/data.bin"
value=$(base64 -w0 "$out/data.bin" | base64 -w0)

# Without a session user for the administrator no store opens and the
# chain is the signer alone.
chain_entries=$((1 + session_stores))
code=0
session_run timeout 60 python3 "$source/tests/plugin/stdio-driver.py" \
  "setproperty Data $value;invoke Sign;getproperty Signature;getproperty CertificateChain" -- "$build/bin/uvn" -plugin stdio \
  </dev/null >"$out/replies.txt" 2>"$out/driver.txt" &
driver=$!
pin_dialog_type "List EC User" "$pin" "$artefacts/stdio-sign.png" || kill "$driver" 2>/dev/null || true
wait "$driver" || code=$?
same "driver exit code" 0 "$code"
reply=$(sed -n 1p "$out/replies.txt")
case "$reply" in
  "setproperty Data 0;invoke Sign 0;getproperty Signature "*";getproperty CertificateChain "*";") ;;
  *) fail "unexpected reply: ${reply:0:200}" ;;
esac
signature=${reply#*getproperty Signature }
signature=${signature%%;*}
printf '%s' "$signature" | base64 -d > "$out/signature.txt"
python3 -c 'import sys, urllib.parse; open(sys.argv[2], "wb").write(urllib.parse.unquote_to_bytes(open(sys.argv[1]).read()))' \
  "$out/signature.txt" "$out/message.der"
openssl cms -verify -binary -inform DER -in "$out/message.der" -CAfile "$out/ca.pem" -out "$out/content.bin" \
  2>"$out/openssl.txt" || fail "openssl cms -verify refused the message: $(cat "$out/openssl.txt")"
cmp -s "$out/content.bin" "$out/data.bin" || fail "the verified content differs"
# The chain: the signer, then the CA from the stores (';'-joined base64 of
# each DER encoding, the whole reply value base64 once more).
chain=${reply#*getproperty CertificateChain }
printf '%s' "${chain%;}" | base64 -d > "$out/chain.txt"
same "chain entries" "$chain_entries" "$(tr ';' '\n' < "$out/chain.txt" | grep -c .)"
tr ';' '\n' < "$out/chain.txt" | sed -n 1p | base64 -d | openssl x509 -inform DER -out "$out/chain-signer.pem"
if [ "$chain_entries" = 2 ]; then
  tr ';' '\n' < "$out/chain.txt" | sed -n 2p | base64 -d | openssl x509 -inform DER -out "$out/chain-ca.pem"
  same "chain's CA" "$ca_sha1" "$(openssl x509 -in "$out/chain-ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')"
  openssl verify -CAfile "$out/chain-ca.pem" "$out/chain-signer.pem" >/dev/null 2>&1 ||
    fail "openssl verify refused the chain's signer"
fi
pin_absent_from_trace "$pin" "$out/trace.txt"
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "stdio-sign: all checks passed"
