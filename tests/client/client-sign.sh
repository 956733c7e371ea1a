#!/usr/bin/env bash
# End to end through the PKCS#11 client: build/tools/client_sign, a process
# of its own, binds a module through CWrapperPkcs11, logs in and signs a
# file with CKM_SHA256_RSA_PKCS and CKM_ECDSA_SHA256; openssl checks both
# signatures.  Usage: client-sign.sh BUILD_DIR SOURCE_DIR soft|softhsm|card
#   soft     our module with a .tkn soft token registered by the program
#   softhsm  softhsm2's library named by [Pkcs11] Library: bound as a plain
#            module, its missing vendor names traced, C_ResetToken 84
#   card     the simulated CardOS card behind a private pcscd and vpcd
set -euo pipefail
build=$1
source=$2
mode=$3
out="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    exec 7>&- || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$out"
}
trap cleanup EXIT
sign="$build/tools/client_sign"
sample="$out/sample.txt"
{
  echo "A sample document signed through the PKCS#11 client."
  head -c 2048 /dev/urandom | od -An -tx1
} > "$sample"
verify() { # public key (PEM or DER), signature
  local form=PEM
  case "$1" in *.der) form=DER ;; esac
  openssl dgst -sha256 -keyform "$form" -verify "$1" -signature "$2" "$sample"
}
expect() { # text, file
  if ! grep -qF -- "$1" "$2"; then
    echo "missing in $2: $1" >&2
    cat "$2" >&2
    exit 1
  fi
}

case "$mode" in
  soft)
    "$sign" --token "$out/client.tkn" --pin 135790 --in "$sample" --out "$out/sig" --trace "$out/trace.txt" \
      | tee "$out/run.txt"
    expect "(extended)" "$out/run.txt"
    expect "slot 100:" "$out/run.txt"
    expect "WrapperPkcs11 - Loaded extended '$build/bin/uvnp11.so'" "$out/trace.txt"
    # The keys made in the first run sign again in a second process.
    "$sign" --token "$out/client.tkn" --pin 135790 --in "$sample" --out "$out/sig2" | tee "$out/run2.txt"
    expect "RSA key found on the token" "$out/run2.txt"
    verify "$out/sig/rsa-public.der" "$out/sig2/rsa.sig"
    ;;
  softhsm)
    library=""
    for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
      [ -f "$candidate" ] && library=$candidate && break
    done
    if [ -z "$library" ]; then
      echo "softhsm2 is not installed"
      exit 77
    fi
    mkdir -p "$out/tokens"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$out/tokens" \
      > "$out/softhsm2.conf"
    export SOFTHSM2_CONF="$out/softhsm2.conf"
    softhsm2-util --init-token --free --label peer --pin 4321 --so-pin 8765 >/dev/null
    "$sign" --library "$library" --pin 4321 --in "$sample" --out "$out/sig" --trace "$out/trace.txt" \
      | tee "$out/run.txt"
    expect "(not extended)" "$out/run.txt"
    expect "C_ResetToken: CKR_FUNCTION_NOT_SUPPORTED (0x54)" "$out/run.txt"
    expect "WrapperPkcs11 - Loaded '$library'" "$out/trace.txt"
    for name in C_Reinitialize C_ResetToken C_UnlockPIN C_SetTraceFile C_SetPINEx C_GenerateChallenge \
                C_SetTokenTimeout C_SetTraceCallback C_SetVariable C_GetVariable; do
      expect "WrapperPkcs11 - Function $name missing" "$out/trace.txt"
    done
    ;;
  card)
    mkfifo "$out/server-in"
    # The simulator serves until its standard input closes (descriptor 7).
    (cd "$build" && exec ./tests/cardsim_server cardos-pkcs15/image.txt <"$out/server-in" >"$out/server.txt") &
    server_pid=$!
    exec 7>"$out/server-in"
    for _ in $(seq 1 100); do
      grep -q '^ready$' "$out/server.txt" 2>/dev/null && break
      sleep 0.1
    done
    expect "ready" "$out/server.txt"
    export PCSCLITE_CSOCK_NAME="$(sed -n 's/^socket //p' "$out/server.txt")"
    export XDG_CACHE_HOME="$out/cache"
    "$sign" --readers --slot 1 --pin 123456 --rsa-id 45 --ec-id 46 --in "$sample" --out "$out/sig" \
      | tee "$out/run.txt"
    expect "RSA key found on the token" "$out/run.txt"
    # The card's own key pairs, independent of what the module reads out.
    openssl pkey -in "$source/tests/data/cardos-pkcs15/rsa-key.pem" -pubout -out "$out/rsa-card.pem"
    openssl pkey -in "$source/tests/data/cardos-pkcs15/ec-key.pem" -pubout -out "$out/ec-card.pem"
    verify "$out/rsa-card.pem" "$out/sig/rsa.sig"
    verify "$out/ec-card.pem" "$out/sig/ec.sig"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
verify "$out/sig/rsa-public.der" "$out/sig/rsa.sig"
verify "$out/sig/ec-public.der" "$out/sig/ec.sig"
