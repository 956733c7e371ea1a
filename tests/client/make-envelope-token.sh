#!/usr/bin/env bash
# Puts recipients of encrypted messages on a token through pkcs11-tool: keys
# made by OpenSSL (so that openssl cms -decrypt can open what is made for
# them), each with its certificate from an OpenSSL test CA and its public
# key under one CKA_ID:
#   rsa     RSA-2048, keyEncipherment                 id 11
#   ec      P-256, keyAgreement                       id 12
#   ec384   P-384, keyAgreement                       id 13
#   both    P-256, keyEncipherment and keyAgreement   id 14
#   sign    RSA-2048, digitalSignature only           id 15
#   nousage RSA-2048, no keyUsage                     id 16
#   nokey   P-256, keyAgreement, no private key        id 17
# and off (RSA-2048, keyEncipherment), on no token.  OUT receives ca.pem
# and for each <name>.pem, <name>.der and <name>.key.
# Usage: make-envelope-token.sh OUT MODULE PIN TOKEN-SELECTION...
set -euo pipefail
out=$1
module=$2
pin=$3
shift 3
tool() { pkcs11-tool --module "$module" "$@" --login --pin "$pin" >/dev/null 2>&1; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/ca.key" \
  -subj "/CN=Envelope Test CA" -days 3650 -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$out/ca.pem" 2>/dev/null
make() { # name, id, key options, usage (empty: none), on token (yes/nokey/no), selection...
  local name=$1 id=$2 options=$3 usage=$4 where=$5
  shift 5
  openssl req -new $options -nodes -keyout "$out/$name.key" -subj "/CN=Envelope ${name^^}/O=Envelope Test" \
    -out "$out/$name.csr" 2>/dev/null
  if [ -n "$usage" ]; then
    printf 'keyUsage=critical,%s\nsubjectKeyIdentifier=hash\n' "$usage" > "$out/$name.ext"
  else
    printf 'subjectKeyIdentifier=hash\n' > "$out/$name.ext"
  fi
  openssl x509 -req -in "$out/$name.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial \
    -extfile "$out/$name.ext" -days 365 -out "$out/$name.pem" 2>/dev/null
  openssl x509 -in "$out/$name.pem" -outform DER -out "$out/$name.der"
  [ "$where" = no ] && return
  openssl pkey -in "$out/$name.key" -pubout -outform DER -out "$out/$name-pub.der"
  tool "$@" --write-object "$out/$name.der" --type cert --id "$id" --label "envelope $name"
  tool "$@" --write-object "$out/$name-pub.der" --type pubkey --id "$id" --label "envelope $name"
  if [ "$where" = yes ]; then
    openssl pkey -in "$out/$name.key" -outform DER -out "$out/$name-key.der"
    tool "$@" --write-object "$out/$name-key.der" --type privkey --id "$id" --label "envelope $name" \
      --usage-decrypt --usage-derive --usage-wrap
    rm -f "$out/$name-key.der"
  fi
}
rsa=(-newkey rsa:2048)
p256=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
make rsa 11 "${rsa[*]}" keyEncipherment yes "$@"
make ec 12 "${p256[*]}" keyAgreement yes "$@"
make ec384 13 "-newkey ec -pkeyopt ec_paramgen_curve:P-384" keyAgreement yes "$@"
make both 14 "${p256[*]}" "keyEncipherment,keyAgreement" yes "$@"
make sign 15 "${rsa[*]}" digitalSignature yes "$@"
make nousage 16 "${rsa[*]}" "" yes "$@"
make nokey 17 "${p256[*]}" keyAgreement nokey "$@"
make off 18 "${rsa[*]}" keyEncipherment no "$@"
