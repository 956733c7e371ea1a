#!/usr/bin/env bash
# Update descriptions end to end as a publisher and a user meet them, each
# step a build/bin/uvn process of its own:
#   the publisher: "-update create" for a package signed with openssl cms
#   -sign, "-update sign" with the RSA key of a soft token named by its
#   certificate's thumbprint (the PIN simulated), for sha256, sha1 and
#   sha512; openssl dgst -verify with the key of update_key.cfg checks the
#   SignatureValue over the exact SignedInfo text of every description;
#   "-update verify" accepts the package only while it is newer than the
#   installation; the refusals (no -version, a package name without ".",
#   thumbprints of 39 and 41 digits) write nothing;
#   the user: a second configuration with the key as UpdateKey0, the files
#   served by python3 -m http.server on a random port, "-update check"
#   downloads, verifies and runs the [Links Action] entry (a -setconfig
#   recorder): Result goes from absent to 1;0;0;0; without an action the
#   missing dialog counts once; a 404 adds to the second counter, an action
#   whose value would read as an option is refused (fourth), a description
#   changed after signing is invalid (third), "-update open" names the
#   downloaded description; "-update monitor" ends on SIGTERM.
# Usage: update-publish.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh" "$1" "$2" soft
launcher="$build/bin/uvn"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
peer() { env -u LD_PRELOAD -u ASAN_OPTIONS "$@"; }
. "$source/tests/client/update/update-description.sh"
test_configuration
# The update folder (the user's private folder) inside the test's.
export XDG_STATE_HOME="$out/state"
unset DISPLAY WAYLAND_DISPLAY UVN_UI
pin=246813
publisher_global="$out/global.cfg"
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Install]\nBuild=A1\n" \
  "$module" "$out/trace.txt" > "$publisher_global"
printf '[SoftToken]\n1=%s/sign.tkn\n' "$out" > "$out/local.cfg"
bash "$source/tests/client/make-cert-token.sh" "$out" "$module" "$pin" --slot 100
: > "$out/empty.bin"
echo "$pin" | "$build/tools/pin_logon" --cert "$out/rsa.der" --in "$out/empty.bin" --out "$out/empty.sig" --simulate \
  > "$out/pin_logon.txt" 2>&1 || true
