#!/usr/bin/env bash
# End to end through certificate signing: build/tools/cms_sign, a process of
# its own, signs a file with CertificateSignExtern as sha256WithRSAEncryption,
# RSASSA-PSS-SHA256 and ecdsa-with-SHA256, attached and detached, the PIN
# through the main library's PIN logon (a simulated PIN, no window); openssl
# cms -verify and smime -verify are the oracles.  Then build/tools/
# verify_data loads build/bin/uvn.so and calls VerifyData on a message that
# openssl cms -sign made.  Key pairs imported as pkcs11-tool --write-object
# imports them (private key and certificate, no public-key object) sign
# too, on a soft token of ours and on softhsm2.
# Usage: cms-sign.sh BUILD_DIR SOURCE_DIR soft|softhsm|card
#   soft  a .tkn soft token of our module with the objects of
#         make-cert-token.sh (keys made on the token, certificates from an
#         OpenSSL test CA, the CA the CAfile)
#   softhsm  a softhsm2 token with the imported key pairs only, bound by
#         the client as a plain PKCS#11 module
#   card  the simulated CardOS card behind a private pcscd and vpcd, keys 45
#         (RSA-2048) and 46 (P-256) under PIN 123456, its self-signed
#         certificates the CAfiles
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
sign="$build/tools/cms_sign"
verify="$build/tools/verify_data"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
test_configuration
unset DISPLAY WAYLAND_DISPLAY UVN_UI
head -c 1024 /dev/urandom > "$out/data.bin"

# Signs with one certificate in the three algorithms and both CMS forms and
# has openssl check every message.
sign_all() { # pin, rsa certificate (DER), ec certificate (DER), rsa CAfile, ec CAfile, what, [algorithms]
  local pin=$1 what=$6 algorithm cert cafile name format content
  for name in ${7:-rsa pss ecdsa}; do
    case $name in
      rsa) algorithm=1.2.840.113549.1.1.11 cert=$2 cafile=$4 ;;
      pss) algorithm=1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1 cert=$2 cafile=$4 ;;
      ecdsa) algorithm=1.2.840.10045.4.3.2 cert=$3 cafile=$5 ;;
    esac
    for format in 1 2; do
      echo "$pin" | "$sign" --cert "$cert" --in "$out/data.bin" --out "$out/$name-$format.der" \
        --algorithm "$algorithm" --format $format --simulate > "$out/sign.txt" \
        || fail "$what $name format $format: $(cat "$out/sign.txt")"
      content=()
      [ $format = 2 ] && content=(-content "$out/data.bin")
      openssl cms -verify -binary -inform DER -in "$out/$name-$format.der" -CAfile "$cafile" "${content[@]}" \
        -out "$out/content.bin" 2>"$out/openssl.txt" || fail "$what $name format $format: $(cat "$out/openssl.txt")"
      cmp -s "$out/content.bin" "$out/data.bin" || fail "$what $name format $format: content differs"
      # OpenSSL's PKCS#7 reader knows no RSASSA-PSS.
      if [ $name != pss ]; then
        openssl smime -verify -binary -inform DER -in "$out/$name-$format.der" -CAfile "$cafile" \
          "${content[@]}" -out /dev/null 2>"$out/openssl.txt" \
          || fail "$what $name format $format (smime): $(cat "$out/openssl.txt")"
      fi
      echo "$what $name format $format: verified"
    done
  done
  # The host attribute after the other signed attributes.
  echo "$pin" | "$sign" --cert "$2" --in "$out/data.bin" --out "$out/host.der" --algorithm 1.2.840.113549.1.1.11 \
    --host localhost --simulate > /dev/null
  openssl asn1parse -inform DER -in "$out/host.der" > "$out/host.txt"
  same "$what attribute order" "contentType signingTime messageDigest 1.2.752.179.11.1" \
    "$(grep -oE ':(contentType|signingTime|messageDigest|1\.2\.752\.179\.11\.1)' "$out/host.txt" | tr -d : | tr '\n' ' ' | sed 's/ $//')"
  expect ":localhost" "$out/host.txt"
  openssl cms -verify -binary -inform DER -in "$out/host.der" -CAfile "$4" -out /dev/null 2>/dev/null \
    || fail "$what: the message with the host attribute does not verify"
}

