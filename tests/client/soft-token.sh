#!/usr/bin/env bash
# Soft tokens as a user meets them: build/tools/soft_token makes a token in
# a fresh local configuration, writes the token's own data object and
# deletes the token; pkcs11-tool, a process of its own each time, shows what
# the module serves.
# Usage: soft-token.sh BUILD_DIR SOURCE_DIR soft
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
soft="$build/tools/soft_token"
test_configuration
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$module" > "$out/global.cfg"
: > "$out/local.cfg"

# A label with characters a file name cannot hold.
"$soft" --create "a/b:c" > "$out/create.txt"
expect "slot: 100" "$out/create.txt"
tool -L > "$out/list.txt"
expect "Slot 0 (0x64)" "$out/list.txt"
expect "token label        : a_b_c" "$out/list.txt"
[ -f "$out/tokens/a_b_c.tkn" ] || fail "no token file under the soft-token root"
same "mode of the token file" 600 "$(stat -c %a "$out/tokens/a_b_c.tkn")"
# The first login sets the PIN.
tool --slot 100 --login --pin 246810 -O > /dev/null || fail "the first login failed"
tool --slot 100 --login --pin 135790 -O > /dev/null 2>&1 && fail "another PIN logged in"

# The token's data object as pkcs11-tool reads it.
"$soft" --data 100 --set a=1 --set bb=22 --list > "$out/pairs.txt"
same "pairs" "$(printf 'a=1\nbb=22')" "$(cat "$out/pairs.txt")"
# The object's application is the product name.
product=$(tool --slot 100 -O | sed -n "s/^  application: *'\(..*\)'$/\1/p" | head -1)
[ -n "$product" ] || fail "no data object with an application"
tool --slot 100 --read-object --type data --application-label "$product" --output-file "$out/value.bin"
same "data object value" "000061003100006262003232$(printf '%0104d' 0)" "$(od -An -v -tx1 "$out/value.bin" | tr -d ' \n')"
# Set again: the pair moves to the end; an empty value removes one.
"$soft" --data 100 --set a=3 --set bb= --set c=4 --list > "$out/pairs.txt"
same "pairs after the change" "$(printf 'a=3\nc=4')" "$(cat "$out/pairs.txt")"
# The private object is another one, and needs the login.
"$soft" --data 100 --private --set p=1 > /dev/null 2>&1 && fail "a private object was written without login"
"$soft" --data 100 --private --pin 246810 --set p=1 --list > "$out/private.txt"
same "private pairs" "p=1" "$(cat "$out/private.txt")"
same "public pairs beside" "$(printf 'a=3\nc=4')" "$("$soft" --data 100 --list)"

# Deleted: the file and the registration go, and no soft slot is left.
"$soft" --find a_b_c > "$out/find.txt"
expect "found: 100 $out/tokens/a_b_c.tkn" "$out/find.txt"
"$soft" --delete 100
[ ! -e "$out/tokens/a_b_c.tkn" ] || fail "the token file is still there"
grep -q 'a_b_c' "$out/local.cfg" && fail "the registration is still there"
tool -L > "$out/after.txt" || true
grep -q "0x64" "$out/after.txt" && fail "a soft slot is still listed"
"$soft" --find a_b_c > /dev/null && fail "the deleted token is still found"
echo "soft-token $mode: all checks passed"
