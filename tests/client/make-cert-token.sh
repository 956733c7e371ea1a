#!/usr/bin/env bash
# Puts two key pairs and three certificates on a token through pkcs11-tool:
# an RSA-2048 key pair (CKA_ID 01, label "list rsa") and a P-256 key pair
# (02, "list ec") made on the token, their certificates (same ids and
# labels) issued by an OpenSSL test CA with openssl x509 -force_pubkey, and
# the CA certificate (03, "list ca").  The RSA certificate has the keyUsage
# digitalSignature and keyEncipherment, the EC certificate digitalSignature
# and nonRepudiation, the CA keyCertSign and cRLSign.  OUT receives ca.pem,
# rsa.pem, ec.pem and their .der forms.
# Usage: make-cert-token.sh OUT MODULE PIN TOKEN-SELECTION...
set -euo pipefail
out=$1
shift
module=$1
pin=$2
shift 2
# Each a process of its own; what they print is not needed.
tool() { pkcs11-tool --module "$module" "$@" >/dev/null 2>&1; }
# The public key of an id as DER.  p11tool reads it: pkcs11-tool's
# --read-object of an EC public key reads the curve name from freed memory
# (valgrind shows it), so whether it works depends on the heap layout the
# module leaves behind.  Each token the scripts make is the only one of its
# module configuration, so the id alone names the key.
read_pubkey() { # id, output
  p11tool --provider "$module" --export "pkcs11:id=%$1;type=public" --outfile "$2.pem" >/dev/null 2>&1
  openssl pkey -pubin -in "$2.pem" -outform DER -out "$2"
}
tool "$@" --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 01 --label "list rsa"
tool "$@" --login --pin "$pin" --keypairgen --key-type EC:prime256v1 --id 02 --label "list ec"
read_pubkey 01 "$out/rsa-pub.der"
read_pubkey 02 "$out/ec-pub.der"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/ca.key" \
  -subj "/CN=List Test CA" -days 3650 -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$out/ca.pem" 2>/dev/null
for kind in rsa ec; do
  openssl pkey -pubin -inform DER -in "$out/$kind-pub.der" -out "$out/$kind-pub.pem"
  case $kind in
    rsa) usage="critical,digitalSignature,keyEncipherment" ;;
    ec) usage="critical,digitalSignature,nonRepudiation" ;;
  esac
  printf 'keyUsage=%s\nsubjectKeyIdentifier=hash\n' "$usage" > "$out/$kind.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/throwaway.key" \
    -subj "/CN=List ${kind^^} User/O=List Test" -out "$out/$kind.csr" 2>/dev/null
  openssl x509 -req -in "$out/$kind.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial \
    -force_pubkey "$out/$kind-pub.pem" -extfile "$out/$kind.ext" -days 365 -out "$out/$kind.pem" 2>/dev/null
  openssl x509 -in "$out/$kind.pem" -outform DER -out "$out/$kind.der"
done
openssl x509 -in "$out/ca.pem" -outform DER -out "$out/ca.der"
tool "$@" --login --pin "$pin" --write-object "$out/rsa.der" --type cert --id 01 --label "list rsa"
tool "$@" --login --pin "$pin" --write-object "$out/ec.der" --type cert --id 02 --label "list ec"
tool "$@" --login --pin "$pin" --write-object "$out/ca.der" --type cert --id 03 --label "list ca"
