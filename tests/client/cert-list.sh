#!/usr/bin/env bash
# End to end through the certificate list: build/tools/cert_list, a process
# of its own, lists the certificates of the tokens through the PKCS#11
# client; OpenSSL and pkcs11-tool are the oracles.
# Usage: cert-list.sh BUILD_DIR SOURCE_DIR soft|softhsm|card
#   soft     a .tkn soft token of our module: an RSA-2048 and a P-256 key
#            pair made on the token by pkcs11-tool, their certificates issued
#            by an OpenSSL test CA (openssl x509 -force_pubkey) and the CA
#            certificate, written with pkcs11-tool
#   softhsm  the same token in softhsm2, bound by the client as a plain
#            PKCS#11 module
#   card     the simulated CardOS card behind a private pcscd and vpcd, its
#            EC key (and so its certificate) in the card's second slot while
#            the certificate names the first as the slot of its key; and the
#            card with twenty certificates
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
list="$build/tools/cert_list"
# The value of "name: value" in block n (from 1) of a cert_list output.
field() { # file, n, name
  awk -v n="$2" -v name="$3" '/^certificate [0-9]+$/ { block = $2 } block == n && index($0, name ": ") == 1 {
    print substr($0, length(name) + 3); exit }' "$1"
}
# The PEM block of block n.
pem_of() { # file, n
  awk -v n="$2" '/^certificate [0-9]+$/ { block = $2 } block == n && /^-----BEGIN/ { on = 1 }
    block == n && on { print } /^-----END/ { on = 0 }' "$1"
}
# Block n's certificate against the certificate file (PEM): thumbprint, PEM
# block and, for an RSA key, the modulus of the session public key.
check_certificate() { # listing, n, certificate.pem, what
  local fingerprint
  fingerprint=$(openssl x509 -in "$3" -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g')
  same "$4 thumbprint" "$fingerprint" "$(field "$1" "$2" thumbprint)"
  same "$4 PEM block" "$(openssl x509 -in "$3" -outform PEM)" "$(pem_of "$1" "$2")"
  if openssl x509 -in "$3" -noout -text | grep -q 'rsaEncryption'; then
    same "$4 session public key modulus" "$(openssl x509 -in "$3" -noout -modulus | sed 's/^Modulus=//')" \
      "$(field "$1" "$2" modulus)"
  fi
}
# The block whose thumbprint is that of the certificate file.
block_of() { # listing, certificate.pem
  local fingerprint
  fingerprint=$(openssl x509 -in "$2" -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g')
  awk -v t="$fingerprint" '/^certificate [0-9]+$/ { block = $2 } $0 == "thumbprint: " t { print block; exit }' "$1"
}
test_configuration

# A token with two key pairs made on it, their certificates and the CA's.
make_token() { # module, pin, token selection...
  bash "$source/tests/client/make-cert-token.sh" "$out" "$@"
}

# What a token with make_token's objects must list; beside them the
# certificate of the user's "MY" store (build/tools/cert_store).
check_token() { # pin, slot
  export UVN_REGISTRY="$out/registry"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/stored.key" \
    -subj "/CN=Stored Signer" -days 2 -addext "keyUsage=digitalSignature" -out "$out/stored.pem" 2>/dev/null
  "$build/tools/cert_store" add MY "$out/stored.pem" > /dev/null
  session_run "$list" --pin "$1" --entries 16 > "$out/all.txt"
  local stored_sha1
  stored_sha1=$(openssl x509 -in "$out/stored.pem" -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g')
  if [ "$session_stores" = 1 ]; then
    same "store entries" 1 "$(sed -n 's/^store entries: //p' "$out/all.txt")"
    same "store certificate" "$stored_sha1 Stored Signer (Stored Signer)" \
      "$(sed -n 's/^store certificate 1: //p' "$out/all.txt")"
  else
    same "store entries without a session user" 0 "$(sed -n 's/^store entries: //p' "$out/all.txt")"
  fi
  same "entries" 3 "$(sed -n 's/^entries: //p' "$out/all.txt")"
  same "second refresh" "no change" "$(sed -n 's/^second refresh: //p' "$out/all.txt")"
  same "the CA certificate is last" 3 "$(block_of "$out/all.txt" "$out/ca.pem")"
  local kind n id
  for kind in rsa ec ca; do
    n=$(block_of "$out/all.txt" "$out/$kind.pem")
    [ -n "$n" ] || fail "the $kind certificate is not listed"
    check_certificate "$out/all.txt" "$n" "$out/$kind.pem" "$kind"
    same "$kind slot" "$2" "$(field "$out/all.txt" "$n" slot)"
    case $kind in rsa) id=01 ;; ec) id=02 ;; ca) id=03 ;; esac
    same "$kind id" "$id" "$(field "$out/all.txt" "$n" id)"
    same "$kind label" "list $kind" "$(field "$out/all.txt" "$n" label)"
  done
  same "RSA friendly name" "List RSA User (List Test CA)" "$(field "$out/all.txt" "$(block_of "$out/all.txt" "$out/rsa.pem")" "friendly name")"
  same "RSA private key" yes "$(field "$out/all.txt" "$(block_of "$out/all.txt" "$out/rsa.pem")" "private key")"
  same "EC private key" yes "$(field "$out/all.txt" "$(block_of "$out/all.txt" "$out/ec.pem")" "private key")"
  same "EC key pair" yes "$(field "$out/all.txt" "$(block_of "$out/all.txt" "$out/ec.pem")" "public key")"
  same "CA private key" no "$(field "$out/all.txt" "$(block_of "$out/all.txt" "$out/ca.pem")" "private key")"
  # Key-usage masks: nonRepudiation is the EC certificate's alone,
  # keyEncipherment the RSA certificate's.
  "$list" --mask 0x40 --no-pem > "$out/nr.txt"
  same "mask 0x40" "1 $(field "$out/all.txt" "$(block_of "$out/all.txt" "$out/ec.pem")" thumbprint)" \
    "$(sed -n 's/^entries: //p' "$out/nr.txt") $(field "$out/nr.txt" 1 thumbprint)"
  "$list" --mask 0x20 --no-pem > "$out/ke.txt"
  same "mask 0x20" "1 $(field "$out/all.txt" "$(block_of "$out/all.txt" "$out/rsa.pem")" thumbprint)" \
    "$(sed -n 's/^entries: //p' "$out/ke.txt") $(field "$out/ke.txt" 1 thumbprint)"
  "$list" --subject "subject|CN=List RSA User" --no-pem > "$out/subject.txt"
  same "subject rule" "1 List RSA User (List Test CA)" \
    "$(sed -n 's/^entries: //p' "$out/subject.txt") $(field "$out/subject.txt" 1 "friendly name")"
  "$list" --issuer "CN=Another CA" --no-pem > "$out/issuer.txt"
  same "issuer rule of another CA" 0 "$(sed -n 's/^entries: //p' "$out/issuer.txt")"
  # Fewer free entries than certificates: the surplus is dropped.
  "$list" --entries 2 --no-pem > "$out/two.txt"
  same "entries of an array of 2" 2 "$(sed -n 's/^entries: //p' "$out/two.txt")"
}

