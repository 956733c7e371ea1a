#!/usr/bin/env bash
# Signing through the launcher's stdio host, as a browser's native-messaging
# peer does it: stdio-driver.py starts build/bin/uvn -plugin stdio and sends
# one frame {"text":"B64:..."} holding "setproperty Data <Base64 of the
# file's Base64>;invoke Sign;getproperty Signature"; the reply frame is a
# JSON string.  On a private Xvfb the GTK PIN dialog of the soft token's
# signing certificate opens and xdotool types the PIN; the percent-decoded
# signature passes openssl cms -verify against the test CA.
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
head -c 1024 /dev/urandom > "$out/data.bin"
value=$(base64 -w0 "$out/data.bin" | base64 -w0)

code=0
timeout 60 python3 "$source/tests/plugin/stdio-driver.py" \
  "setproperty Data $value;invoke Sign;getproperty Signature" -- "$build/bin/uvn" -plugin stdio \
  </dev/null >"$out/replies.txt" 2>"$out/driver.txt" &
driver=$!
pin_dialog_type "List EC User" "$pin" "$artefacts/stdio-sign.png" || kill "$driver" 2>/dev/null || true
wait "$driver" || code=$?
same "driver exit code" 0 "$code"
reply=$(sed -n 1p "$out/replies.txt")
case "$reply" in
  "setproperty Data 0;invoke Sign 0;getproperty Signature "*";") ;;
  *) fail "unexpected reply: ${reply:0:200}" ;;
esac
signature=${reply#*getproperty Signature }
printf '%s' "${signature%;}" | base64 -d > "$out/signature.txt"
python3 -c 'import sys, urllib.parse; open(sys.argv[2], "wb").write(urllib.parse.unquote_to_bytes(open(sys.argv[1]).read()))' \
  "$out/signature.txt" "$out/message.der"
openssl cms -verify -binary -inform DER -in "$out/message.der" -CAfile "$out/ca.pem" -out "$out/content.bin" \
  2>"$out/openssl.txt" || fail "openssl cms -verify refused the message: $(cat "$out/openssl.txt")"
cmp -s "$out/content.bin" "$out/data.bin" || fail "the verified content differs"
pin_absent_from_trace "$pin" "$out/trace.txt"
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "stdio-sign: all checks passed"
