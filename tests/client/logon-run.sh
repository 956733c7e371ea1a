#!/usr/bin/env bash
# Card logon end to end: build/bin/uvn -ssoserver with [SingleSignOn]
# UseCache holds the cached-card server; "uvn -set logon" stores a card's
# user name and PIN there, "uvn -send logon" hands them to a recording
# logon library in the calling process, and "uvn -push logon" makes the
# server call it in its own.  The library writes the record it got (counted
# UTF-16 texts and their byte lengths); no trace holds the PIN.
# Usage: logon-run.sh BUILD_DIR SOURCE_DIR soft
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
launcher="$build/bin/uvn"
library="$build/tests/modules/logonrecord.so"
test_configuration
unset DISPLAY WAYLAND_DISPLAY UVN_UI
sso_pid=""
finish() {
  [ -n "$sso_pid" ] && kill -9 "$sso_pid" 2>/dev/null
  cleanup
}
trap finish EXIT
prefix="logon$$"
export XDG_RUNTIME_DIR="$out/run" LOGON_RECORD_FILE="$out/record.txt"
mkdir -m 700 "$XDG_RUNTIME_DIR"
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$module" > "$out/global.cfg"
printf '[SingleSignOn]\nSharedPrefix=%s\nUseCache=1\n[Trace]\nFile=%s\n' "$prefix" "$out/trace.txt" >> "$out/global.cfg"
: > "$out/local.cfg"

"$launcher" -ssoserver > "$out/sso.txt" 2>&1 &
sso_pid=$!
for _ in $(seq 1 100); do
  ls "$XDG_RUNTIME_DIR/uvn" 2>/dev/null | grep -q "CachedCard" && break
  sleep 0.1
done
ls "$XDG_RUNTIME_DIR/uvn" 2>/dev/null | grep -q "CachedCard" || fail "no cached-card channel: $(cat "$out/sso.txt")"

pin="Pw-39517"
"$launcher" -set logon -number 123 -user u -password "$pin"
expect "Helper - Successful set of user information" "$out/trace.txt"
expect "Helper - Successful set of pin information" "$out/trace.txt"

# The record of the calling process: no domain (length 0, no text), "u"
# and the PIN as UTF-16LE, and the parameters.
utf16() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | xxd -p | tr -d '\n'; }
record() { # user, pin, numbers
  printf 'type 2\ndomain 0 0 NULL\nuser %d %d %s\npassword %d %d %s\nnumbers %s\n' \
    $((2 * ${#1})) $((2 * ${#1})) "$(utf16 "$1")" $((2 * ${#2})) $((2 * ${#2})) "$(utf16 "$2")" "$3"
}
"$launcher" -send logon -library "$library" -function Notify -number 123 -parameters 0,1,30
[ -f "$out/record.txt" ] || fail "the library was not called: $(tail -20 "$out/trace.txt")"
same "the record of -send logon" "$(record u "$pin" "0 1 30")" "$(cat "$out/record.txt")"
echo "-send logon handed the library: $(tr '\n' ' ' < "$out/record.txt")"

# The server calls the library with what it holds.
rm -f "$out/record.txt"
"$launcher" -push logon -number 123 -library "$library" -function Notify -parameters 1,0,5
for _ in $(seq 1 50); do [ -s "$out/record.txt" ] && break; sleep 0.1; done
same "the record of -push logon" "$(record u "$pin" "1 0 5")" "$(cat "$out/record.txt" 2>/dev/null)"
echo "-push logon made the server call the library"

"$launcher" -push dump
for _ in $(seq 1 50); do grep -q "CacheStore - Total" "$out/trace.txt" && break; sleep 0.1; done
expect "CacheStore - Has item 123_01000001" "$out/trace.txt"

"$launcher" -ssoserver stop
wait "$sso_pid" 2>/dev/null || true
sso_pid=""
if grep -qF -- "$pin" "$out/trace.txt"; then
  grep -F -- "$pin" "$out/trace.txt" >&2
  fail "the trace holds the PIN"
fi
expect "Helper - Password: ${#pin} bytes" "$out/trace.txt"
echo "no trace line holds the PIN"