grep -q '^\[SimulatePin\]' "$out/local.cfg" || fail "no simulated PIN stored: $(cat "$out/pin_logon.txt")"
thumbprint=$(openssl x509 -in "$out/rsa.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')

company=$("$build/tools/update_verify" --company)
peer sh "$source/tests/client/update/make-package-fixtures.sh" "$out/pki" "$company" >/dev/null
mkdir -p "$out/pub"
cp "$out/pki/pkg-good.bin" "$out/pub/pkg.tar"
cp "$out/pki/pkg-good.bin.p7s" "$out/pub/pkg.tar.p7s"
run() { "$launcher" "$@" </dev/null >>"$out/run.txt" 2>&1; }

# The data entry UpdateKey of a key file ("<UpdateKey =", Base64 lines,
# "/>") as DER.
key_der() { # cfg, out
  python3 - "$1" "$2" <<'PY'
import base64, re, sys
text = open(sys.argv[1]).read().replace('\r', '')
block = re.search(r'^<UpdateKey\s*=\s*\n(.*?)^/>', text, re.M | re.S)
open(sys.argv[2], 'wb').write(base64.b64decode(block.group(1).replace('\n', '')))
PY
}
# The signed SignedInfo text (xmlns inserted) and the signature of a
# description, checked by openssl dgst with the key of update_key.cfg.
openssl_verifies() { # description, digest
  python3 - "$1" "$out/signed-info.txt" "$out/signature.bin" <<'PY'
import base64, re, sys
text = open(sys.argv[1]).read()
info = re.search(r'<SignedInfo>.*?</SignedInfo>', text).group(0)
info = info.replace('<SignedInfo>', '<SignedInfo xmlns="http://www.w3.org/2000/09/xmldsig#">', 1)
open(sys.argv[2], 'w').write(info)
value = re.search(r'<SignatureValue>(.*?)</SignatureValue>', text).group(1)
open(sys.argv[3], 'wb').write(base64.b64decode(value))
PY
  key_der "$out/pub/update_key.cfg" "$out/update_key.der"
  peer openssl dgst "-$2" -verify "$out/update_key.der" -keyform DER -signature "$out/signature.bin" \
    "$out/signed-info.txt" >/dev/null || fail "openssl refuses the $2 signature of $1"
}

for digest in sha1 sha512 sha256; do
  rm -f "$out/pub/pkg.xml" "$out/pub/update_key.cfg"
  run -update create -algorithm $digest -version 06090213 -file "$out/pub/pkg.tar" -mode 7/30/1/1 \
    -title "New%20version%20_ID_" -button Install
  [ -s "$out/pub/pkg.xml" ] || fail "$digest: -update create wrote nothing: $(cat "$out/run.txt")"
  cp "$out/pub/pkg.xml" "$out/unsigned.xml"
  run -update sign -algorithm $digest -id u1 -file "$out/pub/pkg.xml" -certificate "$thumbprint"
  cmp -s "$out/pub/pkg.xml" "$out/unsigned.xml" && fail "$digest: -update sign left the file: $(tail -20 "$out/trace.txt")"
  peer xmllint --noout "$out/pub/pkg.xml" || fail "$digest: xmllint refuses the description"
  expect "http://www.w3.org/2000/09/xmldsig#rsa-$digest\"" "$out/pub/pkg.xml"
  expect "<Object Id=\"u1\"><Vexlo xmlns=\"\"><Time>" "$out/pub/pkg.xml"
  openssl_verifies "$out/pub/pkg.xml" $digest
  echo "$digest: signed and verified by openssl"
done
expect "<SignedInfo><CanonicalizationMethod" "$out/pub/pkg.xml"
expect "<InfoTitle>New version _ID_</InfoTitle>" "$out/pub/pkg.xml"
length=$(python3 -c 'import base64,re,sys; print(len(base64.b64decode(re.search(r"<DigestValue>(.*?)</DigestValue>", open(sys.argv[1]).read()).group(1))))' "$out/pub/pkg.xml")
same "sha256 DigestValue length" 32 "$length"
# The package's own digest: openssl's.
checksum=$(peer openssl dgst -sha256 -binary "$out/pub/pkg.tar" | base64 -w0)
expect "<FileChecksum>$checksum</FileChecksum>" "$out/pub/pkg.xml"
# The public key is the certificate's.
openssl x509 -in "$out/rsa.pem" -pubkey -noout | openssl pkey -pubin -outform DER -out "$out/cert-key.der"
cmp -s "$out/cert-key.der" "$out/update_key.der" || fail "update_key.cfg holds another key"

# A description whose title would read as an option of the action.
cp "$out/pub/pkg.tar" "$out/pub/evil.tar"
run -update create -algorithm sha256 -version 06090213 -file "$out/pub/evil.tar" -title "%2Dfile%20/etc/x"
run -update sign -algorithm sha256 -id u2 -file "$out/pub/evil.xml" -certificate "$thumbprint"
expect "<InfoTitle>-file /etc/x</InfoTitle>" "$out/pub/evil.xml"

# Thumbprints of 39 and 41 digits sign nothing; the input stays.
cp "$out/unsigned.xml" "$out/pub/short.xml"
for bad in "${thumbprint:0:39}" "${thumbprint}0"; do
  run -update sign -algorithm sha256 -id u1 -file "$out/pub/short.xml" -certificate "$bad"
  cmp -s "$out/pub/short.xml" "$out/unsigned.xml" || fail "a thumbprint of ${#bad} digits signed"
done
# The PIN is never traced.
if grep -qF -- "$pin" "$out/trace.txt"; then fail "the trace holds the PIN"; fi

# Create refusals and the name with two dots.
cp "$out/pub/pkg.tar" "$out/pub/nodot"
cp "$out/pub/pkg.tar" "$out/pub/a.b.tar"
run -update create -version 06090213 -file "$out/pub/nodot"
cmp -s "$out/pub/nodot" "$out/pub/pkg.tar" || fail "a package without '.' was overwritten"
run -update create -file "$out/pub/a.b.tar"
[ -e "$out/pub/a.xml" ] && fail "-update create without -version wrote a file"
run -update create -version 06090213 -file "$out/pub/a.b.tar"
expect "<FileName>a.b.tar</FileName>" "$out/pub/a.xml"
echo "create: refusals and two dots"

# The user's side: another configuration with the publisher's key, the
# files served on a random port.
peer python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$out/pub" >"$out/http.txt" 2>&1 &
http=$!
trap 'kill $http 2>/dev/null; wait $http 2>/dev/null || true; cleanup' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' "$out/http.txt" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the HTTP server did not start: $(cat "$out/http.txt")"
user="$out/user"
mkdir -p "$user"
export UVN_CONFIG_GLOBAL="$user/global.cfg" uvnconfiglocal="$user/local.cfg" XDG_CACHE_HOME="$user/cache"
{
  printf '[Install]\nVersion=06090212\nBuild=A1\n[Install Update]\nContentSyntax=%s\nSignatureCa=%s\n' \
    "$update_syntax" "$out/pki/ca.pem"
  printf 'LinkCheck=http://127.0.0.1:%s/pkg.xml?v=<version>&n=<nonce>\nAction=notify\nMode=1/0/0\n' "$port"
  printf '[Links Action]\nnotify=-setconfig -file %s -section Seen -entry <id> -value <postpone>\n' "$user/record.cfg"
  printf '[Trace]\nFile=%s\n' "$user/trace.txt"
} > "$user/global.cfg"
: > "$user/local.cfg"
"$build/tools/update_verify" --add-key UpdateKey0 "$out/update_key.der" || fail "the key was not stored"

# "-update verify": newer than 06090212, not newer than 06090213.
run -update verify -file "$out/pub/pkg.tar"
expect "Update - Verify '$out/pub/pkg.tar' OK" "$user/trace.txt"
sed -i 's/^Version=06090212/Version=06090213/' "$user/global.cfg"
run -update verify -file "$out/pub/pkg.tar"
expect "Update - Verify '$out/pub/pkg.tar' FAILED" "$user/trace.txt"
sed -i 's/^Version=06090213/Version=06090212/' "$user/global.cfg"

result() { sed -n 's/^Result=//p' "$user/local.cfg" | tr -d '\r'; }
same "Result before" "" "$(result)"
run -update check
same "Result after a check" "1;0;0;0" "$(result)"
grep -qE '^u1 *= *1440' "$user/record.cfg" || fail "the action did not run: $(cat "$user/record.cfg" 2>/dev/null)"
grep -qE 'GET /pkg.xml\?v=06090212&n=[0-9A-F]{16} ' "$out/http.txt" || fail "no request with version and nonce"
grep -q '^TimeNext=' "$user/local.cfg" || fail "no TimeNext after the check"
# Without an action the dialog stands in; it is not there yet, so the
# check counts a failed action, once.
sed -i 's/^Action=notify/Action=none/' "$user/global.cfg"
run -update check
same "Result without an action" "1;0;0;1" "$(result)"
sed -i 's/^Action=none/Action=notify/; s/^Result=.*/Result=1;0;0;0/' "$user/local.cfg" "$user/global.cfg"

# The download fails: the second counter.
sed -i 's|/pkg.xml?|/missing.xml?|' "$user/global.cfg"
run -update check
same "Result after a 404" "1;1;0;0" "$(result)"
# A value that reads as an option is refused, the action counted as failed.
sed -i 's|/missing.xml?|/evil.xml?|; s|-value <postpone>|-value <title>|' "$user/global.cfg"
run -update check
same "Result after a refused action" "1;1;0;1" "$(result)"
expect "Update - Action 'notify' refused: a value reads as an option" "$user/trace.txt"
# A description changed after signing is never acted on.
sed 's/<InfoButton>Install/<InfoButton>Instell/' "$out/pub/pkg.xml" > "$out/pub/changed.xml"
sed -i 's|/evil.xml?|/changed.xml?|' "$user/global.cfg"
run -update check
same "Result after a changed description" "1;1;1;1" "$(result)"
expect "Update - Invalid content digest" "$user/trace.txt"
# "-update open" shows the dialog on the downloaded description; until the
# dialog comes it is traced and counted as not ended with OK.
run -update open
expect "Update - Dialog not available for 'file://$XDG_STATE_HOME/uvn/~uvnupdate.xml'" "$user/trace.txt"
same "Result after -update open" "1;1;1;2" "$(result)"

# The monitor waits for TimeNext (a day ahead now) and ends on SIGTERM.
"$launcher" -update monitor </dev/null >"$out/monitor.txt" 2>&1 &
monitor=$!
for _ in $(seq 1 100); do
  grep -qF "Update - Wait next update until" "$user/trace.txt" && break
  sleep 0.1
done
kill -TERM $monitor
code=0
timeout 5 tail --pid=$monitor -f /dev/null || code=$?
[ "$code" = 0 ] || fail "the monitor did not end on SIGTERM"
wait $monitor || true
expect "Update - Terminate signal" "$user/trace.txt"
expect "Update - Wait next update FAILED" "$user/trace.txt"
echo "update-publish: passed"
