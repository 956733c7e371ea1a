#!/usr/bin/env bash
# End to end through the single-sign-on server: build/bin/uvn -ssoserver
# holds the module; program A (build/tools/sso_client) logs in to a soft
# token through it, program B, started afterwards, signs on that token
# without a PIN, and openssl verifies the signature.  The simulated CardOS
# card put into the vpcd reader of a private pcscd wakes C_WaitForSlotEvent
# in A and in a third waiter, and only in the clients still connected.
# kill -9 of the server while A waits answers A's wait with 5 and binds the
# module in A; a new server ends within a second of "-ssoserver stop".
# Usage: sso-run.sh BUILD_DIR SOURCE_DIR card
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
client="$build/tools/sso_client"
launcher="$build/bin/uvn"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
test_configuration
unset DISPLAY WAYLAND_DISPLAY UVN_UI
sso_pid=""
a_pid=""
w_pid=""
finish() {
  for pid in $a_pid $w_pid $sso_pid; do
    kill -9 "$pid" 2>/dev/null || true
  done
  exec 8>&- 2>/dev/null || true
  cleanup
}
trap finish EXIT
# Waits up to 10 s for a text in a file.
await() { # text, file
  for _ in $(seq 1 100); do
    grep -qF -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "missing in $2: $1" >&2
  cat "$2" >&2 || true
  exit 1
}
prefix="ssoe2e$$"
# The named objects of the run live in a runtime folder of its own.
export XDG_RUNTIME_DIR="$out/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
objects="$XDG_RUNTIME_DIR/uvn"
mkdir -p "$out/install"
: > "$out/install/uvnxsso.so"
write_global() {
  printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Install]\nDirectory=%s\n' \
    "$module" "$out/install" > "$out/global.cfg"
  printf '[SingleSignOn]\nSharedPrefix=%s\n[Trace]\nFile=%s\n' "$prefix" "$out/trace.txt" >> "$out/global.cfg"
}
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$module" \
  > "$out/global.cfg"
printf '[SoftToken]\n1=%s\n' "$out/sso.tkn" > "$out/local.cfg"
# The key is made on the token by pkcs11-tool, which loads the module alone.
tool --login --pin 135790 --keypairgen --key-type rsa:2048 --id 01 --label "sso rsa" >/dev/null \
  || fail "no key pair on the soft token"
p11tool --provider "$module" --export "pkcs11:id=%01;type=public" --outfile "$out/public.pem" >/dev/null 2>&1 \
  || fail "the public key cannot be read"

# The card's reader is there from the start, the card comes later.
mkfifo "$out/server-in"
(cd "$build" && exec ./tests/cardsim_server --later cardos-pkcs15/image.txt <"$out/server-in" >"$out/server.txt") &
server_pid=$!
exec 7>"$out/server-in"
await "empty" "$out/server.txt"
export PCSCLITE_CSOCK_NAME="$(sed -n 's/^socket //p' "$out/server.txt")"
write_global

# The server's own local configuration lists no soft token: the clients'
# files come to it through their registrations.
: > "$out/server.cfg"
start_server() {
  uvnconfiglocal="$out/server.cfg" "$launcher" -ssoserver > "$out/sso.txt" 2>&1 &
  sso_pid=$!
  for _ in $(seq 1 100); do
    [ -e "$objects/uvn-map.$(id -u).${prefix}uvn0-64-${sso_pid}-FileMap" ] && return 0
    sleep 0.1
  done
  fail "the single-sign-on server did not come up"
}
start_server

# A logs in and stays; B signs afterwards without a PIN.
mkfifo "$out/a-in"
"$client" login "sso" 135790 < "$out/a-in" > "$out/a.txt" 2>&1 &
a_pid=$!
exec 8>"$out/a-in"
await "logged in" "$out/a.txt"
expect "send=1" "$out/a.txt"
head -c 4096 /dev/urandom > "$out/data.bin"
"$client" sign "sso" "$out/data.bin" "$out/data.sig" > "$out/b.txt" 2>&1 || fail "B did not sign: $(cat "$out/b.txt")"
expect "send=1" "$out/b.txt"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/data.sig" "$out/data.bin" > "$out/verify.txt" 2>&1 \
  || fail "openssl does not verify B's signature: $(cat "$out/verify.txt")"
echo "B signed on A's login through the server: $(cat "$out/verify.txt")"
b_id=$(grep -o "Create event map for process [0-9]* \.\.\. OK" "$out/trace.txt" | sed -n '$s/[^0-9]*\([0-9]*\).*/\1/p')

# The card wakes both waiters; B, gone, gets no event.
"$client" wait > "$out/w.txt" 2>&1 &
w_pid=$!
await "waiting" "$out/w.txt"
sleep 0.5
echo insert >&7
await "event 0x0 " "$out/a.txt"
await "event 0x0 " "$out/w.txt"
wait "$w_pid" || fail "the waiter failed: $(cat "$out/w.txt")"
w_pid=""
grep -q "Map position [0-9]* (id $b_id)" "$out/trace.txt" && fail "the event went to B after it left"
echo "the card woke both waiters: $(grep -c '^event 0x0 ' "$out/a.txt") event(s) in A"

# The server killed while A waits: A's wait answers 5, then A has the
# module bound directly.
sleep 0.3
kill -9 "$sso_pid"
wait "$sso_pid" 2>/dev/null || true
sso_pid=""
await "event 0x5 " "$out/a.txt"
await "direct yes" "$out/a.txt"
exec 8>&-
wait "$a_pid" || true
a_pid=""
echo "A after the server was killed: $(grep -E '^(event 0x5|direct)' "$out/a.txt" | tr '\n' ' ')"

# "-ssoserver stop" ends a new server within a second.
start_server
start=$(date +%s%N)
"$launcher" -ssoserver stop
for _ in $(seq 1 100); do
  kill -0 "$sso_pid" 2>/dev/null || break
  sleep 0.01
done
kill -0 "$sso_pid" 2>/dev/null && fail "the server still runs a second after the stop"
wait "$sso_pid" 2>/dev/null || true
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
sso_pid=""
[ "$elapsed" -lt 1000 ] || fail "the server took ${elapsed} ms to stop"
echo "the server stopped ${elapsed} ms after -ssoserver stop"