case "$mode" in
  soft)
    # pkcs11-tool reads freed memory while it converts an EC public key: with
    # the AddressSanitizer runtime that an instrumented module needs in the
    # tool, it stops there.
    if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
      echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
      exit 77
    fi
    printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$module" \
      > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/list.tkn\n' "$out" > "$out/local.cfg"
    make_token "$module" 135790 --slot 100
    check_token 135790 100
    ;;
  softhsm)
    softhsm_token lists
    printf '[Pkcs11]\nLibrary=%s\n' "$library" > "$out/global.cfg"
    : > "$out/local.cfg"
    make_token "$library" 4321 --token-label lists
    slot=$(pkcs11-tool --module "$library" -L 2>/dev/null | sed -n 's/^Slot [0-9]* (0x\([0-9a-f]*\)).*/\1/p' | head -1)
    check_token 4321 "$((16#$slot))"
    ;;
  card)
    printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
    : > "$out/local.cfg"
    start_card cardos-pkcs15/image-key-slots.txt
    # The certificates as pkcs11-tool reads them from the card.
    for id in 45 46; do
      pkcs11-tool --module "$module" --slot "$([ $id = 45 ] && echo 1 || echo 2)" --read-object --type cert \
        --id $id --output-file "$out/card-$id.der" >/dev/null 2>&1
      openssl x509 -inform DER -in "$out/card-$id.der" -out "$out/card-$id.pem"
    done
    "$list" --pin 123456 > "$out/card.txt" 2>/dev/null
    same "card entries" 2 "$(sed -n 's/^entries: //p' "$out/card.txt")"
    same "card second refresh" "no change" "$(sed -n 's/^second refresh: //p' "$out/card.txt")"
    for id in 45 46; do
      n=$(block_of "$out/card.txt" "$out/card-$id.pem")
      [ -n "$n" ] || fail "the card certificate $id is not listed"
      check_certificate "$out/card.txt" "$n" "$out/card-$id.pem" "card $id"
      same "card $id id" "$id" "$(field "$out/card.txt" "$n" id)"
    done
    # The EC certificate lies in the card's second slot and names the first
    # as its key's.
    n=$(block_of "$out/card.txt" "$out/card-46.pem")
    same "EC certificate slot" 2 "$(field "$out/card.txt" "$n" slot)"
    same "EC certificate key slot" 1 "$(field "$out/card.txt" "$n" "key slot")"
    same "EC certificate friendly name" "CardOS Test EC (CardOS Test EC)" "$(field "$out/card.txt" "$n" "friendly name")"
    # Only the card's slots, by any of them.
    for slot in 1 2 3; do
      "$list" --slot $slot --no-pem > "$out/slot$slot.txt"
      same "entries by slot $slot" 2 "$(sed -n 's/^entries: //p' "$out/slot$slot.txt")"
      same "second refresh by slot $slot" "no change" "$(sed -n 's/^second refresh: //p' "$out/slot$slot.txt")"
    done
    "$list" --slot 4 --no-pem > "$out/slot4.txt"
    same "entries by another card's slot" 0 "$(sed -n 's/^entries: //p' "$out/slot4.txt")"
    stop_card
    # The two cards share their serial number and update counter: the second
    # gets a card-data cache of its own.
    export XDG_CACHE_HOME="$out/cache-20"
    start_card cardos-pkcs15/image-20.txt
    "$list" --no-pem > "$out/twenty.txt"
    same "entries of the card with twenty certificates" 20 "$(sed -n 's/^entries: //p' "$out/twenty.txt")"
    same "second refresh of twenty" "no change" "$(sed -n 's/^second refresh: //p' "$out/twenty.txt")"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "cert-list $mode: all checks passed"
