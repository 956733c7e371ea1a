#!/usr/bin/env bash
# The console test tool as a user meets it, each run a process of its own:
#   soft     -test "all soft" without a terminal (CI): no '?' pass, no cursor
#            sequences, exit 0, "_summary.txt" one line per variant and
#            "_summary.xml" read by junitparser with the counts of the
#            "Status:" line; the random test PIN neither shown nor traced;
#            no TestSofty left (pkcs11-tool -L).  In a pseudo-terminal the
#            menu refuses 26, 0 quits; a Q typed in the first pass makes the
#            second print X for every variant (exit 1) and the clean-up still
#            removes the token.
#   card     the simulated CardOS card behind pcscd+vpcd: the menu answered
#            8 (pkcs11 sign), PIN1 typed masked and PIN2 left empty; the '?'
#            grid is drawn and overwritten (cursor saved and restored); the
#            card's RSA-2048 rows succeed where it has the mechanism, are "-"
#            where not (no OAEP) and "_" for 1024 bits (no such key); then
#            "pkcs11 encrypt" without a terminal; the card's objects are
#            those of before (pkcs11-tool -O).
#   softhsm  [Pkcs11] Library naming softhsm2, a token with RSA-1024 and
#            RSA-2048 pairs made by pkcs11-tool: every variant of the signing
#            families is "0" (OAEP "-"), encryption too but for OAEP with
#            hashes softhsm2 does not do (recorded as its failures); the
#            derivation leaves no EC pair or derived key on the token.
# Usage: test-tool.sh BUILD_DIR SOURCE_DIR soft|card|softhsm
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
session="$source/tests/agent/console-session.py"
test_configuration
folder="$XDG_CACHE_HOME/uvn/test"
console() { # transcript, steps... -- arguments
  local transcript=$1
  shift
  python3 "$session" "$transcript" "$@" | sed -n 's/^exit //p'
}
# The result characters of the variants of a test name in the summary.
results() { # name
  awk -v name="'$1'" '$0 ~ name { print $1 }' "$folder/_summary.txt" | sort | uniq -c | tr -s ' ' | sed 's/^ //' | paste -sd, -
}
# The summary's counts against the Status line and junitparser's reading.
check_summary() { # console output
  local status success failed unsupported
  status=$(grep "Status:" "$1")
  success=$(grep -c '^SUCCESS - ' "$folder/_summary.txt" || true)
  failed=$(grep -cvE '^(SUCCESS|SKIPPED|UNSUPPORTED) - ' "$folder/_summary.txt" || true)
  unsupported=$(grep -c '^UNSUPPORTED - ' "$folder/_summary.txt" || true)
  same "Status line" " Status: $success success $failed failed $unsupported unsupported" "$status"
  /usr/bin/python3 - "$folder/_summary.xml" "$success" "$failed" "$(wc -l < "$folder/_summary.txt")" <<'PY'
import sys
from junitparser import JUnitXml, Failure, Skipped
xml = JUnitXml.fromfile(sys.argv[1])
cases = [case for suite in xml for case in suite]
failed = sum(1 for case in cases if any(isinstance(r, Failure) for r in case.result))
skipped = sum(1 for case in cases if any(isinstance(r, Skipped) for r in case.result))
passed = len(cases) - failed - skipped
if (passed, failed, len(cases)) != (int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])):
    sys.exit("junit: %d passed %d failed of %d; summary: %s %s of %s" % (passed, failed, len(cases), *sys.argv[2:]))
PY
}
no_soft_token() {
  if tool -L | grep -q "TestSofty"; then fail "TestSofty was left behind"; fi
}

