#!/usr/bin/env bash
# End to end through CMS encryption: build/tools/cms_envelope, a process of
# its own, encrypts files to recipient certificates and opens messages with
# a token key; openssl cms -encrypt and -decrypt are the peers.
# Usage: cms-envelope.sh BUILD_DIR SOURCE_DIR MODE [<uvngtk.so> <artefact folder>]
#   soft     a soft token of our module with the recipients of
#            make-envelope-token.sh (keys made by OpenSSL): one message to an
#            RSA and a P-256 certificate opened by openssl with each key;
#            openssl's messages (RSA PKCS#1 and OAEP, EC) opened here with
#            the PIN simulated; the count and list of a message's
#            certificates; DecryptData of uvn.so opens openssl's message,
#            refuses an output one byte short and keeps a wrong PIN's 0xA0
#            with the fallback flag set
#   softhsm  the RSA rows through softhsm2 as the module, both ways, over
#            the four content ciphers
#   card     the simulated CardOS card behind a private pcscd and vpcd:
#            openssl's messages for its RSA certificate (key 45, PKCS#1) and
#            its EC certificate (key 46, the card's ECDH) open with PIN 123456,
#            through cms_envelope and through DecryptData
#   gtk      as soft, the PIN typed into the GTK PIN dialog on a private
#            Xvfb with xdotool; a screenshot of the filled-in dialog is kept
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
envelope="$build/tools/cms_envelope"
decrypt_data="$build/tools/decrypt_data"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
if [ "$mode" = gtk ]; then
  gtk=$4 artefacts=$5
  . "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
  . "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
  trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
else
  unset DISPLAY WAYLAND_DISPLAY UVN_UI
fi
test_configuration
head -c 70000 /dev/urandom > "$out/data.bin"

# openssl opens our message with the recipient's key.
openssl_opens() { # message, recipient file base, what
  openssl cms -decrypt -binary -inform DER -in "$1" -inkey "$2.key" -recip "$2.pem" -out "$out/opened.bin" \
    2>"$out/openssl.txt" || fail "$3: openssl cms -decrypt refused: $(cat "$out/openssl.txt")"
  cmp -s "$out/opened.bin" "$out/data.bin" || fail "$3: openssl opened other bytes"
  echo "$3: openssl opened it"
}
# We open openssl's message; the PIN simulated or given.
we_open() { # message, what, pin, [--pin]
  local input=() options=(--simulate)
  if [ "${4:-}" = --pin ]; then options=(--pin "$3"); fi
  echo "$3" | "$envelope" --decrypt --in "$1" --out "$out/ours.bin" "${options[@]}" > "$out/run.txt" 2>&1 \
    || fail "$2: cms_envelope --decrypt: $(cat "$out/run.txt")"
  cmp -s "$out/ours.bin" "$out/data.bin" || fail "$2: we opened other bytes"
  echo "$2: opened here"
}
openssl_encrypts() { # cipher option, recipient pem, output, options...
  local cipher=$1 recipient=$2 output=$3
  shift 3
  openssl cms -encrypt -binary "$cipher" -in "$out/data.bin" -recip "$recipient" "$@" -outform DER -out "$output" \
    || fail "openssl cms -encrypt $cipher $*"
}

case "$mode" in
  soft | gtk)
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n" "$module" \
      > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/envelope.tkn\n' "$out" > "$out/local.cfg"
    bash "$source/tests/client/make-envelope-token.sh" "$out" "$module" 135790 --slot 100
    ;;
esac

