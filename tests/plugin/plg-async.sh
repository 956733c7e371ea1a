#!/usr/bin/env bash
# The engine as a page meets it through the launcher's stdio host
# (build/bin/uvn -plugin stdio), driven by stdio-driver.py one request at a
# time (a coprocess: each request is chosen after the last reply).
# Usage: plg-async.sh BUILD_DIR SOURCE_DIR gtk|card [uvngtk.so artefacts]
#   gtk   a soft token of make-cert-token.sh; "InvokeThread" on, "invoke
#         Sign" answers 144 at once while the method waits on its own
#         thread for the GTK PIN dialog on a private Xvfb; the script
#         finds the dialog with xdotool, types the PIN (a screenshot is
#         kept) and polls "InvokeResult" until it turns 0; the "Signature"
#         passes openssl cms -verify.
#   card  the simulated CardOS card behind a private pcscd and vpcd
#         ([SmartCardReader] Detect=60, Poll=100) beside a soft token at
#         slot 100, the active slot while the reader is empty; the card
#         is put in and taken out through the simulator's standard input,
#         and the page sees each change as a slot event.
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
driver="$source/tests/plugin/stdio-driver.py"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
# The launcher is one of the system's own programs: [Plugin] Allowed gives
# it the access mode "all", and its polls are not slowed down.
host_allowed="[Plugin]\nAllowed=$(basename "$launcher"),1\n"

. "${BASH_SOURCE%/*}/stdio-steps.sh"
# poll NAME EXPECTED: reads the property until it is EXPECTED (30 s at most).
poll() {
  for _ in $(seq 1 300); do
    get_prop "$1"
    [ "$reply" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1: still '$reply', not '$2'"
}

case "$mode" in
  gtk)
    gtk=$4 artefacts=$5
    . "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
    . "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
    trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
    test_configuration
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n$host_allowed$pin_dialog_presentation" \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/sign.tkn\n' "$out" > "$out/local.cfg"
    pin=135790
    bash "$source/tests/client/make-cert-token.sh" "$out" "$module" "$pin" --slot 100
    head -c 1024 /dev/urandom > "$out/data.bin"
    start_host
    set_prop Data "$(base64 -w0 "$out/data.bin")"
    set_prop Base64 1
    set_prop URLEncode 0
    set_prop InvokeThread true
    invoke Sign
    same "invoke Sign on its own thread" 144 "$reply"
    # The method waits for the PIN: the page's poll sees it running.
    get_prop InvokeResult
    same "InvokeResult while the dialog is open" 144 "$reply"
    pin_dialog_type "List EC User" "$pin" "$artefacts/plg-async-pin.png" || true
    poll InvokeResult 0
    get_prop Signature
    printf '%s' "$reply" | base64 -d > "$out/message.der" || fail "the signature is no Base64"
    if openssl cms -verify -binary -inform DER -in "$out/message.der" -CAfile "$out/ca.pem" \
      -out "$out/content.bin" 2>"$out/openssl.txt"; then
      cmp -s "$out/content.bin" "$out/data.bin" || fail "the verified content differs"
    else
      fail "openssl cms -verify refused the signature: $(cat "$out/openssl.txt")"
    fi
    # InvokeThread is off again: the next method runs on the host's thread.
    invoke LoadData
    same "a method after the thread" 6 "$reply"
    stop_host
    [ "$(grep -c 'Web - Invoke Sign \.\.\. (0)' "$out/trace.txt")" -eq 1 ] || fail "the thread's end is not traced once"
    pin_absent_from_trace "$pin" "$out/trace.txt"
    [ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
    ;;
  card)
    test_configuration
    printf "[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n$host_allowed" \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/soft.tkn\n' "$out" > "$out/local.cfg"
    start_card --later cardos-pkcs15/image.txt
    soft_serial=$(tool -L | sed -n '/(0x64)/,/serial num/s/^ *serial num *: *//p')
    [ -n "$soft_serial" ] || fail "pkcs11-tool lists no soft token at slot 100"
    start_host
    # The reader is empty: the soft token is the first slot with a token.
    get_prop ActiveSlot
    same "active slot before the card" 100 "$reply"
    get_prop HasSlotEvent
    same "no news before the card" false "$reply"
    card_line insert
    poll HasSlotEvent true
    invoke Refresh
    same "Refresh" 0 "$reply"
    # The refresh re-reads every token and announces it as a slot event
    # (one for every slot); the page takes it now, else it would stand for
    # the next change of the card.
    get_prop HasSlotEvent
    same "the refresh's event" true "$reply"
    # Slot 1 holds the card's token.
    set_prop ActiveSlot 1
    get_prop ActiveSlot
    same "the card's slot chosen" 1 "$reply"
    get_prop TokenPresent
    same "the card's token" true "$reply"
    # Each change below is announced only once its slot shows it: the first
    # event after the change gives the new state.  Nothing is pending
    # before it (the slots of one reader are announced one by one; a late
    # one is taken here).
    poll HasSlotEvent false
    card_line remove
    poll HasSlotEvent true
    get_prop TokenPresent
    same "the card's slot after the card left" false "$reply"
    # The soft token named by its serial number is active again.
    set_prop ActiveToken "$soft_serial"
    get_prop ActiveToken
    same "the soft token by serial" 100 "$reply"
    # The card back in: another event, and its slot has its token again.
    poll HasSlotEvent false
    card_line insert
    poll HasSlotEvent true
    set_prop ActiveSlot 1
    get_prop TokenPresent
    same "the card back" true "$reply"
    stop_host
    expect "Plg - New event" "$out/trace.txt"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "plg-async $mode: all checks passed"
