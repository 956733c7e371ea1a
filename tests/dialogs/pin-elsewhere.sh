#!/usr/bin/env bash
# The PIN asked in a helper process, as a person meets it: build/tools/pin_logon
# is listed in [Dialog] NoUserInterface, so its logon through ShowDialogEx(203)
# starts the launcher of this tree with "-getpin"; on a private Xvfb the
# helper's GTK PIN dialog opens, xdotool types the PIN, and the caller's own
# session then signs; openssl verifies the signature.  While the dialog waits
# the helper's command line and environment are read from /proc: the key of
# the exchange is in neither.  Afterwards the exchange file is gone and no
# trace holds the PIN.  Then with [Dialog] Advanced 3 the helper asks in the
# credential window instead, a wrong PIN first; and with [SecureDesktop]
# Mode the dialog shows over the dimmed wall.  Screenshots are kept.
# Usage: pin-elsewhere.sh BUILD_DIR SOURCE_DIR soft <uvngtk.so> <artefact folder>
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
gtk=$4 artefacts=$5
logon="$build/tools/pin_logon"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
. "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
. "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
test_configuration
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n" \
  "$module" "$out/trace.txt" > "$out/global.cfg"
printf "[Install]\nDirectory=%s/bin\n[Dialog]\nNoUserInterface=pin_logon;\n$pin_dialog_presentation" \
  "$build" >> "$out/global.cfg"
printf '[SoftToken]\n1=%s/pin.tkn\n' "$out" > "$out/local.cfg"
bash "$source/tests/client/make-cert-token.sh" "$out" "$module" 135790 --slot 100
openssl x509 -in "$out/rsa.pem" -pubkey -noout > "$out/public.pem"
head -c 4096 /dev/urandom > "$out/sample.bin"
pin=135790

timeout 90 "$logon" --cert "$out/rsa.der" --in "$out/sample.bin" --out "$out/signature.bin" \
  </dev/null >"$out/run.txt" 2>&1 &
program=$!
if window=$(timeout 30 xdotool search --sync --name "^List RSA User - " | head -1) && [ -n "$window" ]; then
  helper=$(xdotool getwindowpid "$window")
  tr '\0' ' ' < "/proc/$helper/cmdline" > "$out/helper-cmdline.txt"
  tr '\0' '\n' < "/proc/$helper/environ" > "$out/helper-environ.txt"
  cat "$out/helper-cmdline.txt"; echo
  [ "$helper" != "$program" ] || fail "the dialog is the caller's own"
  expect "-getpin" "$out/helper-cmdline.txt"
  expect "-store" "$out/helper-cmdline.txt"
  if grep -qE '[0-9a-f]{48}' "$out/helper-cmdline.txt" "$out/helper-environ.txt"; then
    fail "a key is on the helper's command line or in its environment"
  fi
  pin_dialog_type "List RSA User" "$pin" "$artefacts/pin-elsewhere.png" || kill "$program"
else
  fail "no PIN dialog of a helper process appeared"
  kill "$program"
fi
code=0
wait "$program" || code=$?
cat "$out/run.txt"
[ "$code" -eq 0 ] || fail "pin_logon ended with $code"
expect "ShowDialogEx: 1" "$out/run.txt"
expect "signed: $out/signature.bin" "$out/run.txt"
expect "DlgGetPin ... OK" "$out/trace.txt"
expect "DlgPin - Get from new process ... OK" "$out/trace.txt"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/sample.bin"
store=$(grep -o -- '-store "[^"]*"' "$out/trace.txt" | head -1 | sed 's/^-store "//; s/"$//')
[ -n "$store" ] || fail "no exchange file in the trace"
[ ! -e "$store" ] || fail "the exchange file $store is left"

