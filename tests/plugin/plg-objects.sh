#!/usr/bin/env bash
# Token objects and encrypted drives as a page meets them, through the
# launcher's stdio host (build/bin/uvn -plugin stdio) driven by
# stdio-driver.py.
# Usage: plg-objects.sh BUILD_DIR SOURCE_DIR soft|softhsm|crypt
#   soft     a soft token of our module at slot 100: "Login" with
#            "Password", an object of CKA_CLASS, CKA_TOKEN, CKA_LABEL and
#            CKA_VALUE made by "CreateObject" (a second one gives 6), which
#            pkcs11-tool lists and reads; "PublicData|Color" written, read
#            back by a new process and removed.
#   softhsm  the same object on softhsm2 as the client's module.
#   crypt    the recording encrypted-drive component and companion program
#            of the tests in an install folder: "CryptFormat" without a
#            password hands a generated one to the companion on its
#            standard input, never on its command line or in the trace.
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
driver="$source/tests/plugin/stdio-driver.py"
test_configuration
b64() { printf '%s' "$1" | base64 -w0; }
# The host's replies to the requests, one a line.
host() { python3 "$driver" "$@" -- "$launcher" -plugin stdio; }
# The launcher is one of the system's own programs: [Plugin] Allowed gives
# it the access mode "all".
common="[SmartCardReader]\nDetect=0\n[Trace]\nFile=$out/trace.txt\n[Plugin]\nAllowed=$(basename "$launcher"),1\n"

case "$mode" in
  soft)
    if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
      echo "the module is instrumented: the soft token is checked by pkcs11-tool in the plain tree"
      exit 77
    fi
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n$common" "$module" > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/objects.tkn\n' "$out" > "$out/local.cfg"
    pin=135790
    select=()
    peer() { tool --slot 100 --login --pin "$pin" "$@"; }
    ;;
  softhsm)
    softhsm_token objects
    printf "[Pkcs11]\nLibrary=%s\n$common" "$library" > "$out/global.cfg"
    : > "$out/local.cfg"
    pin=4321
    # softhsm2 also shows a token that is not initialised: the page names
    # the one made here by its serial number.
    serial=$(pkcs11-tool --module "$library" --token-label objects -L 2>/dev/null |
      sed -n 's/.*serial num *: *//p' | head -1)
    [ -n "$serial" ] || fail "no serial number of the softhsm2 token"
    select=("setproperty ActiveToken $(b64 "$serial")")
    peer() { pkcs11-tool --module "$library" --token-label objects --login --pin "$pin" "$@" 2>/dev/null; }
    ;;
  crypt)
    install="$out/install"
    mkdir -p "$install"
    cp "$build/tests/modules/uvnxcrypt.so" "$install/"
    cp "$source/tests/plugin/crypt-companion.sh" "$install/uvnxcmt"
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[Install]\nDirectory=%s\n[Crypt]\n1=E;Vault;%s/vault.hc\n$common" \
      "$module" "$install" "$out" > "$out/global.cfg"
    : > "$out/local.cfg"
    export UVN_CMT_RECORD="$out/companion" UVN_CRYPT_RECORD="$out/calls.txt"
    host "getproperty CryptName" "setproperty Drive $(b64 4)" "setproperty Size $(b64 10)" \
      "setproperty Name $(b64 Vault)" "setproperty Path $(b64 "$out/vault.hc")" "invoke CryptFormat" \
      "enumproperty Crypt" > "$out/replies.txt"
    same "component" "getproperty CryptName $(b64 'Recording drives');" "$(sed -n 1p "$out/replies.txt")"
    same "format" "invoke CryptFormat 0;" "$(sed -n 6p "$out/replies.txt")"
    same "drives" "enumproperty Crypt $(b64 "e;Vault;$out/vault.hc");" "$(sed -n 7p "$out/replies.txt")"
    [ -f "$out/vault.hc" ] || fail "the container was not made"
    same "companion's command line" \
      "-call crypt -format -drive 4 -size 10 -quick -name Vault -path $out/vault.hc -passwordinput stdin" \
      "$(paste -sd' ' "$out/companion.argv")"
    password=$(cat "$out/companion.stdin")
    same "password length" 64 "${#password}"
    printf '%s' "$password" | LC_ALL=C grep -q '^[ -~]*$' || fail "the password is not printable ASCII"
    hex=$(printf '%s' "$password" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
    grep -qF -- "$password" "$out/companion.argv" && fail "the password is on the command line"
    grep -qF -- "$password" "$out/trace.txt" && fail "the password is in the trace"
    grep -qiF -- "$hex" "$out/trace.txt" && fail "the password is in the trace as hex"
    echo "plg-objects crypt: all checks passed"
    exit 0
    ;;
  *) fail "unknown mode $mode" ;;
esac

host ${select[@]+"${select[@]}"} "setproperty Password $(b64 "$pin")" "invoke Login" \
  "setproperty CKA_CLASS $(b64 0x0000000000000000)" "setproperty CKA_TOKEN $(b64 0x01)" \
  "setproperty CKA_LABEL $(b64 'stdio note')" "setproperty CKA_VALUE $(b64 'from the page')" \
  "invoke CreateObject" "invoke CreateObject" > "$out/replies.txt"
grep -qx "invoke Login 0;" "$out/replies.txt" || fail "login: $(cat "$out/replies.txt")"
same "creates" "invoke CreateObject 0;invoke CreateObject 6;" "$(grep 'CreateObject' "$out/replies.txt" | tr -d '\n')"
expect "PlgObject - Object already exist" "$out/trace.txt"
peer --list-objects --type data > "$out/objects.txt"
expect "label:          'stdio note'" "$out/objects.txt"
same "objects" 1 "$(grep -c "'stdio note'" "$out/objects.txt")"
peer --read-object --type data --label 'stdio note' --output-file "$out/value.bin" >/dev/null
same "value" "from the page" "$(cat "$out/value.bin")"

if [ "$mode" = soft ]; then
  # The item outlives the process that wrote it.
  host "setproperty PublicData|Color $(b64 blue)" > /dev/null
  same "read back" "getproperty PublicData|Color $(b64 blue);" "$(host "getproperty PublicData|Color")"
  host "setproperty PublicData|Color" "enumproperty PublicData" > "$out/replies.txt"
  same "removed" "enumproperty PublicData;" "$(sed -n 2p "$out/replies.txt")"
fi
echo "plg-objects $mode: all checks passed"
