#!/usr/bin/env bash
# The PIN dialog as a person meets it: build/tools/pin_logon holds a session
# on a token and asks the main library for the logon through
# ShowDialogEx(203) with no simulated PIN; on a private Xvfb the PIN dialog
# opens as a GTK 3 window named after the certificate's holder
# ([Dialog Presentation] Title), xdotool types the PIN and Return, and the
# program's session then signs; openssl verifies the signature.  A
# screenshot of the filled-in dialog is kept in the artefact folder.
#   soft  a soft token of our module (PIN 135790) with the objects of
#         make-cert-token.sh
#   card  the simulated CardOS card behind a private pcscd and vpcd
#         (slot 1, PIN 123456): the signature is made on the card
# Usage: pin-dialog-gtk.sh BUILD_DIR SOURCE_DIR soft|card <uvngtk.so> <artefact folder>
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
gtk=$4 artefacts=$5/$mode
logon="$build/tools/pin_logon"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
. "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
. "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
# The Xvfb session set its own exit trap: the server and the folder go too.
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
test_configuration
presentation=$pin_dialog_presentation
trace="[Trace]\nFile=$out/trace.txt\n"
head -c 4096 /dev/urandom > "$out/sample.bin"

case "$mode" in
  soft)
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n$trace$presentation" \
      "$module" > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/pin.tkn\n' "$out" > "$out/local.cfg"
    bash "$source/tests/client/make-cert-token.sh" "$out" "$module" 135790 --slot 100
    cp "$out/rsa.der" "$out/cert.der"
    openssl x509 -in "$out/rsa.pem" -pubkey -noout > "$out/public.pem"
    holder="List RSA User" pin=135790
    ;;
  card)
    start_card cardos-pkcs15/image.txt
    printf "[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n$trace$presentation" \
      "$module" > "$out/global.cfg"
    : > "$out/local.cfg"
    tool --slot 1 --read-object --type cert --id 45 --output-file "$out/cert.der" >/dev/null
    # The card's own key, independent of what the module reads out.
    openssl pkey -in "$source/tests/data/cardos-pkcs15/rsa-key.pem" -pubout -out "$out/public.pem"
    holder="CardOS Test RSA" pin=123456
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

# The program does not keep the card simulator's input (descriptor 7), so
# that a failing step ends the simulator at once.
timeout 60 "$logon" --cert "$out/cert.der" --in "$out/sample.bin" --out "$out/signature.bin" \
  </dev/null >"$out/run.txt" 2>&1 7>&- &
program=$!
pin_dialog_type "$holder" "$pin" "$artefacts/pin-dialog.png" || kill "$program"
code=0
wait "$program" || code=$?
cat "$out/run.txt"
[ "$code" -eq 0 ] || fail "pin_logon ended with $code"
expect "ShowDialogEx: 1" "$out/run.txt"
expect "signed: $out/signature.bin" "$out/run.txt"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/sample.bin"
pin_absent_from_trace "$pin" "$out/trace.txt"
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
