#!/usr/bin/env bash
# Certificate writes as a person meets them, on a private Xvfb:
#   card  the simulated CardOS card of cardos-pkcs15/image-room.txt (a free
#         area of 4 KB) behind a private pcscd and vpcd: build/tools/cert_write
#         writes an OpenSSL certificate of the card's key 45 with no PIN
#         given, asking for slot 2; the PIN dialog opens as a GTK 3 window,
#         xdotool types the user PIN, and pkcs11-tool -O lists the
#         certificate on slot 1, the card's first slot, with ID 45; --delete
#         removes it again (the PIN typed once more).
#   soft  a soft token: --pkcs12 of a file of openssl pkcs12 -export -legacy
#         asks for the file's password in the GTK password dialog (typed
#         with xdotool), and pkcs11-tool --sign with the imported key gives a
#         signature openssl dgst -verify accepts under the file's
#         certificate.
# Screenshots of the filled-in dialogs are kept in the artefact folder (one
# per mode: each has its own Xvfb, which names its display in that folder).
# Usage: cert-write-gtk.sh BUILD_DIR SOURCE_DIR card|soft <uvngtk.so> <artefact folder>
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
gtk=$4 artefacts=$5
write="$build/tools/cert_write"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: the peers cannot load it without the sanitizer runtime"
  exit 77
fi
. "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
. "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
test_configuration

# Waits up to 20 s for a window whose title matches the pattern, types the
# text into it, keeps a screenshot and presses Return.
dialog_type() { # pattern text screenshot
  local window
  if window=$(timeout 20 xdotool search --sync --name "$1" | head -1) && [ -n "$window" ]; then
    xdotool windowfocus --sync "$window"
    sleep 0.3
    xdotool type --delay 50 "$2"
    sleep 0.2
    import -window root "$3"
    xdotool key Return
  else
    fail "no window titled '$1' appeared"
    return 1
  fi
}

# cert_write in the background while a dialog is typed into; its output in
# $out/run.txt and a failure unless it printed "result: 0x0".  It does not
# keep the card simulator's input (descriptor 7), so that a failing step
# ends the simulator at once.
run_typed() { # what, dialog pattern, text, screenshot, cert_write arguments...
  local what=$1 pattern=$2 text=$3 screenshot=$4 program code=0
  shift 4
  timeout 90 "$write" "$@" </dev/null >"$out/run.txt" 2>&1 7>&- &
  program=$!
  dialog_type "$pattern" "$text" "$screenshot" || kill "$program"
  wait "$program" || code=$?
  cat "$out/run.txt"
  if [ "$code" -ne 0 ] || ! grep -qF "result: 0x0" "$out/run.txt"; then
    fail "$what: cert_write ended with $code"
  fi
}

case "$mode" in
  card)
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=60\nPoll=100\n$pin_dialog_presentation" \
      "$module" > "$out/global.cfg"
    : > "$out/local.cfg"
    start_card cardos-pkcs15/image-room.txt
    keys="$source/tests/data/cardos-pkcs15"
    openssl req -x509 -key "$keys/rsa-key.pem" -subj "/CN=Card Writer/O=Card Writes" -days 30 \
      -set_serial 0x4501 -outform DER -out "$out/ee.der"
    before=$(tool --slot 1 -O | grep -c "Certificate Object" || true)
    run_typed "write" "^Card Writer - " 123456 "$artefacts/pin-dialog-write.png" --slot 2 --write "$out/ee.der"
    tool --slot 1 -O > "$out/objects.txt"
    grep -A3 "label: *Card Writer" "$out/objects.txt" > "$out/written.txt" || fail "slot 1 lists no certificate 'Card Writer'"
    expect "ID:         45" "$out/written.txt"
    tool --slot 1 --read-object --type cert --label "Card Writer" --output-file "$out/read.der" \
      || fail "pkcs11-tool cannot read the written certificate"
    cmp -s "$out/read.der" "$out/ee.der" || fail "the certificate on the card differs from the one written"
    run_typed "delete" "^Card Writer - " 123456 "$artefacts/pin-dialog-delete.png" --slot 2 --delete "$out/ee.der"
    after=$(tool --slot 1 -O | grep -c "Certificate Object" || true)
    same "certificates after the delete" "$before" "$after"
    if tool --slot 1 -O | grep -q "Card Writer"; then fail "the certificate is still on the card"; fi
    ;;
  soft)
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n" "$module" > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/writes.tkn\n' "$out" > "$out/local.cfg"
    pin=135790
    # The first login sets the soft token's PIN.
    tool --slot 100 --login --pin "$pin" -O >/dev/null || true
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/ca.key" -subj "/CN=Writes CA" -days 30 \
      -out "$out/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$out/ee.key" -subj "/CN=File Holder/O=Card Writes" \
      -out "$out/ee.csr" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n' > "$out/ee.ext"
    openssl x509 -req -in "$out/ee.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -extfile "$out/ee.ext" \
      -set_serial 0x5001 -days 30 -out "$out/ee.pem" 2>/dev/null
    openssl pkcs12 -export -legacy -inkey "$out/ee.key" -in "$out/ee.pem" -passout pass:file-secret \
      -out "$out/file.p12"
    run_typed "pkcs12" "Password" file-secret "$artefacts/password-dialog.png" \
      --slot 100 --pin "$pin" --pkcs12 "$out/file.p12"
    openssl x509 -in "$out/ee.pem" -outform DER -out "$out/ee.der"
    expect "certificate: $(stat -c %s "$out/ee.der") bytes" "$out/run.txt"
    head -c 2048 /dev/urandom > "$out/data.bin"
    tool --slot 100 --login --pin "$pin" -O --type privkey > "$out/keys.txt"
    id=$(sed -n 's/^ *ID: *//p' "$out/keys.txt" | head -1)
    [ -n "$id" ] || fail "no private key on the token"
    tool --slot 100 --login --pin "$pin" --sign --id "$id" -m SHA256-RSA-PKCS --input-file "$out/data.bin" \
      --output-file "$out/data.sig" || fail "pkcs11-tool --sign with the imported key failed"
    openssl x509 -in "$out/ee.pem" -pubkey -noout > "$out/ee-public.pem"
    openssl dgst -sha256 -verify "$out/ee-public.pem" -signature "$out/data.sig" "$out/data.bin" \
      || fail "openssl refused the signature of the imported key"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
