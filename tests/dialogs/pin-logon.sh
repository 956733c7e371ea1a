#!/usr/bin/env bash
# End to end through the main library's PIN path as another component uses
# it: build/tools/pin_logon opens a session on a soft token of our module,
# loads build/bin/uvn.so with dlopen and calls ShowDialogEx(0, 203, ...) for
# the token's RSA certificate, then signs in its session.  With a simulated
# PIN the answer is 1 without any window and the signature verifies with
# openssl against the certificate; without a display and without a
# simulated PIN it is 2 and the session cannot sign.
# Usage: pin-logon.sh BUILD_DIR SOURCE_DIR soft
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
logon="$build/tools/pin_logon"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  # As in the certificate-list test: pkcs11-tool cannot make the token
  # under the sanitizer runtime that the instrumented module needs.
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
test_configuration
unset DISPLAY WAYLAND_DISPLAY UVN_UI
# The launcher of this tree runs the PIN helper process.
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Install]\nDirectory=%s/bin\n' \
  "$module" "$out/trace.txt" "$build" > "$out/global.cfg"
printf '[SoftToken]\n1=%s/pin.tkn\n' "$out" > "$out/local.cfg"
bash "$source/tests/client/make-cert-token.sh" "$out" "$module" 135790 --slot 100
head -c 4096 /dev/urandom > "$out/sample.bin"
openssl x509 -in "$out/rsa.pem" -pubkey -noout > "$out/rsa-pub.pem"

# No display, no simulated PIN: the helper process cannot ask either, so
# the answer is cancel, and the session stays logged out.
"$logon" --cert "$out/rsa.der" --in "$out/sample.bin" --out "$out/none.sig" </dev/null | tee "$out/none.txt"
expect "ShowDialogEx: 2" "$out/none.txt"
expect "not signed:" "$out/none.txt"
expect "DlgPin - Failed to read pin process data" "$out/trace.txt"
[ ! -e "$out/none.sig" ] || fail "a signature was made without a logon"

# The simulated PIN: 1 with no window, and the session signs.
echo 135790 | "$logon" --cert "$out/rsa.der" --in "$out/sample.bin" --out "$out/rsa.sig" --simulate \
  | tee "$out/simulated.txt"
expect "ShowDialogEx: 1" "$out/simulated.txt"
expect "signed: $out/rsa.sig" "$out/simulated.txt"
expect "ShowDialog ... OK" "$out/trace.txt"
openssl dgst -sha256 -verify "$out/rsa-pub.pem" -signature "$out/rsa.sig" "$out/sample.bin"
# The configuration keeps the protected form only, and no trace line the PIN.
grep -q '^\[SimulatePin\]' "$out/local.cfg" || fail "no simulated PIN stored"
if grep -q 135790 "$out/local.cfg" "$out/trace.txt"; then
  fail "the PIN is in the clear in the configuration or the trace"
fi
