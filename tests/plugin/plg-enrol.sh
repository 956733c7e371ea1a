#!/usr/bin/env bash
# Enrolment as a page does it, end to end: stdio-driver.py speaks
# native-messaging frames to the launcher's "-plugin stdio", sets the
# subject and the key properties, invokes "CreateRequest" and reads
# "Request".  The request (Base64 of the DER) passes openssl req -verify,
# openssl asn1parse shows its attributes, openssl x509 -req issues it, and
# the certificate's key is the token's key as p11tool exports it.  One RSA
# request with the enrolment attributes, one EC request on P-256.
# Usage: plg-enrol.sh BUILD_DIR SOURCE_DIR soft|softhsm LAUNCHER
#   soft     a fresh soft token of our module (the first login sets its PIN)
#   softhsm  a softhsm2 token as the client's module
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher=$4
driver="$source/tests/plugin/stdio-driver.py"
test_configuration
case "$mode" in
  soft)
    pin=135790
    library=$module
    printf '[SoftToken]\n1=%s/enrol.tkn\n' "$out" > "$out/local.cfg"
    ;;
  softhsm)
    pin=4321
    softhsm_token "enrol"
    : > "$out/local.cfg"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Plugin]\nAllowed=uvn,1\n' \
  "$library" "$out/trace.txt" > "$out/global.cfg"
# p11tool over the module of the test; the instrumented module needs the
# sanitizer's runtime loaded first.
p11() {
  if [ "$mode" = soft ] && [ -n "$asan" ]; then
    LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0 p11tool --provider "$library" "$@"
  else
    p11tool --provider "$library" "$@"
  fi
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/ca.key" \
  -subj "/CN=Enrol Test CA" -days 2 -out "$out/ca.pem" 2>/dev/null

# enrol name property=value...: the request frame, the reply checked and the
# request kept as $out/name.der.
enrol() {
  local name=$1 request="" pair reply
  shift
  for pair in "Password=$pin" "$@"; do
    request+="setproperty ${pair%%=*} $(printf '%s' "${pair#*=}" | base64 -w0);"
  done
  request+="invoke CreateRequest;getproperty Request"
  reply=$(python3 "$driver" "$request" -- "$launcher" -plugin stdio) || fail "$name: the host failed"
  case "$reply" in
    *"invoke CreateRequest 0;"*) ;;
    *) fail "$name: CreateRequest did not give 0: $reply $(grep 'PlgRegUtil' "$out/trace.txt" | tail -5)" ;;
  esac
  sed -n 's/.*getproperty Request \([^;]*\);.*/\1/p' <<<"$reply" | base64 -d | base64 -d > "$out/$name.der"
  openssl req -inform DER -in "$out/$name.der" -noout -verify >"$out/verify.txt" 2>&1 \
    || fail "$name: openssl req -verify refused the request: $(cat "$out/verify.txt")"
}
# The public key of the certificate issued for the request equals the
# token key of the CKA_ID that SHA-1 of the key's public value gives (the
# token left the id to the engine).
issue_and_compare() { # name, id
  openssl x509 -req -inform DER -in "$out/$1.der" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial \
    -days 2 -out "$out/$1.pem" 2>"$out/x509.txt" || fail "$1: openssl x509 -req: $(cat "$out/x509.txt")"
  openssl x509 -in "$out/$1.pem" -noout -pubkey > "$out/$1-issued.pub"
  local url="pkcs11:id=$(sed 's/../%&/g' <<<"$2");type=public"
  p11 --export "$url" --outfile "$out/$1-token.pub" >/dev/null 2>&1 || fail "$1: p11tool exports no key $url"
  cmp -s <(openssl pkey -pubin -in "$out/$1-issued.pub") <(openssl pkey -pubin -in "$out/$1-token.pub") \
    || fail "$1: the issued key is not the token's"
}

enrol rsa "Subject=CN=Enrol Test,O=Test" KeySize1=2048 KeyUsage1=0xA0 User=enrolee Template=EnrolUser \
  "SubjectAltName=enrolee@x.test;enrolee@mail.test"
openssl asn1parse -inform DER -in "$out/rsa.der" > "$out/rsa.asn1"
for item in ":Extension Request" ":X509v3 Key Usage" "HEX DUMP]:030205A0" ":1.3.6.1.4.1.311.13.2.2" \
  ":1.3.6.1.4.1.311.21.20" ":Microsoft Extension Request" ":sha256WithRSAEncryption"; do
  expect "$item" "$out/rsa.asn1"
done
openssl req -inform DER -in "$out/rsa.der" -noout -text > "$out/rsa.txt"
expect "Digital Signature, Key Encipherment" "$out/rsa.txt"
id=$(openssl req -inform DER -in "$out/rsa.der" -noout -pubkey | openssl rsa -pubin -noout -modulus 2>/dev/null \
  | cut -d= -f2 | xxd -r -p | openssl sha1 -binary | head -c 8 | xxd -p)
issue_and_compare rsa "$id"
# The request is in the trace data file while tracing is on.
cmp -s "$XDG_CACHE_HOME/uvn/~uvnreq.bin" "$out/rsa.der" || fail "req.bin does not hold the request"

# EC on P-256.  The curve's Set row takes dotted OIDs only, so a page's
# short name is refused at the access check.
enrol ec "Subject=CN=Enrol EC,O=Test" KeyCurve1=1.2.840.10045.3.1.7 KeyUsage1=0x80
openssl req -inform DER -in "$out/ec.der" -noout -text > "$out/ec.txt"
expect "ecdsa-with-SHA256" "$out/ec.txt"
expect "NIST CURVE: P-256" "$out/ec.txt"
# CKA_EC_POINT is the point inside an OCTET STRING (04 41 for P-256).
id=$({ printf '\x04\x41'; openssl req -inform DER -in "$out/ec.der" -noout -pubkey | openssl pkey -pubin \
  -outform DER | tail -c 65; } | openssl sha1 -binary | head -c 8 | xxd -p)
issue_and_compare ec "$id"
python3 "$driver" "setproperty KeyCurve1 $(printf prime256v1 | base64 -w0)" -- "$launcher" -plugin stdio >/dev/null
expect "Plg - Parameter value BLOCKED" "$out/trace.txt"
# The PIN never reaches the trace.
if grep -qF -- "$pin" "$out/trace.txt"; then
  fail "the PIN is in the trace"
fi
echo "plg-enrol $mode: all checks passed"
