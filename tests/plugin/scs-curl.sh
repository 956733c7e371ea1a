#!/usr/bin/env bash
# The signing service with curl as the page: the pre-flight answer byte for
# byte, "/version" as soon as its head is there, the errors of the protocol
# (413, 501, 403, 400, 401), digest and data signatures that openssl
# verifies, keep-alive, one signing at a time, the origin in the host
# attribute, GET's '+' and "%2B", the peer check, the port choice, the stop
# from another process and a listen address off the loopback.
# Usage: scs-curl.sh BUILD_DIR SOURCE_DIR soft LAUNCHER
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
. "${BASH_SOURCE%/*}/scs-run.sh"
command -v curl >/dev/null || { echo "curl is missing"; exit 77; }
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
trap '[ -n "$scs_pid" ] && kill "$scs_pid" 2>/dev/null; cleanup' EXIT
mkdir -p "$out/bodies"
hold_ports 2
port1=${held_ports[0]} port2=${held_ports[1]}
scs_configure "[SCS]\nPorts=$port1;$port2\nSize=65536\n"
scs_simulate_pin "$out/ec.der"
unset DISPLAY WAYLAND_DISPLAY UVN_UI
scs_start
same "Host" "127.0.0.1:$port1" "$(scs_host_entry)"

# call NAME CURL-ARGS...: the body in bodies/NAME.json, the head in NAME.head.
call() {
  local name=$1
  shift
  curl -s -m 30 -D "$out/$name.head" -o "$out/bodies/$name.json" "$@" || fail "$name: curl failed ($?)"
}
reason() { # name
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["reasonCode"])' "$out/bodies/$1.json"
}
field() { # name field
  python3 -c 'import json, sys; v = json.load(open(sys.argv[1]))[sys.argv[2]]; print(";".join(v) if isinstance(v, list) else v)' \
    "$out/bodies/$1.json" "$2"
}
post() { # name origin json
  local name=$1 origin=$2 json=$3
  call "$name" -H "Origin: $origin" -H 'Content-Type: application/json' --data-binary "$json" "$scs_url/sign"
}
expect_reason() { # name code
  same "$1 reasonCode" "$2" "$(reason "$1")"
  grep -q '^HTTP/1.1 200 OK' "$out/$1.head" || fail "$1: not HTTP 200"
}

# The pre-flight answer, the date left out.
curl -s -i -m 5 -X OPTIONS -H 'Origin: https://localhost' "$scs_url/sign" > "$out/options.txt"
python3 - "$out/options.txt" <<'PY' || fail "the OPTIONS answer differs: $(cat -A "$out/options.txt")"
import re, sys
text = open(sys.argv[1], "rb").read().decode()
text = re.sub(r"\r\nServer: [^\r\n]+ SCS/[0-9.]*\r\n", "\r\nServer: *\r\n", text)
text = re.sub(r"\r\nDate: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n",
              "\r\nDate: *\r\n", text)
sys.exit(text != "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nServer: *\r\nCache-Control: no-cache\r\n"
                 "Access-Control-Allow-Methods: GET, POST\r\nAccess-Control-Allow-Headers: Accept, Content-Type\r\n"
                 "Access-Control-Max-Age: 3600\r\nAccess-Control-Allow-Origin: *\r\nAccept: application/json, */*\r\n"
                 "Date: *\r\n\r\n")
PY

# "/version": eight lines, answered while the connection stays open after
# the head (within half a second, far below the one-second wait for a rest).
call version "$scs_url/version"
printf '{\r\n  "version": "1.0",\r\n  "httpMethods": "GET, POST",\r\n  "contentTypes": "data, digest",\r\n  "signatureTypes": "signature, pkcs7",\r\n  "selectorAvailable": true,\r\n  "hashAlgorithms": "SHA1, SHA224, SHA256, SHA384, SHA512"\r\n}' \
  | cmp -s - "$out/bodies/version.json" || fail "the /version body differs: $(cat -A "$out/bodies/version.json")"