# [Dialog] Advanced 3: the helper asks in the credential window ("Open"),
# which names the certificate's container; a wrong PIN first brings the
# window back with the wrong-PIN text.
sed -i 's/^\[Dialog\]$/[Dialog]\nAdvanced=3/' "$out/global.cfg"
rm -f "$out/signature.bin"
timeout 90 "$logon" --cert "$out/rsa.der" --in "$out/sample.bin" --out "$out/signature.bin" \
  </dev/null >"$out/run-credential.txt" 2>&1 &
program=$!
credential_type() { # pin screenshot
  local window
  if window=$(timeout 30 xdotool search --sync --name "^Open$" | head -1) && [ -n "$window" ]; then
    xdotool windowfocus --sync "$window"
    sleep 0.3
    xdotool type --delay 50 "$1"
    sleep 0.2
    import -window root "$2"
    xdotool key Return
    # The window is gone before the next one is looked for.
    for _ in $(seq 100); do xdotool getwindowname "$window" >/dev/null 2>&1 || break; sleep 0.1; done
  else
    fail "no credential window appeared"
    return 1
  fi
}
credential_type 000000 "$artefacts/credential-wrong.png" || kill "$program"
credential_type "$pin" "$artefacts/credential-window.png" || kill "$program"
code=0
wait "$program" || code=$?
cat "$out/run-credential.txt"
[ "$code" -eq 0 ] || fail "pin_logon ended with $code"
expect "ShowDialogEx: 1" "$out/run-credential.txt"
expect "DlgCredUI - Login 0xA0, asking again" "$out/trace.txt"
expect "DlgCredUI ... OK" "$out/trace.txt"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/sample.bin"

# [SecureDesktop] Mode 1 on a white root: the helper's PIN dialog shows over
# the wall of the screen dimmed by 67 percent (0x545454 beside the dialog),
# and another program's keyboard grab is refused while it waits.
sed -i 's/^Advanced=3$/Advanced=0/' "$out/global.cfg"
printf '[SecureDesktop]\nMode=1\n' >> "$out/global.cfg"
# The root's background made white (ImageMagick's display paints it; it
# reports 1 on Xvfb, which has no window manager to tell).
convert -size 1024x768 xc:white "$out/white.png"
display -window root "$out/white.png" || true
rm -f "$out/signature.bin"
timeout 90 "$logon" --cert "$out/rsa.der" --in "$out/sample.bin" --out "$out/signature.bin" \
  </dev/null >"$out/run-wall.txt" 2>&1 &
program=$!
if window=$(timeout 30 xdotool search --sync --name "^List RSA User - " | head -1) && [ -n "$window" ]; then
  sleep 0.5
  import -window root "$artefacts/wall.png"
  beside=$(convert "$artefacts/wall.png" -format '%[hex:p{10,10}]' info:)
  echo "beside the dialog: $beside"
  case "$beside" in 545454*) ;; *) fail "the wall beside the dialog is $beside, not 545454" ;; esac
  # Another program cannot take the keyboard while the dialog waits.
  other=$(timeout 20 /usr/bin/python3 "$source/tests/support/try-keyboard-grab.py" 2>&1 || true)
  echo "another program's keyboard grab: $other"
  [ "$other" = already-grabbed ] || fail "another program's keyboard grab gave '$other'"
  pin_dialog_type "List RSA User" "$pin" "$artefacts/wall-filled.png" || kill "$program"
else
  fail "no PIN dialog over the wall appeared"
  kill "$program"
fi
code=0
wait "$program" || code=$?
cat "$out/run-wall.txt"
[ "$code" -eq 0 ] || fail "pin_logon ended with $code"
expect "ShowDialogEx: 1" "$out/run-wall.txt"
expect "Dlg - Secure desktop (1): dimmed screen in the new process" "$out/trace.txt"
expect "Helper - Begin dimmed screen (no private desktop) OK" "$out/trace.txt"
expect "Helper - End dimmed screen done" "$out/trace.txt"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/sample.bin"
pin_absent_from_trace "$pin" "$out/trace.txt"
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