case "$mode" in
  soft)
    "$envelope" --encrypt --cipher 2.16.840.1.101.3.4.1.42 --to "$out/rsa.pem" --to "$out/ec.pem" \
      --in "$out/data.bin" --out "$out/both.der" > "$out/run.txt" || fail "encrypt: $(cat "$out/run.txt")"
    openssl_opens "$out/both.der" "$out/rsa" "AES-256 to RSA and EC, the RSA key"
    openssl_opens "$out/both.der" "$out/ec" "AES-256 to RSA and EC, the EC key"
    we_open "$out/both.der" "our own message" 135790
    openssl_encrypts -aes256 "$out/rsa.pem" "$out/rsa.der.p7m"
    we_open "$out/rsa.der.p7m" "openssl RSA PKCS#1" 135790
    openssl_encrypts -aes256 "$out/rsa.pem" "$out/oaep.p7m" -keyopt rsa_padding_mode:oaep
    we_open "$out/oaep.p7m" "openssl RSA OAEP" 135790
    openssl_encrypts -aes256 "$out/ec.pem" "$out/ec.p7m"
    we_open "$out/ec.p7m" "openssl EC" 135790
    # The count takes key-transport recipients; the list names both.
    "$envelope" --count "$out/both.der" > "$out/count.txt"
    expect "count: 1" "$out/count.txt"
    "$envelope" --list "$out/both.der" --base64 > "$out/list.txt"
    same "list" "$(openssl base64 -A -in "$out/rsa.der");$(openssl base64 -A -in "$out/ec.der");" "$(cat "$out/list.txt")"
    # An outside program through uvn.so's DecryptData.
    size=$(stat -c %s "$out/ec.p7m")
    "$decrypt_data" --in "$out/ec.p7m" --out "$out/short.bin" --pin 135790 --room $((size - 1)) > "$out/dd.txt"
    expect "DecryptData: 0x150" "$out/dd.txt"
    [ ! -e "$out/short.bin" ] || fail "DecryptData wrote a short output"
    "$decrypt_data" --in "$out/ec.p7m" --out "$out/dd.bin" --pin 135790 > "$out/dd.txt"
    expect "DecryptData: 0x0" "$out/dd.txt"
    cmp -s "$out/dd.bin" "$out/data.bin" || fail "DecryptData: content differs"
    # A wrong PIN: a fresh process starts logged out.
    "$decrypt_data" --in "$out/rsa.der.p7m" --out "$out/wrong.bin" --pin 999999 --fallback > "$out/dd.txt"
    expect "DecryptData: 0xA0" "$out/dd.txt"
    echo "DecryptData: checked"
    ;;
  gtk)
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n$pin_dialog_presentation" \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    pin=135790
    for kind in rsa ec; do
      openssl_encrypts -aes256 "$out/$kind.pem" "$out/$kind.p7m"
      timeout 60 "$envelope" --decrypt --in "$out/$kind.p7m" --out "$out/ours-$kind.bin" </dev/null \
        >"$out/run.txt" 2>&1 &
      program=$!
      holder="Envelope ${kind^^}"
      pin_dialog_type "$holder" "$pin" "$artefacts/pin-dialog-decrypt-$kind.png" || kill "$program"
      code=0
      wait "$program" || code=$?
      [ "$code" -eq 0 ] || fail "$kind: cms_envelope --decrypt ended with $code: $(cat "$out/run.txt")"
      cmp -s "$out/ours-$kind.bin" "$out/data.bin" || fail "$kind: the opened bytes differ"
      echo "$kind: opened with the typed PIN"
    done
    pin_absent_from_trace "$pin" "$out/trace.txt"
    [ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
    ;;
  softhsm)
    softhsm_token envelope
    printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$library" \
      > "$out/global.cfg"
    : > "$out/local.cfg"
    bash "$source/tests/client/make-envelope-token.sh" "$out" "$library" 4321 --token-label envelope
    for cipher in "1.2.840.113549.3.7 -des3" "2.16.840.1.101.3.4.1.2 -aes128" "2.16.840.1.101.3.4.1.22 -aes192" \
      "2.16.840.1.101.3.4.1.42 -aes256"; do
      set -- $cipher
      for transport in "1.2.840.113549.1.1.1 pkcs1" "1.2.840.113549.1.1.7 oaep"; do
        set -- $cipher $transport
        "$envelope" --encrypt --cipher "$1" --keyenc "$3" --to "$out/rsa.pem" --in "$out/data.bin" \
          --out "$out/ours.p7m" > "$out/run.txt" || fail "softhsm $2 $4: $(cat "$out/run.txt")"
        openssl_opens "$out/ours.p7m" "$out/rsa" "softhsm $2 $4"
        openssl_encrypts "$2" "$out/rsa.pem" "$out/theirs.p7m" -keyopt "rsa_padding_mode:$4"
        we_open "$out/theirs.p7m" "softhsm openssl $2 $4" 4321 --pin
      done
    done
    ;;
  card)
    # The card has no symmetric cipher: the session token runs the content
    # cipher and the key wrap.
    printf '[Pkcs11]\nLibrary=%s\nSessionToken=1\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" \
      > "$out/global.cfg"
    : > "$out/local.cfg"
    start_card cardos-pkcs15/image.txt
    for id in 45 46; do
      tool --read-object --type cert --id $id --output-file "$out/card-$id.der" >/dev/null \
        || fail "the card certificate $id cannot be read"
      openssl x509 -inform DER -in "$out/card-$id.der" -out "$out/card-$id.pem"
      openssl_encrypts -aes256 "$out/card-$id.pem" "$out/card-$id.p7m"
      we_open "$out/card-$id.p7m" "card key $id" 123456
      "$decrypt_data" --in "$out/card-$id.p7m" --out "$out/dd-$id.bin" --pin 123456 > "$out/dd.txt"
      expect "DecryptData: 0x0" "$out/dd.txt"
      cmp -s "$out/dd-$id.bin" "$out/data.bin" || fail "card key $id: DecryptData content differs"
    done
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "cms-envelope $mode: all checks passed"