python3 - "${scs_url#http://}" <<'PY' || fail "/version was not answered while the connection stayed open"
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
s = socket.create_connection((host, int(port)), timeout=5)
s.sendall(b"GET /version HTTP/1.1\r\nHost: x\r\n\r\n")
s.settimeout(0.5)
data = b""
while not data.endswith(b"}"):
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.exit(0 if b'"selectorAvailable": true' in data else 1)
PY

# Errors.
head -c 70000 /dev/zero | tr '\0' a > "$out/big.txt"
call big -H 'Origin: https://localhost' -H 'Expect:' --data-binary "@$out/big.txt" "$scs_url/sign"
expect_reason big 413
call delete -X DELETE "$scs_url/sign"
expect_reason delete 501
data_json() { # content signatureType
  printf '{"version": "1.0", "content": "%s", "contentType": "data", "signatureType": "%s"}' "$1" "$2"
}
head -c 1000 /dev/urandom > "$out/data.bin"
data=$(base64 -w0 "$out/data.bin")
post http "http://localhost" "$(data_json "$data" pkcs7)"
expect_reason http 403
call noorigin -H 'Content-Type: application/json' --data-binary "$(data_json "$data" pkcs7)" "$scs_url/sign"
expect_reason noorigin 403
post twice "https://localhost" "{\"content\": \"$data\", \"content\": \"$data\", \"contentType\": \"data\", \"signatureType\": \"pkcs7\"}"
expect_reason twice 400
openssl dgst -sha256 -binary -out "$out/data.sha256" "$out/data.bin"
digest=$(base64 -w0 "$out/data.sha256")
post sha1 "https://localhost" "{\"content\": \"$digest\", \"contentType\": \"digest\", \"hashAlgorithm\": \"SHA1\", \"signatureType\": \"pkcs7\"}"
expect_reason sha1 400

# An empty selector object selects nothing: the request signs as one
# without a selector.
for empty in '{}' '{ }'; do
  post emptyselector "https://localhost" "{\"selector\": $empty, \"content\": \"$digest\", \"contentType\": \"digest\", \"hashAlgorithm\": \"SHA256\", \"signatureType\": \"pkcs7\"}"
  expect_reason emptyselector 200
done
# A page whose origin is blocked is refused, not told that a person
# cancelled.
post blocked "https://blocked.localhost" "$(data_json "$data" pkcs7)"
expect_reason blocked 403
same "blocked reasonText" "Forbidden: Request was denied" "$(field blocked reasonText)"

# A digest signed detached; the content is given to openssl beside it.
post sha256 "https://localhost" "{\"content\": \"$digest\", \"contentType\": \"digest\", \"hashAlgorithm\": \"SHA256\", \"signatureType\": \"pkcs7\"}"
expect_reason sha256 200
field sha256 signature | base64 -d > "$out/detached.der"
openssl cms -verify -binary -inform DER -in "$out/detached.der" -content "$out/data.bin" -CAfile "$out/ca.pem" \
  -out /dev/null 2>"$out/openssl.txt" || fail "the detached signature does not verify: $(cat "$out/openssl.txt")"
same "signatureAlgorithm" "SHA256withECDSA" "$(field sha256 signatureAlgorithm)"

# The RSA certificate has no simulated PIN and there is no display: the PIN
# is cancelled.
rsa_select='"selector": {"subjects": ["CN=List RSA User"], "keyusages": ["digitalSignature"]}'
post cancelled "https://localhost" "{$rsa_select, \"content\": \"$data\", \"contentType\": \"data\", \"signatureType\": \"signature\"}"
expect_reason cancelled 401
same "reasonText" "Unauthorized: End user cancelled operation" "$(field cancelled reasonText)"

# Two requests on one connection.
curl -s -v -m 10 "$scs_url/version" "$scs_url/version" -o /dev/null -o /dev/null 2>"$out/keepalive.txt"
grep -qi 're-using existing connection' "$out/keepalive.txt" || fail "the second request took a new connection"
[ "$(grep -c '^< HTTP/1.1 200 OK' "$out/keepalive.txt")" -eq 2 ] || fail "not two answers on the connection"

