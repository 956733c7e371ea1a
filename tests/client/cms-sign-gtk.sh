#!/usr/bin/env bash
# Certificate signing as a person meets it: build/tools/cms_sign signs a
# file with a soft token's key through CertificateSignExtern with no
# simulated PIN; on a private Xvfb the PIN dialog opens as a GTK 3 window
# titled after the signer certificate's holder, xdotool types the PIN and
# Return, and openssl cms -verify accepts the message.  Signed twice, the
# RSA key attached and the P-256 key detached, so that each dialog must
# name its own signer.  Screenshots of the filled-in dialogs are kept in the
# artefact folder.
# Usage: cms-sign-gtk.sh BUILD_DIR SOURCE_DIR soft <uvngtk.so> <artefact folder>
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
gtk=$4 artefacts=$5
sign="$build/tools/cms_sign"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
[ "$mode" = soft ] || { echo "unknown mode $mode" >&2; exit 2; }
. "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
. "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
# The Xvfb session set its own exit trap: the server and the folder go too.
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
test_configuration
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n$pin_dialog_presentation" \
  "$module" "$out/trace.txt" > "$out/global.cfg"
printf '[SoftToken]\n1=%s/cms.tkn\n' "$out" > "$out/local.cfg"
pin=135790
bash "$source/tests/client/make-cert-token.sh" "$out" "$module" "$pin" --slot 100
head -c 1024 /dev/urandom > "$out/data.bin"

# key, holder, algorithm, format (1 attached, 2 detached)
sign_typed() {
  local key=$1 holder=$2 algorithm=$3 format=$4 message="$out/$1-$4.der" program code=0 content=()
  timeout 60 "$sign" --cert "$out/$key.der" --in "$out/data.bin" --out "$message" --algorithm "$algorithm" \
    --format "$format" </dev/null >"$out/run.txt" 2>&1 &
  program=$!
  # No dialog to type into: the program is not left waiting for it.
  pin_dialog_type "$holder" "$pin" "$artefacts/pin-dialog-$key.png" || kill "$program"
  wait "$program" || code=$?
  cat "$out/run.txt"
  if [ "$code" -ne 0 ] || ! grep -qF "result: 0x0" "$out/run.txt"; then
    fail "$key: cms_sign ended with $code"
    return
  fi
  [ "$format" = 2 ] && content=(-content "$out/data.bin")
  if openssl cms -verify -binary -inform DER -in "$message" -CAfile "$out/ca.pem" "${content[@]}" \
    -out "$out/content.bin" 2>"$out/openssl.txt"; then
    cmp -s "$out/content.bin" "$out/data.bin" || fail "$key: the verified content differs"
  else
    fail "$key: openssl cms -verify refused the message: $(cat "$out/openssl.txt")"
  fi
}

sign_typed rsa "List RSA User" 1.2.840.113549.1.1.11 1
sign_typed ec "List EC User" 1.2.840.10045.4.3.2 2
pin_absent_from_trace "$pin" "$out/trace.txt"
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
