#!/usr/bin/env bash
# End to end through the token operations of the PKCS#11 client:
# build/tools/client/token_crypt, a process of its own, encrypts a
# 200,000-byte file with AES-128-CBC-PAD in pieces under a session key and
# openssl enc decrypts it (and the reverse), or derives an ECDH secret with
# the P-256 key of the simulated CardOS card and a peer key, which openssl
# pkeyutl -derive checks.  Usage: token-crypt.sh BUILD_DIR SOURCE_DIR
# soft|softhsm|card
#   soft     our module with a .tkn soft token registered by the program
#   softhsm  softhsm2's library, bound as a plain module
#   card     the simulated CardOS card behind a private pcscd and vpcd
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
crypt="$build/tools/token_crypt"
key=00112233445566778899aabbccddeeff
iv=0f0e0d0c0b0a09080706050403020100
round_trip() { # token_crypt options
  head -c 200000 /dev/urandom > "$out/plain.bin"
  "$crypt" --encrypt --in "$out/plain.bin" --out "$out/cipher.bin" --key $key --iv $iv "$@" | tee "$out/run.txt"
  grep -qF "encrypted 200000 bytes into 200016 bytes" "$out/run.txt"
  openssl enc -d -aes-128-cbc -K $key -iv $iv -in "$out/cipher.bin" -out "$out/back.bin"
  cmp "$out/plain.bin" "$out/back.bin"
  # The reverse: openssl encrypts, the token decrypts.
  openssl enc -aes-128-cbc -K $key -iv $iv -in "$out/plain.bin" -out "$out/openssl.bin"
  "$crypt" --decrypt --in "$out/openssl.bin" --out "$out/again.bin" --key $key --iv $iv "$@"
  cmp "$out/plain.bin" "$out/again.bin"
}

case "$mode" in
  soft)
    round_trip --token "$out/crypt.tkn" --pin 135790
    ;;
  softhsm)
    softhsm_token peer
    round_trip --library "$library" --pin 4321
    ;;
  card)
    start_card cardos-pkcs15/image.txt
    export XDG_CACHE_HOME="$out/cache"
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$out/peer.pem"
    openssl pkey -in "$out/peer.pem" -pubout -outform DER -out "$out/peer.der"
    "$crypt" --derive --readers --slot 1 --pin 123456 --key-id 46 --peer "$out/peer.der" --out "$out/secret.bin" \
      --trace "$out/trace.txt" | tee "$out/run.txt"
    # The card's own key, independent of what the module reads out.
    openssl pkeyutl -derive -inkey "$source/tests/data/cardos-pkcs15/ec-key.pem" -peerkey "$out/peer.der" -peerform DER \
      -out "$out/expected.bin"
    cmp "$out/expected.bin" "$out/secret.bin"
    echo "the secret equals openssl pkeyutl -derive"
    # Raw RSA on a card without CKM_RSA_X_509: the PKCS#1 decryption of an
    # openssl ciphertext, rebuilt into the whole block.
    printf 'a 32-byte message for raw RSA..' > "$out/message.bin"
    openssl pkey -in "$source/tests/data/cardos-pkcs15/rsa-key.pem" -pubout -out "$out/rsa-card.pem"
    openssl pkeyutl -encrypt -pubin -inkey "$out/rsa-card.pem" -in "$out/message.bin" -out "$out/rsa.enc"
    "$crypt" --raw-decrypt --readers --slot 1 --pin 123456 --key-id 45 --in "$out/rsa.enc" --out "$out/raw.bin" \
      | tee "$out/run.txt"
    grep -qF "as CKM_RSA_PKCS" "$out/run.txt"
    python3 - "$out/raw.bin" "$out/message.bin" <<'CHECK'
import sys
block, message = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
n, l = len(block), len(message)
assert n == 256 and block[:2] == b"\x00\x02", block[:2]
assert block[n - l - 1] == 0 and block[n - l:] == message
assert 0 not in block[2:n - l - 1]
print("the rebuilt block holds the message")
CHECK
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