# Each signature's host attribute names its own origin.
for origin in https://localhost:8443 https://127.0.0.1:8443; do
  name=${origin#https://}; name=${name%:*}
  post "$name" "$origin" "$(data_json "$data" pkcs7)"
  expect_reason "$name" 200
  field "$name" signature | base64 -d > "$out/$name.der"
  openssl cms -verify -binary -inform DER -in "$out/$name.der" -CAfile "$out/ca.pem" -out "$out/$name.bin" 2>/dev/null \
    || fail "$name: the message does not verify"
  cmp -s "$out/$name.bin" "$out/data.bin" || fail "$name: the signed content differs"
  openssl cms -cmsout -print -inform DER -in "$out/$name.der" > "$out/$name.txt"
  grep -q "PRINTABLESTRING *:$origin\$" "$out/$name.txt" || fail "$name: the host attribute does not name $origin"
  grep -q "PRINTABLESTRING *:https://" "$out/$name.txt" && [ "$(grep -c "PRINTABLESTRING *:https://" "$out/$name.txt")" -eq 1 ] \
    || fail "$name: more than one origin in the message"
done

# GET: a Base64 '+' arrives only as "%2B"; a bare '+' is a blank.
until [[ "$data" == *+* ]]; do
  head -c 600 /dev/urandom > "$out/data.bin"
  data=$(base64 -w0 "$out/data.bin")
done
escaped=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$data")
call getescaped -H 'Origin: https://localhost' "$scs_url/sign?contentType=data&signatureType=pkcs7&content=$escaped"
expect_reason getescaped 200
field getescaped signature | base64 -d > "$out/get.der"
openssl cms -verify -binary -inform DER -in "$out/get.der" -CAfile "$out/ca.pem" -out "$out/get.bin" 2>/dev/null \
  || fail "the GET signature does not verify"
cmp -s "$out/get.bin" "$out/data.bin" || fail "the GET content with %2B differs from the data"
call getplus -H 'Origin: https://localhost' "$scs_url/sign?contentType=data&signatureType=pkcs7&content=${data//\//%2F}"
if [ "$(reason getplus)" = 200 ]; then
  field getplus signature | base64 -d > "$out/plus.der"
  openssl cms -verify -binary -inform DER -in "$out/plus.der" -CAfile "$out/ca.pem" -out "$out/plus.bin" 2>/dev/null || true
  ! cmp -s "$out/plus.bin" "$out/data.bin" || fail "a bare '+' arrived as '+'"
fi

# Another user's connection is closed unanswered.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  code=0
  setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 5 -o "$out/other.txt" "$scs_url/version" || code=$?
  [ "$code" -eq 52 ] || [ "$code" -eq 56 ] || fail "another user's curl ended with $code, not an empty reply"
  [ ! -s "$out/other.txt" ] || fail "another user got an answer"
  expect "SCS - Connection of another user refused (65534)" "$out/trace.txt"
else
  echo "not root: the other user's connection is not tried"
fi

# Every body is JSON.
for body in "$out"/bodies/*.json; do
  python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$body" || fail "$(basename "$body") is no JSON"
done

# "-signsrv stop" from another process ends the service and removes Host
# (the bound only catches a stop that hangs: how soon is not timed here).
start=$(date +%s%N)
scs_stop
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed" -lt 20000 ] || fail "the service took $elapsed ms to stop"
[ -z "$(scs_host_entry)" ] || fail "the Host entry is left"

# One signing at a time: the first is held in the PIN dialog (headless, no
# steps: it waits until the dialog stalls), the second is refused at once.
UVN_UI=headless scs_start
# Only the lines traced from here on tell of the held request's dialog (the
# trace holds the earlier requests' dialogs too).
seen=$(wc -l < "$out/trace.txt" 2>/dev/null || echo 0)
post held "https://localhost" "{$rsa_select, \"content\": \"$data\", \"contentType\": \"data\", \"signatureType\": \"signature\"}" &
held=$!
for _ in $(seq 300); do tail -n +$((seen + 1)) "$out/trace.txt" | grep -q 'DlgEnterPin\|EnterPin' && break; sleep 0.1; done
call second -m 3 -H 'Origin: https://localhost' -H 'Content-Type: application/json' \
  --data-binary "$(data_json "$data" pkcs7)" "$scs_url/sign"
expect_reason second 403
wait "$held"
expect_reason held 401

# A page that gives up while its PIN dialog waits: the dialog is cancelled
# when the connection closes, and the next request signs at once (the
# headless dialog would otherwise wait 10 s for a step).
code=0
curl -s -m 2 -o /dev/null -H 'Origin: https://localhost' -H 'Content-Type: application/json' \
  --data-binary "{$rsa_select, \"content\": \"$data\", \"contentType\": \"data\", \"signatureType\": \"signature\"}" \
  "$scs_url/sign" || code=$?
[ "$code" -eq 28 ] || fail "the request that gave up ended with $code, not a time-out"
given_up=false
deadline=$(($(date +%s%N) + 3000000000))
while [ "$(date +%s%N)" -lt "$deadline" ]; do
  if sed -n '/SCS - Connection closed by the peer, request given up/,$p' "$out/trace.txt" | grep -q 'SCS - Sign result'; then
    given_up=true
    break
  fi
  sleep 0.05
done
$given_up || fail "the closed connection did not end its request within 3 s"
call next -m 5 -H 'Origin: https://localhost' -H 'Content-Type: application/json' \
  --data-binary "$(data_json "$data" pkcs7)" "$scs_url/sign"
expect_reason next 200
scs_stop

# The RSA key with its simulated PIN: a raw signature with its chain;
# chain[0] verifies it.
scs_simulate_pin "$out/rsa.der"
# The first port is taken: the next one is used and Host names it.
listen_on "$port1"
scs_start
same "Host with the first port taken" "127.0.0.1:$port2" "$(scs_host_entry)"
post raw "https://localhost" "{$rsa_select, \"content\": \"$data\", \"contentType\": \"data\", \"signatureType\": \"signature\"}"
expect_reason raw 200
same "signatureAlgorithm" "SHA256withRSA" "$(field raw signatureAlgorithm)"
field raw chain | cut -d';' -f1 | base64 -d > "$out/chain0.der"
openssl x509 -inform DER -in "$out/chain0.der" -pubkey -noout > "$out/chain0-key.pem"
field raw signature | base64 -d > "$out/raw.sig"
openssl dgst -sha256 -binary -out "$out/raw.sha256" "$out/data.bin"
openssl pkeyutl -verify -pubin -inkey "$out/chain0-key.pem" -pkeyopt digest:sha256 -in "$out/raw.sha256" \
  -sigfile "$out/raw.sig" >"$out/pkeyutl.txt" 2>&1 || fail "raw: openssl pkeyutl -verify: $(cat "$out/pkeyutl.txt")"
scs_stop

# A wrong PIN is the PIN's reason, not a person's cancel.
scs_simulate_pin "$out/ec.der" 246801
scs_start
ec_select='"selector": {"subjects": ["CN=List EC User"]}'
post wrongpin "https://localhost" "{$ec_select, \"content\": \"$data\", \"contentType\": \"data\", \"signatureType\": \"pkcs7\"}"
expect_reason wrongpin 401
same "wrong PIN reasonText" "Unauthorized: Password is incorrect." "$(field wrongpin reasonText)"
scs_stop

# Every port taken: the service cannot start and the command fails.
listen_on "$port2"
code=0
timeout 10 $SCS_SERVICE >"$out/service.txt" 2>&1 || code=$?
[ "$code" -ne 0 ] && [ "$code" -ne 124 ] || fail "the service with every port taken ended with $code"
kill "$listener_pid" 2>/dev/null; wait "$listener_pid" 2>/dev/null || true

# A listen address off the loopback does not start.
scs_configure "[SCS]\nAddress=0.0.0.0\nPorts=$port1\n"
code=0
timeout 10 $SCS_SERVICE >"$out/service.txt" 2>&1 || code=$?
# It ends at once, and the command fails.
[ "$code" -ne 0 ] && [ "$code" -ne 124 ] || fail "the service on 0.0.0.0 ended with $code"
[ -z "$(scs_host_entry)" ] || fail "a Host entry for 0.0.0.0"
expect "SCS - Listen address '0.0.0.0' is not a loopback address" "$out/trace.txt"
pin_absent() {
  ! grep -qw "$pin" "$out/trace.txt" || fail "the PIN is in the trace"
}
pin_absent
echo "scs-curl: all checks passed"
