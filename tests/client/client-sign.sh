#!/usr/bin/env bash
# End to end through the PKCS#11 client: build/tools/client_sign, a process
# of its own, binds a module through CWrapperPkcs11, logs in and signs a
# file with CKM_SHA256_RSA_PKCS and CKM_ECDSA_SHA256; openssl checks both
# signatures.  Usage: client-sign.sh BUILD_DIR SOURCE_DIR soft|softhsm|card
#   soft     our module with a .tkn soft token registered by the program
#   softhsm  softhsm2's library named by [Pkcs11] Library: bound as a plain
#            module, its missing vendor names traced, C_ResetToken 84
#   card     the simulated CardOS card behind a private pcscd and vpcd
#   nomodule a module path that does not exist and a bare name found nowhere:
#            the program fails naming the path and the loader's reason
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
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
    softhsm_token peer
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
    start_card cardos-pkcs15/image.txt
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
  nomodule)
    run_without() { # library, the reason expected after the path
      local code=0
      "$sign" --library "$1" --pin 1 --in "$sample" --out "$out/sig" 2>"$out/err.txt" || code=$?
      cat "$out/err.txt"
      same "exit code with $1" 1 "$code"
      expect "client_sign: C_Initialize: CKR_GENERAL_ERROR (cannot load '$1': $2" "$out/err.txt"
    }
    run_without "$out/absent/uvnp11.so" "$out/absent/uvnp11.so: cannot open shared object file: No such file"
    run_without uvnnowherep11.so "uvnnowherep11.so is in none of "
    expect "and the loader's search path: uvnnowherep11.so: cannot open shared object file" "$out/err.txt"
    exit 0
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
verify "$out/sig/rsa-public.der" "$out/sig/rsa.sig"
verify "$out/sig/ec-public.der" "$out/sig/ec.sig"