case "$mode" in
  soft)
    pin='Kq7!mZp2#Lw9%Rt4'
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n" \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    printf "[TestTool]\nSoftTokenPin=%s\n" "$pin" >> "$out/global.cfg"
    : > "$out/local.cfg"
    no_soft_token
    code=0
    "$launcher" -testtool -test "all soft" </dev/null >"$out/run.txt" 2>&1 || code=$?
    cat "$out/run.txt"
    same "exit code of all soft" 0 "$code"
    if grep -q '?' "$out/run.txt"; then fail "the layout pass drew on a pipe"; fi
    if grep -q $'\e' "$out/run.txt"; then fail "cursor sequences on a pipe"; fi
    # 105 derivations, 24 signatures, 12 encryptions, 5 CSP rows.
    same "summary lines" 146 "$(wc -l < "$folder/_summary.txt")"
    expect "SUCCESS - 0011 'PKCS11 Derive Create' 'ECDH1_DERIVE (1.2.840.10045.3.1.7 - 256 bits)' 'SHA1_KDF DES'" \
      "$folder/_summary.txt"
    expect "SUCCESS - 0013 'PKCS11 Sign with Digest' 'PIN1 - SHA256_RSA_PKCS (2048 bits)' 'MULTI'" "$folder/_summary.txt"
    # OAEP is an encryption padding: the module refuses to sign with it.
    expect "UNSUPPORTED - 0013 'PKCS11 Digest and Sign' 'PIN1 - RSA_PKCS_OAEP (1024 bits)' 'SHA_1'" \
      "$folder/_summary.txt"
    expect "SKIPPED - 0015 'PKCS11 Encrypt' 'RSA_PKCS_OAEP (1024 bits)' 'SHA512'" "$folder/_summary.txt"
    expect "SUCCESS - 0015 'PKCS11 Encrypt' 'RSA_PKCS_OAEP (2048 bits)' 'SHA512'" "$folder/_summary.txt"
    expect "UNSUPPORTED - 0006 'CSP Generate Key' 'no provider' 'NONE'" "$folder/_summary.txt"
    same "results of Sign with Digest" "6 SUCCESS" "$(results "PKCS11 Sign with Digest")"
    check_summary "$out/run.txt"
    # A variant's own trace: the module's lines of that variant only.
    variant="$folder/00000013 PKCS11 Sign with Digest/PIN1 - SHA1_RSA_PKCS (1024 bits)/MULTI/uvn.txt"
    expect "C_SignInit" "$variant"
    if grep -q "C_DeriveKey" "$variant"; then fail "the variant's trace holds another variant's calls"; fi
    if grep -rqF -- "$pin" "$out/run.txt" "$out/trace.txt" "$folder"; then fail "the test PIN was shown or traced"; fi
    sed -i '/^\[TestTool\]/,$d' "$out/global.cfg"
    same "folder mode" 700 "$(stat -c %a "$folder")"
    same "summary mode" 600 "$(stat -c %a "$folder/_summary.txt")"
    no_soft_token
    if ls "$folder" | grep -q '^~uvn'; then fail "the temporary configuration was left"; fi
    # The menu: 26 refused, 0 quits.
    code=$(console "$out/menu.txt" "expect:[25] csp derive md" "expect:Select:" "type:26" "expect:Select:" \
      "type:0\r" -- "$launcher" -testtool)
    same "exit code of the menu" 0 "$code"
    same "questions asked" 2 "$(grep -o 'Select:' "$out/menu.txt" | wc -l)"
    # Q in the first pass: every variant of the second is X.
    rm -f "$folder/_summary.txt"
    code=$(console "$out/cancel.txt" "expect:Select:" "type:9\r" "expect:?" "type:Q" "expect:Status:" \
      "expect:Select:" "type:0\r" -- "$launcher" -testtool)
    cat "$out/cancel.txt"
    same "summary after Q" "24 CANCEL" "$(awk '{ print $1 }' "$folder/_summary.txt" | sort | uniq -c | tr -s ' ' | sed 's/^ //')"
    expect "Status: 0 success 24 failed 0 unsupported" "$out/cancel.txt"
    no_soft_token
    ;;
  card)
    start_card cardos-pkcs15/image.txt
    printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    : > "$out/local.cfg"
    tool --slot 1 --login --pin 123456 -O > "$out/before.txt"
    # The reader has a second application (the signature PIN's slot 2):
    # PIN1 and PIN2 are asked, and both signing families run on each.
    code=$(console "$out/run.txt" "expect:Select:" "type:8\r" "expect:Enter PIN1:" "type:123456\r" \
      "expect:Enter PIN2:" "type:654321\r" "expect:Status:" "expect:Select:" "type:0\r" -- "$launcher" -testtool)
    cat "$out/run.txt"
    same "exit code" 0 "$code"
    expect "   Enter PIN1: ******" "$out/run.txt"
    expect "   Enter PIN2: ******" "$out/run.txt"
    if grep -q "123456\|654321" "$out/run.txt"; then fail "a PIN was shown"; fi
    grep -q '???' "$out/run.txt" || fail "no layout pass on the terminal"
    grep -q $'\e7' "$out/run.txt" && grep -q $'\e8' "$out/run.txt" || fail "the cursor was not saved and restored"
    check_summary "$out/run.txt"
    cat "$folder/_summary.txt"
    # The card's key pair is RSA-2048 (pkcs11-tool -O): 1024 bits find no key.
    expect "SKIPPED - 0012 'PKCS11 Sign with Digest' 'PIN1 - SHA1_RSA_PKCS (1024 bits)' 'MULTI'" "$folder/_summary.txt"
    for hash in SHA1 SHA224 SHA256; do
      expect "SUCCESS - 0012 'PKCS11 Sign with Digest' 'PIN1 - ${hash}_RSA_PKCS (2048 bits)' 'MULTI'" "$folder/_summary.txt"
    done
    expect "SUCCESS - 0012 'PKCS11 Digest and Sign' 'PIN1 - RSA_PKCS (2048 bits)' 'SHA256'" "$folder/_summary.txt"
    expect "UNSUPPORTED - 0012 'PKCS11 Digest and Sign' 'PIN1 - RSA_X_509 (2048 bits)' 'SHA256'" "$folder/_summary.txt"
    # Slot 2 holds no RSA key (pkcs11-tool): its variants are "_".
    if tool --slot 2 --login --pin 654321 -O | grep -q '^Public Key Object'; then fail "slot 2 has a key now"; fi
    same "PIN2 variants" 24 "$(grep -c "'PIN2 - " "$folder/_summary.txt")"
    # The card lists neither OAEP nor RSA_X_509 (pkcs11-tool -M): those are "-".
    tool --slot 1 -M > "$out/mechanisms.txt"
    if grep -q "RSA-X-509\|RSA-PKCS-OAEP" "$out/mechanisms.txt"; then fail "the card lists X.509 or OAEP now"; fi
    same "PIN2 variants of listed mechanisms" "12 SKIPPED" "$(grep "'PIN2 - " "$folder/_summary.txt" | grep -v "OAEP\|X_509" |
      awk '{ print $1 }' | sort | uniq -c | tr -s ' ' | sed 's/^ //')"
    # The card lists no OAEP: "-", not a failure.
    expect "UNSUPPORTED - 0012 'PKCS11 Digest and Sign' 'PIN1 - RSA_PKCS_OAEP (2048 bits)' 'SHA_1'" "$folder/_summary.txt"
    # Encryption without a terminal, slot and PIN given.
    rm -f "$folder/_summary.txt"
    code=0
    "$launcher" -testtool -test "pkcs11 encrypt" -slot "UVN Sim 0 00 00" -pin1 123456 </dev/null >"$out/encrypt.txt" 2>&1 || code=$?
    cat "$out/encrypt.txt"
    same "exit code of the encryption" 0 "$code"
    # RSA_PKCS finds a key only when pkcs11-tool shows a public key that
    # encrypts.
    if awk '/^Public Key Object/ { on = 1 } /^[A-Z]/ && !/^Public Key Object/ { on = 0 } on' "$out/before.txt" |
      grep -q 'Usage:.*encrypt'; then
      expect "SUCCESS - 0014 'PKCS11 Encrypt' 'RSA_PKCS (2048 bits)' 'NONE'" "$folder/_summary.txt"
    else
      expect "SKIPPED - 0014 'PKCS11 Encrypt' 'RSA_PKCS (2048 bits)' 'NONE'" "$folder/_summary.txt"
    fi
    expect "UNSUPPORTED - 0014 'PKCS11 Encrypt' 'RSA_PKCS_OAEP (2048 bits)' 'SHA256'" "$folder/_summary.txt"
    check_summary "$out/encrypt.txt"
    # A wrong PIN1 ends the run before any test.
    rm -f "$folder/_summary.txt"
    code=$(console "$out/wrong.txt" "expect:Enter PIN1:" "type:111111\r" "expect:Enter PIN2:" "type:\r" \
      "expect:Status:" -- "$launcher" -testtool -test "pkcs11 sign")
    expect "Status: 0 success 0 failed 0 unsupported" "$out/wrong.txt"
    if [ -e "$folder/_summary.txt" ]; then fail "a test ran after a wrong PIN"; fi
    tool --slot 1 --login --pin 123456 -O > "$out/after.txt"
    same "objects on the card after the runs" "$(cat "$out/before.txt")" "$(cat "$out/after.txt")"
    no_soft_token
    ;;
  softhsm)
    softhsm_token "Test pkcs11"
    printf '[Pkcs11]\nLibrary=%s\n[Trace]\nFile=%s\n' "$library" "$out/trace.txt" > "$out/global.cfg"
    : > "$out/local.cfg"
    for bits in 1024 2048; do
      pkcs11-tool --module "$library" --token-label "Test pkcs11" --login --pin 4321 --keypairgen \
        --key-type "rsa:$bits" --id "$((bits / 1024))" --label "rsa$bits" >/dev/null 2>&1
    done
    code=0
    description=$(pkcs11-tool --module "$library" -L 2>/dev/null | sed -n 's/^Slot [0-9]* ([0-9a-fx]*): *//p' |
      head -1 | sed 's/ *$//')
    "$launcher" -testtool -test 0x140000 -slot "$description" -pin1 4321 </dev/null >"$out/run.txt" 2>&1 || code=$?
    cat "$out/run.txt"
    # softhsm2 (2.6) does OAEP with SHA-1 only and refuses other hashes at
    # C_EncryptInit with CKR_ARGUMENTS_BAD: recorded here as its failures.
    grep '^FAILED - ' "$folder/_summary.txt" > "$out/failed.txt" || true
    same "failed variants (softhsm2's OAEP hashes)" 7 "$(grep -c "'PKCS11 Encrypt' 'RSA_PKCS_OAEP (....-bits)' 'SHA\(224\|256\|384\|512\)'" \
      <(sed 's/ (\([0-9]*\) bits)/ (\1-bits)/' "$out/failed.txt"))"
    same "exit code with a failed variant" 1 "$code"
    # The command line's PIN is masked in the trace.
    grep -q -- "-pin1 \*\*\*\*'" "$out/trace.txt" || fail "the -pin1 value was not masked in the trace"
    if grep -vE '^(SUCCESS|UNSUPPORTED|FAILED) - ' "$folder/_summary.txt" | grep -v "RSA_PKCS_OAEP (1024 bits)' 'SHA512'"; then
      fail "a variant on softhsm2 was neither run nor refused"
    fi
    # Sign with Digest 6, Digest and Sign 12 (its 6 OAEP variants "-"),
    # Encrypt RSA_PKCS and OAEP SHA-1 at both sizes.
    same "successes" 22 "$(grep -c '^SUCCESS - ' "$folder/_summary.txt")"
    check_summary "$out/run.txt"
    # The derivation on softhsm2 (2.6 refuses the SHA KDFs with
    # CKR_MECHANISM_PARAM_INVALID: "-", and some key types with
    # CKR_TEMPLATE_INCONSISTENT: "1"): whatever it gives, no EC key pair and
    # no derived key stays on the token.
    rm -f "$folder/_summary.txt"
    code=0
    "$launcher" -testtool -test "pkcs11 derive" -slot "$description" -pin1 4321 </dev/null >"$out/derive.txt" 2>&1 || code=$?
    cat "$out/derive.txt"
    same "derivation variants" 105 "$(wc -l < "$folder/_summary.txt")"
    awk '{ print $1 }' "$folder/_summary.txt" | sort | uniq -c
    pkcs11-tool --module "$library" --token-label "Test pkcs11" --login --pin 4321 -O > "$out/objects.txt" 2>/dev/null
    if grep -q "EC_POINT\|EC\b\|Secret Key" "$out/objects.txt"; then
      cat "$out/objects.txt"
      fail "the derivation left objects on the token"
    fi
    same "RSA objects left" 4 "$(grep -c '^P[a-z]* Key Object' "$out/objects.txt")"
    ;;
esac
echo "test-tool $mode: passed"
