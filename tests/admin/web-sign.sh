#!/usr/bin/env bash
# A page signs through a browser host, end to end: build/tools/web_sign
# loads build/bin/uvn.so through CWeb, sets "Server" to the page's origin,
# names the RSA certificate of a soft token (make-cert-token.sh), sets
# "Data" and invokes "Sign".
#   1. https://shop.example.org is listed in [AllowedServers] as "use": the
#      PIN is asked although the host could sign without it, the
#      percent-decoded signature passes openssl cms -verify, and the page's
#      read of "ConfigLocal:Pkcs11:Library" (for pages allowed everything
#      only) is refused; the audit file holds the signature and the refusal.
#   2. https://other.example.net is not listed, and [AllowedServers] asks
#      for every other https origin (mode 4): the question box appears and
#      "No" blocks the page, so "Sign" is refused.
# Modes:
#   gtk       on a private Xvfb: the GTK PIN dialog is typed into and the
#             question answered with xdotool; screenshots of both are kept.
#   simulate  no display: the PIN is the certificate's [SimulatePin] value
#             (stored by pin_logon --simulate), and the question cannot be
#             shown, which blocks the page as "No" does.
# Usage: web-sign.sh BUILD_DIR SOURCE_DIR gtk|simulate [uvngtk.so artefacts]
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
program="$build/tools/web_sign"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
case "$mode" in
  gtk)
    gtk=$4 artefacts=$5
    . "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
    . "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
    trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
    ;;
  simulate)
    unset DISPLAY WAYLAND_DISPLAY UVN_UI
    . "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
    failures=0
    fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
has() { # text, file, what
  grep -qF -- "$1" "$2" || fail "$3: no '$1' in $(basename "$2")"
}
test_configuration
pin=135790
use_page=https://shop.example.org
other_page=https://other.example.net
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n" \
  "$module" "$out/trace.txt" > "$out/global.cfg"
printf "[Plugin]\nAllowed=web_sign,1\nAudit=1,%s\n[AllowedServers]\n%s=2\nhttps://*=4\n$pin_dialog_presentation" \
  "$out/audit.txt" "$use_page" >> "$out/global.cfg"
printf '[SoftToken]\n1=%s/sign.tkn\n' "$out" > "$out/local.cfg"
bash "$source/tests/client/make-cert-token.sh" "$out" "$module" "$pin" --slot 100
head -c 1024 /dev/urandom > "$out/data.bin"
data=$(base64 -w0 "$out/data.bin")
certificate=$(base64 -w0 "$out/rsa.der")
if [ "$mode" = simulate ]; then
  echo "$pin" | "$build/tools/pin_logon" --cert "$out/rsa.der" --in "$out/data.bin" --out "$out/logon.sig" \
    --simulate >"$out/logon.txt" 2>&1 || fail "pin_logon could not store the simulated PIN: $(cat "$out/logon.txt")"
fi
# web_sign_page ORIGIN OUTPUT: the page signs in the background (its pid in
# page_pid).
web_sign_page() {
  timeout 60 "$program" --library "$build/bin/uvn.so" --server "$1" --signature "$out/signature.txt" \
    --read ConfigLocal:Pkcs11:Library "Certificate=$certificate" "Data=$data" </dev/null >"$2" 2>&1 &
  page_pid=$!
}
# The audit line of a request of the page: "[pid:tid] hh.mm.ss.mmm page,kind,name,decision".
audit_has() { # page, kind, name, decision
  grep -qE "^\[[0-9]{4,}:[0-9]{4,}\] [0-9]{2}\.[0-9]{2}\.[0-9]{2}\.[0-9]{3} $1,$2,$3,$4\$" "$out/audit.txt" \
    || fail "no audit line '$1,$2,$3,$4' in: $(cat "$out/audit.txt")"
}

# 1. The listed page of "use": it signs, with the PIN asked.
web_sign_page "$use_page/checkout?step=2" "$out/use.txt"
if [ "$mode" = gtk ]; then
  pin_dialog_type "List RSA User" "$pin" "$artefacts/web-sign-pin.png" || kill "$page_pid"
fi
code=0
wait "$page_pid" || code=$?
cat "$out/use.txt"
[ "$code" -eq 0 ] || fail "the page of use: web_sign ended with $code"
has "result: 0" "$out/use.txt" "the page of use"
has "Plg - Access mode 'use'" "$out/trace.txt" "the page of use"
has "PlgSigner - Automatic logout" "$out/trace.txt" "the PIN is asked for a page of use"
has "Plg - GetProperty 'ConfigLocal:Pkcs11:Library' BLOCKED" "$out/trace.txt" "the page's read"
python3 -c 'import sys, urllib.parse; open(sys.argv[2], "wb").write(urllib.parse.unquote_to_bytes(open(sys.argv[1]).read()))' \
  "$out/signature.txt" "$out/message.der"
if openssl cms -verify -binary -inform DER -in "$out/message.der" -CAfile "$out/ca.pem" -out "$out/content.bin" \
  2>"$out/openssl.txt"; then
  cmp -s "$out/content.bin" "$out/data.bin" || fail "the verified content differs from the data"
else
  fail "openssl cms -verify refused the signature: $(cat "$out/openssl.txt")"
fi
audit_has "$use_page" Invoke Sign ALLOWED
audit_has "$use_page" GetProperty ConfigLocal:Pkcs11:Library BLOCKED
pin_absent_from_trace "$pin" "$out/trace.txt"

# 2. An origin not listed, under the question: "No" blocks the page.
: > "$out/signature.txt"
: > "$out/trace.txt"
web_sign_page "$other_page" "$out/other.txt"
if [ "$mode" = gtk ]; then
  if window=$(timeout 20 xdotool search --sync --name '^Question - ' | head -1) && [ -n "$window" ]; then
    xdotool windowfocus --sync "$window"
    sleep 0.3
    import -window root "$artefacts/web-sign-question.png"
    xdotool key alt+n
  else
    fail "no question box appeared"
    kill "$page_pid"
  fi
fi
code=0
wait "$page_pid" || code=$?
cat "$out/other.txt"
[ "$code" -eq 1 ] || fail "the page not listed: web_sign ended with $code, expected 1"
has "result: 1" "$out/other.txt" "the page not listed"
has "Plg - Access mode 'blocked'" "$out/trace.txt" "the page not listed"
has "Plg - Invoke 'Sign' BLOCKED" "$out/trace.txt" "the page not listed"
[ ! -s "$out/signature.txt" ] || fail "the page not listed got a signature"
audit_has "$other_page" Invoke Sign BLOCKED
if grep -q "other.example.net" "$out/local.cfg"; then
  fail "a No was kept in the local configuration"
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "web-sign $mode: all checks passed"
