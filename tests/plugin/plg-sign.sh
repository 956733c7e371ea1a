#!/usr/bin/env bash
# Signing as a page does it, end to end: plg_sign, a host written in C,
# loads build/bin/uvn.so, sets "Data" to the Base64 of a file (and more
# properties), invokes "Sign" and keeps "Signature".
# Usage: plg-sign.sh BUILD_DIR SOURCE_DIR gtk|card PLG_SIGN [uvngtk.so artefacts]
#   gtk   a soft token of make-cert-token.sh (a P-256 key with a
#         nonRepudiation certificate, the one fit for signing, and an RSA
#         key with a digitalSignature one); on a private Xvfb the GTK PIN
#         dialog opens and xdotool types the PIN.  The percent-decoded
#         signature passes openssl cms -verify; a "Raw" signature with the
#         RSA certificate passes openssl pkeyutl -verify.
#   card  the simulated CardOS card behind a private pcscd and vpcd:
#         "Certificate" is the card's RSA certificate in Base64, the PIN
#         comes as "Password", and the message verifies under that
#         certificate.
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
host=$4
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
# The host signs for itself (no page origin): [Plugin] Allowed gives the
# program the access mode "all", as a site lists its own programs.
host_allowed="[Plugin]\nAllowed=$(basename "$host"),1\n"
head -c 1024 /dev/urandom > "$out/data.bin"
data=$(base64 -w0 "$out/data.bin")
percent_decode() { # text file, output
  python3 -c 'import sys, urllib.parse; open(sys.argv[2], "wb").write(urllib.parse.unquote_to_bytes(open(sys.argv[1]).read()))' "$1" "$2"
}
verify_cms() { # DER message, CAfile, what
  openssl cms -verify -binary -inform DER -in "$1" -CAfile "$2" -out "$out/content.bin" 2>"$out/openssl.txt" \
    || fail "$3: openssl cms -verify refused the message: $(cat "$out/openssl.txt")"
  cmp -s "$out/content.bin" "$out/data.bin" || fail "$3: the verified content differs"
}

case "$mode" in
  gtk)
    gtk=$5 artefacts=$6
    . "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
    . "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
    trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
    test_configuration
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n$host_allowed$pin_dialog_presentation" \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/sign.tkn\n' "$out" > "$out/local.cfg"
    pin=135790
    bash "$source/tests/client/make-cert-token.sh" "$out" "$module" "$pin" --slot 100
    # sign_typed holder signature-file properties...: the PIN typed into the
    # dialog titled after the holder.
    sign_typed() {
      local holder=$1 file=$2 program code=0
      shift 2
      timeout 60 "$host" "$build/bin/uvn.so" "$file" "$@" </dev/null >"$out/run.txt" 2>&1 &
      program=$!
      pin_dialog_type "$holder" "$pin" "$artefacts/plg-sign-${holder// /-}.png" || kill "$program"
      wait "$program" || code=$?
      cat "$out/run.txt"
      [ "$code" -eq 0 ] || fail "$holder: plg_sign ended with $code"
    }
    # Defaults: the one certificate fit for signing, no selection window
    # (the PIN dialog is the first window, or none is typed into), the
    # percent-encoded DER of an attached message.
    sign_typed "List EC User" "$out/signature.txt" "Data=$data"
    percent_decode "$out/signature.txt" "$out/message.der"
    verify_cms "$out/message.der" "$out/ca.pem" "default signature"
    # Raw with the RSA certificate named by the page.
    sign_typed "List RSA User" "$out/raw.txt" "Certificate=$(base64 -w0 "$out/rsa.der")" Raw=1 Base64=1 \
      URLEncode=0 "Data=$data"
    base64 -d "$out/raw.txt" > "$out/raw.sig"
    openssl x509 -in "$out/rsa.pem" -pubkey -noout > "$out/rsa-key.pem"
    openssl dgst -sha256 -binary -out "$out/data.sha256" "$out/data.bin"
    openssl pkeyutl -verify -pubin -inkey "$out/rsa-key.pem" -pkeyopt digest:sha256 -in "$out/data.sha256" \
      -sigfile "$out/raw.sig" >"$out/pkeyutl.txt" 2>&1 || fail "raw: openssl pkeyutl -verify: $(cat "$out/pkeyutl.txt")"
    pin_absent_from_trace "$pin" "$out/trace.txt"
    [ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
    ;;
  card)
    test_configuration
    printf "[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n$host_allowed" "$module" > "$out/global.cfg"
    : > "$out/local.cfg"
    start_card cardos-pkcs15/image.txt
    tool --read-object --type cert --id 45 --output-file "$out/card-45.der" >/dev/null \
      || fail "the card certificate cannot be read"
    openssl x509 -inform DER -in "$out/card-45.der" -out "$out/card-45.pem"
    "$host" "$build/bin/uvn.so" "$out/signature.txt" "Certificate=$(base64 -w0 "$out/card-45.der")" \
      Password=123456 "Data=$data" > "$out/run.txt" || fail "plg_sign: $(cat "$out/run.txt")"
    percent_decode "$out/signature.txt" "$out/message.der"
    verify_cms "$out/message.der" "$out/card-45.pem" "card signature"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "plg-sign $mode: all checks passed"