# Key pairs as pkcs11-tool --write-object imports them: an RSA-2048 and a
# P-256 private key, each beside its self-signed certificate (CKA_ID 51 and
# 52, the EC one with nonRepudiation) and no public-key object.  Signed in
# the given algorithms, every message checked by openssl.
sign_imported() { # pin, what, algorithms, module, token selection...
  local pin=$1 what=$2 algorithms=$3 library=$4 kind id usage
  local -a key
  shift 4
  importer() { pkcs11-tool --module "$library" "$@" --login --pin "$pin" >/dev/null 2>&1; }
  for kind in rsa ec; do
    case $kind in
      rsa) id=51 key=(-newkey rsa:2048) usage=digitalSignature ;;
      ec) id=52 key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) usage=digitalSignature,nonRepudiation ;;
    esac
    openssl req -x509 "${key[@]}" -nodes -keyout "$out/imported-$kind.key" -subj "/CN=Imported ${kind^^}" \
      -addext "keyUsage=critical,$usage" -days 30 -out "$out/imported-$kind.pem" 2>/dev/null
    openssl x509 -in "$out/imported-$kind.pem" -outform DER -out "$out/imported-$kind.der"
    openssl pkey -in "$out/imported-$kind.key" -outform DER -out "$out/imported-$kind-key.der"
    importer "$@" --write-object "$out/imported-$kind-key.der" --type privkey --id $id --label "imported $kind" \
      || fail "$what: pkcs11-tool cannot import the $kind key"
    importer "$@" --write-object "$out/imported-$kind.der" --type cert --id $id --label "imported $kind" \
      || fail "$what: pkcs11-tool cannot import the $kind certificate"
    if importer "$@" --read-object --type pubkey --id $id --output-file "$out/imported.pub"; then
      fail "$what: the token made a public-key object for the imported $kind key"
    fi
  done
  sign_all "$pin" "$out/imported-rsa.der" "$out/imported-ec.der" "$out/imported-rsa.pem" \
    "$out/imported-ec.pem" "$what" "$algorithms"
}

case "$mode" in
  soft)
    printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$module" \
      > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/cms.tkn\n' "$out" > "$out/local.cfg"
    bash "$source/tests/client/make-cert-token.sh" "$out" "$module" 135790 --slot 100
    sign_all 135790 "$out/rsa.der" "$out/ec.der" "$out/ca.pem" "$out/ca.pem" soft
    sign_imported 135790 "soft imported" "rsa pss ecdsa" "$module" --slot 100
    # A message of openssl whose signer's certificate is on the token.
    bash "$source/tests/client/make-cms-peer.sh" "$out" "$module" 135790 --slot 100
    "$verify" --in "$out/peer-rsa-attr.der" --out "$out/verified.bin" > "$out/verify.txt"
    expect "VerifyData: 0x0" "$out/verify.txt"
    cmp -s "$out/verified.bin" "$out/data.bin" || fail "VerifyData: content differs"
    size=$(stat -c %s "$out/peer-rsa-attr.der")
    "$verify" --in "$out/peer-rsa-attr.der" --out "$out/short.bin" --room $((size - 1)) > "$out/verify.txt"
    expect "VerifyData: 0x150" "$out/verify.txt"
    "$verify" --in "$out/peer-ec-attr.der" --out "$out/off.bin" > "$out/verify.txt"
    expect "VerifyData: 0x6" "$out/verify.txt"
    echo "soft VerifyData: checked"
    ;;
  softhsm)
    # softhsm2 keeps what pkcs11-tool writes and nothing more, as a card
    # personalised elsewhere may hold no public-key objects.  It offers
    # ECDSA only over a digest made outside (CKM_ECDSA), which the signing
    # path does not take: its EC pair is imported but not signed with.
    softhsm_token imported
    printf '[Pkcs11]\nLibrary=%s\n' "$library" > "$out/global.cfg"
    : > "$out/local.cfg"
    sign_imported 4321 "softhsm imported" "rsa pss" "$library" --token-label imported
    ;;
  card)
    printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
    : > "$out/local.cfg"
    start_card cardos-pkcs15/image.txt
    for id in 45 46; do
      tool --read-object --type cert --id $id --output-file "$out/card-$id.der" >/dev/null \
        || fail "the card certificate $id cannot be read"
      openssl x509 -inform DER -in "$out/card-$id.der" -out "$out/card-$id.pem"
    done
    sign_all 123456 "$out/card-45.der" "$out/card-46.der" "$out/card-45.pem" "$out/card-46.pem" card "rsa ecdsa"
    # CardOS 5.0 has no raw RSA operation, so its slot offers no PSS: the
    # module refuses the mechanism and no message is made.
    if echo 123456 | "$sign" --cert "$out/card-45.der" --in "$out/data.bin" --out "$out/pss-5.der" \
      --algorithm 1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1 --simulate > "$out/sign.txt"; then
      fail "CardOS 5.0 signed with PSS"
    fi
    expect "result: 0x70" "$out/sign.txt"
    [ ! -e "$out/pss-5.der" ] || fail "a PSS message was written for CardOS 5.0"
    stop_card
    # CardOS 4.3 signs PSS (its RSA key; it has no EC operations).
    export XDG_CACHE_HOME="$out/cache-4"
    start_card cardos-pkcs15/image.txt 4
    sign_all 123456 "$out/card-45.der" "$out/card-46.der" "$out/card-45.pem" "$out/card-46.pem" "card 4.3" "pss"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "cms-sign $mode: all checks passed"
