#!/usr/bin/env bash
# An update description end to end with OpenSSL as the publisher: the
# description is written as the format gives it, its digest made with
# openssl dgst, its SignedInfo text signed with openssl dgst -sha256 -sign
# (RSA-2048); the public key is stored as UpdateKey0 by build/tools/
# update_verify --add-key; update_verify accepts the description, prints
# its record and accepts the package it names, signed with openssl cms -sign
# by a certificate of a test CA with O = the company name.  The same
# description with a changed byte, and the package with a changed byte, are
# refused; xmllint finds the description well-formed.
# Usage: update-verify.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
tool="$build/tools/update_verify"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
peer() { env -u LD_PRELOAD -u ASAN_OPTIONS "$@"; }
. "$source/tests/client/update/update-description.sh"
cd "$out"

company=$("$tool" --company)
peer sh "$source/tests/client/update/make-package-fixtures.sh" "$out/pki" "$company"
cp pki/pkg-good.bin package.bin
cp pki/pkg-good.bin.p7s package.bin.p7s

export UVN_CONFIG_GLOBAL="$out/global.cfg" HOME="$out/home"
printf '[Install]\nVersion=06090212\nBuild=A1\n[Install Update]\nContentSyntax=%s\nLinkDownload=https://updates.example/<id>/\nSignatureCa=%s\n' \
  "$update_syntax" "$out/pki/ca.pem" > global.cfg

peer openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out update.key 2>/dev/null
peer openssl pkey -in update.key -pubout -outform DER -out update.der
"$tool" --add-key UpdateKey0 update.der || fail "the key was not stored"

checksum=$(peer openssl dgst -sha256 -binary package.bin | base64 -w0)
size=$(stat -c %s package.bin)
write_description update.xml update.key 06090213 package.bin "$size" "$checksum" 1/0/0
peer xmllint --noout update.xml || fail "xmllint refuses the description"

code=0
"$tool" update.xml package.bin > record.txt 2> trace.txt || code=$?
cat record.txt
[ "$code" = 0 ] || { cat trace.txt; fail "update_verify ended with $code"; }
for line in "Id=update1" "Version=06090213" "Package=A1" "InfoTitle=Update <id>" "FileName=package.bin" \
  "FileSize=$size" "FileChecksum=$checksum" "DownloadUrl=https://updates.example//package.bin" \
  "Description: valid" "Package: valid"; do
  grep -qxF "$line" record.txt || fail "the record lacks: $line"
done
grep -qF "Signature - File 'package.bin' was signed and the signature was verified" trace.txt ||
  fail "no trust trace"
peer openssl cms -verify -binary -inform DER -purpose any -in package.bin.p7s -content package.bin \
  -CAfile pki/ca.pem -out /dev/null 2>/dev/null || fail "openssl refuses the package that we accept"

# One byte of the object changed: the digest no longer holds.
sed 's/<InfoButton>Install/<InfoButton>Instell/' update.xml > changed.xml
code=0
"$tool" changed.xml > /dev/null 2> trace.txt || code=$?
[ "$code" = 1 ] || fail "a changed description gave $code"
grep -qF "Update - Invalid content digest" trace.txt || fail "no digest trace"

# One byte of the package changed: its digest no longer matches.
python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[10] ^= 0xFF; open(p, "wb").write(b)' \
  package.bin
code=0
"$tool" update.xml package.bin > /dev/null 2> trace.txt || code=$?
[ "$code" = 2 ] || fail "a changed package gave $code"
echo "update-verify: passed"
