#!/usr/bin/env bash
# The simulated passport chip (cardsim_server --family epassport
# epassport/image.txt) behind a private pcscd and vpcd, read through the
# built module by OpenSC's pkcs11-tool: the token "ePassport" with its fixed
# serial, nothing private listed before the login, a wrong
# MRZ refused, and after the security officer's login with the MRZ
# information (Basic Access Control) the chip's DG1 and EF.COM read as data
# objects, byte for byte as the image holds them.
# Usage: passport-pkcs11-tool.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
. "${BASH_SOURCE%/*}/../../../client/client-run.sh" "$1" "$2" card
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is not installed"; exit 77; }
test_configuration
printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' "$module" "$out/trace.txt" \
  > "$out/global.cfg"
: > "$out/local.cfg"
card_family=epassport start_card epassport/image.txt
image="$source/tests/data/epassport/image.txt"
mrz="L898902C<369080619406236"
tool_said() { LD_PRELOAD="${asan:-}" ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$module" "$@" 2>&1; }
# The content of one file of the image, as bytes.
image_file() { awk -v p="ef 3F007F10$1" '$1 " " $2 == p { print $3 }' "$image" | xxd -r -p; }

tool -L > "$out/slots.txt"
expect "token label        : ePassport" "$out/slots.txt"
expect "serial num         : 111112222233333" "$out/slots.txt"
expect "token manufacturer : Polismyndigheten" "$out/slots.txt"

tool -O > "$out/public.txt" 2>&1 || true
if grep -q "Data object" "$out/public.txt"; then
  fail "a data object is listed before the login"
fi

if tool_said --login --login-type so --so-pin "L898902C<369080619406230" -O > "$out/wrong.txt"; then
  fail "a wrong MRZ opened the chip"
fi
expect "CKR_PIN_INCORRECT" "$out/wrong.txt"

tool --login --login-type so --so-pin "$mrz" -O > "$out/private.txt"
expect "Data object" "$out/private.txt"
expect "label:          'EF.DG1'" "$out/private.txt"

tool --login --login-type so --so-pin "$mrz" --read-object --type data --label EF.DG1 --output-file "$out/dg1.bin"
image_file 0101 > "$out/dg1-image.bin"
cmp "$out/dg1-image.bin" "$out/dg1.bin" || fail "DG1 read is not the chip's DG1"
grep -q "P<UTOERIKSSON<<ANNA<MARIA" "$out/dg1.bin" || fail "DG1 holds no MRZ"

tool --login --login-type so --so-pin "$mrz" --read-object --type data --label EF.DG2 --output-file "$out/dg2.bin"
image_file 0102 > "$out/dg2-image.bin"
cmp "$out/dg2-image.bin" "$out/dg2.bin" || fail "DG2 read (several blocks) is not the chip's DG2"
tool --login --login-type so --so-pin "$mrz" --read-object --type data --label EF.COM --output-file "$out/com.bin"
image_file 011E > "$out/com-image.bin"
cmp "$out/com-image.bin" "$out/com.bin" || fail "EF.COM read is not the chip's EF.COM"

# The chip computes nothing: no mechanism is listed, and one asked for
# anyway is refused when the operation starts.
tool -M > "$out/mechanisms.txt"
if grep -qE "SHA|RSA|AES|ECDSA" "$out/mechanisms.txt"; then
  cat "$out/mechanisms.txt" >&2
  fail "the passport lists a mechanism"
fi
if tool_said --hash -m SHA256 --input-file "$out/com.bin" --output-file "$out/hash.bin" > "$out/hash.txt"; then
  fail "a digest was made on the passport's token"
fi
expect "CKR_MECHANISM_INVALID" "$out/hash.txt"

# With tracing on: the MRZ information never stands in the trace; EF.COM
# goes to a data file beside it, DG1 and DG2 (the holder's MRZ and face)
# never do.
[ -s "$out/trace.txt" ] || fail "no trace was written"
if grep -qF "$mrz" "$out/trace.txt" || grep -qF "L898902C<3" "$out/trace.txt"; then
  fail "the MRZ information stands in the trace"
fi
dumps="$(find "$out" -name '*EF.*' -newer "$out/global.cfg" ! -name '*.bin' | sort)"
printf 'data files: %s\n' "$dumps"
grep -q "EF.COM" <<<"$dumps" || fail "EF.COM was not written as a trace data file"
if grep -q "EF.DG" <<<"$dumps"; then
  fail "DG1 or DG2 was written as a trace data file"
fi
echo "passport read through the module"
