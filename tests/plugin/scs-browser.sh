#!/usr/bin/env bash
# The signing service with a real browser as the page: openssl s_server
# -WWW serves a test page on https://localhost (a test certificate), headless
# Chromium loads it, the page fetch()es a JSON sign request (application/json,
# so a CORS pre-flight comes first) and writes the answer into its DOM; the
# PIN is typed into the GTK PIN dialog on a private Xvfb.  The dialog, with
# no presentation configured, names the certificate's holder and the page's
# origin, each on its own line: read from its accessibility tree (AT-SPI on
# a private D-Bus session).  openssl cms -verify checks the signature read
# from the DOM.
# Usage: scs-browser.sh BUILD_DIR SOURCE_DIR gtk LAUNCHER uvngtk.so ARTEFACTS
set -euo pipefail
# The accessibility tree lives on a session bus of the test's own.
if [ -z "${SCS_BROWSER_BUS:-}" ] && command -v dbus-run-session >/dev/null; then
  SCS_BROWSER_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
. "${BASH_SOURCE%/*}/../client/client-run.sh"
. "${BASH_SOURCE%/*}/scs-run.sh"
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "chromium is missing (tools/setup-packages installs it)"; exit 77; }
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
gtk=$5 artefacts=$6
. "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
. "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
web_pid=""
trap '[ -n "$scs_pid" ] && kill "$scs_pid" 2>/dev/null; [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null; kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
hold_ports 2
service_port=${held_ports[0]} page_port=${held_ports[1]}
scs_configure "[SCS]\nPorts=$service_port\n"
scs_start

# The page and its server.
mkdir -p "$out/www"
head -c 2000 /dev/urandom > "$out/data.bin"
data=$(base64 -w0 "$out/data.bin")
cat > "$out/www/sign.html" <<HTML
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>sign</title></head>
<body><pre id="answer">waiting</pre>
<script>
fetch("$scs_url/sign", {
  method: "POST",
  headers: {"Content-Type": "application/json"},
  body: JSON.stringify({version: "1.0", contentType: "data", signatureType: "pkcs7", content: "$data"})
}).then(r => r.text()).then(t => { document.getElementById("answer").textContent = "ANSWER" + t + "END"; })
  .catch(e => { document.getElementById("answer").textContent = "ERROR " + e; });
</script></body></html>
HTML
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout "$out/page.key" -out "$out/page.pem" \
  2>/dev/null
(cd "$out/www" && exec openssl s_server -quiet -WWW -accept "$page_port" -cert "$out/page.pem" -key "$out/page.key") \
  >"$out/s_server.txt" 2>&1 &
web_pid=$!
for _ in $(seq 50); do
  curl -sk -m 2 -o /dev/null "https://localhost:$page_port/sign.html" && break
  sleep 0.1
done

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
mkdir -p "$out/profile"
# The DOM is read when the virtual time budget is spent; virtual time stands
# still while the fetch is open, so that is after the answer.
timeout 90 "$browser" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$out/profile" --ignore-certificate-errors \
  "${sandbox[@]}" --virtual-time-budget=30000 --dump-dom "https://localhost:$page_port/sign.html" \
  >"$out/dom.html" 2>"$out/chromium.txt" &
chromium_pid=$!
# The system's Python has the AT-SPI bindings.
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null; then
  /usr/bin/python3 "$source/tests/support/window-texts.py" "List EC User - " 20 "List EC User" \
    "https://localhost:$page_port" >"$out/dialog-texts.txt" 2>&1 \
    || fail "the PIN dialog does not show the holder and the page's origin: $(cat "$out/dialog-texts.txt")"
  cp "$out/dialog-texts.txt" "$artefacts/scs-browser-pin-texts.txt"
else
  fail "no D-Bus session or AT-SPI bindings to read the PIN dialog (dbus, python3-gi, gir1.2-atspi-2.0)"
fi
pin_dialog_type "List EC User" "$pin" "$artefacts/scs-browser-pin.png" || true
wait "$chromium_pid" || fail "chromium ended with $? ($(tail -3 "$out/chromium.txt"))"
cp "$out/dom.html" "$artefacts/scs-browser-dom.html"
cp "$out/trace.txt" "$artefacts/scs-browser-trace.txt"
python3 - "$out/dom.html" "$out/answer.json" <<'PY' || fail "no answer in the page: $(cat "$out/dom.html")"
import html, re, sys
found = re.search(r"<pre id=\"answer\">ANSWER(.*?)END</pre>", html.unescape(open(sys.argv[1]).read()), re.S)
open(sys.argv[2], "w").write(found.group(1) if found else "")
sys.exit(0 if found else 1)
PY
python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); sys.exit(a["status"] != "ok")' "$out/answer.json" \
  || fail "the page got no signature: $(cat "$out/answer.json")"
python3 -c 'import base64, json, sys; open(sys.argv[2], "wb").write(base64.b64decode(json.load(open(sys.argv[1]))["signature"]))' \
  "$out/answer.json" "$out/message.der"
openssl cms -verify -binary -inform DER -in "$out/message.der" -CAfile "$out/ca.pem" -out "$out/content.bin" \
  2>"$out/openssl.txt" || fail "openssl cms -verify refused the page's signature: $(cat "$out/openssl.txt")"
cmp -s "$out/content.bin" "$out/data.bin" || fail "the signed content differs from the page's data"
openssl cms -cmsout -print -inform DER -in "$out/message.der" | grep -q "PRINTABLESTRING *:https://localhost:$page_port\$" \
  || fail "the host attribute does not name the page's origin"
# The browser asked with a pre-flight first (the service's request dumps).
grep -l '^OPTIONS /sign' "$XDG_CACHE_HOME"/uvn/~uvnssreq*.txt >/dev/null 2>&1 || fail "no CORS pre-flight reached the service"
pin_absent_from_trace "$pin" "$out/trace.txt"
scs_stop
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "scs-browser: all checks passed"
