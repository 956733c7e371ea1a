#!/usr/bin/env bash
# Signed messages made by OpenSSL, the peer of the CMS verification tests.
# In OUT (which holds ca.pem and ca.key of make-cert-token.sh): two signers
# with keys in software, peer-rsa (RSA-2048) and peer-ec (P-256), issued by
# that CA; data.bin; and for each signer the messages
#   <signer>-attr.der    openssl cms -sign -nodetach (signed attributes)
#   <signer>-noattr.der  the same with -noattr
#   <signer>-detached.der without the content
#   <signer>-nocerts.der without certificates
# and for RSA also peer-rsa-pss-attr.der and peer-rsa-pss-noattr.der
# (-keyopt rsa_padding_mode:pss), all SHA-256 and DER.  With MODULE, PIN
# and a token selection, peer-rsa's certificate and public key are written
# to that token (CKA_ID 04), without its private key.
# Usage: make-cms-peer.sh OUT [MODULE PIN TOKEN-SELECTION...]
set -euo pipefail
out=$1
shift
head -c 1000 /dev/urandom > "$out/data.bin"
for kind in rsa ec; do
  case $kind in
    rsa) key_options=(-newkey rsa:2048) ;;
    ec) key_options=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
  esac
  openssl req -new "${key_options[@]}" -nodes -keyout "$out/peer-$kind.key" \
    -subj "/CN=Peer ${kind^^} Signer/O=Peer Test" -out "$out/peer-$kind.csr" 2>/dev/null
  printf 'keyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\n' > "$out/peer.ext"
  openssl x509 -req -in "$out/peer-$kind.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" -CAcreateserial \
    -extfile "$out/peer.ext" -days 365 -out "$out/peer-$kind.pem" 2>/dev/null
  openssl x509 -in "$out/peer-$kind.pem" -outform DER -out "$out/peer-$kind.der"
  sign() { # output, extra options...
    local output=$1
    shift
    openssl cms -sign -binary -in "$out/data.bin" -signer "$out/peer-$kind.pem" -inkey "$out/peer-$kind.key" \
      -md sha256 -outform DER -out "$output" "$@"
  }
  sign "$out/peer-$kind-attr.der" -nodetach
  sign "$out/peer-$kind-noattr.der" -nodetach -noattr
  sign "$out/peer-$kind-detached.der"
  sign "$out/peer-$kind-nocerts.der" -nodetach -nocerts
  if [ $kind = rsa ]; then
    sign "$out/peer-rsa-pss-attr.der" -nodetach -keyopt rsa_padding_mode:pss
    sign "$out/peer-rsa-pss-noattr.der" -nodetach -noattr -keyopt rsa_padding_mode:pss
  fi
done
if [ $# -ge 3 ]; then
  module=$1
  pin=$2
  shift 2
  openssl x509 -in "$out/peer-rsa.pem" -pubkey -noout | openssl pkey -pubin -outform DER -out "$out/peer-rsa-pub.der"
  pkcs11-tool --module "$module" "$@" --login --pin "$pin" --write-object "$out/peer-rsa.der" --type cert \
    --id 04 --label "peer rsa" >/dev/null 2>&1
  pkcs11-tool --module "$module" "$@" --login --pin "$pin" --write-object "$out/peer-rsa-pub.der" --type pubkey \
    --id 04 --label "peer rsa" >/dev/null 2>&1
fi
