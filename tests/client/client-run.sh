# Sourced by the end-to-end scripts of the client programs, with the
# script's arguments BUILD_DIR SOURCE_DIR MODE.  Sets build, source, mode,
# module (the module of the build tree) and out, a temporary folder removed
# on exit together with a card simulator still serving; and the helpers
# below.
build=$1
source=$2
mode=$3
out="$(mktemp -d)"
server_pid=""
module="$build/bin/uvnp11.so"
stop_card() {
  if [ -n "$server_pid" ]; then
    exec 7>&- || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_card
  rm -rf "$out"
}
trap cleanup EXIT
fail() {
  echo "$*" >&2
  exit 1
}
expect() { # text, file
  if ! grep -qF -- "$1" "$2"; then
    echo "missing in $2: $1" >&2
    cat "$2" >&2
    exit 1
  fi
}
same() { # what, expected, found
  [ "$2" = "$3" ] || fail "$1: expected '$2', found '$3'"
}
# pkcs11-tool over the module.  In the instrumented tree the module needs the
# sanitizer's runtime loaded first in pkcs11-tool, whose own allocations are
# not ours to check.
asan=$(ldd "$module" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*libasan[^ ]*\).*/\1/p' | head -1 || true)
if [ -n "$asan" ]; then
  tool() { LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0 pkcs11-tool --module "$module" "$@" 2>/dev/null; }
else
  tool() { pkcs11-tool --module "$module" "$@" 2>/dev/null; }
fi
# The client reads the configuration of the test, $out/global.cfg and
# $out/local.cfg, and caches below $out.
test_configuration() {
  export XDG_CACHE_HOME="$out/cache"
  export UVN_CONFIG_GLOBAL="$out/global.cfg"
  export uvnconfiglocal="$out/local.cfg"
}
# As the administrator the user's certificate stores are those of the login
# session's user: session_run runs a command with the login uid set to the
# caller's (so root's own stores open); session_stores is 0 when a shell
# cannot set it (a container without the audit right), and then no store
# opens for the administrator.
session_stores=1
if [ "$(id -u)" = 0 ] && ! bash -c 'echo 0 > /proc/self/loginuid' 2>/dev/null; then
  session_stores=0
fi
session_run() {
  if [ "$(id -u)" = 0 ] && [ "$session_stores" = 1 ]; then
    bash -c 'echo 0 > /proc/self/loginuid && exec "$@"' session "$@"
  else
    "$@"
  fi
}
# Sets library to softhsm2's and SOFTHSM2_CONF to a store of its own with
# one token (PINs 4321, SO 8765); exits 77 (skipped) without softhsm2.
softhsm_token() { # label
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
  softhsm2-util --init-token --free --label "$1" --pin 4321 --so-pin 8765 >/dev/null
}
# Starts the card simulator behind its private pcscd and vpcd and points
# the PC/SC client at it; stop_card ends it.  The card is a CardOS 5.0,
# or a CardOS 4.3 when the second argument is 4, or a card of the family
# that card_family names (cardsim_server --family).  With --later first
# the reader is empty until card_line insert.
start_card() { # [--later] [--unblock PIN:PUK] image below tests/data, [4]
  local later="" awaited=ready unblock=()
  if [ "$1" = "--later" ]; then
    later=--later awaited=empty
    shift
  fi
  if [ "$1" = "--unblock" ]; then
    unblock=(--unblock "$2")
    shift 2
  fi
  mkfifo "$out/server-in"
  # The simulator serves until its standard input closes (descriptor 7).
  (cd "$build" && exec ./tests/cardsim_server $later ${unblock[@]+"${unblock[@]}"} \
    ${card_family:+--family "$card_family"} "$1" ${2:+"$2"} <"$out/server-in" >"$out/server.txt") &
  server_pid=$!
  exec 7>"$out/server-in"
  for _ in $(seq 1 100); do
    grep -q "^$awaited\$" "$out/server.txt" 2>/dev/null && break
    sleep 0.1
  done
  expect "$awaited" "$out/server.txt"
  export PCSCLITE_CSOCK_NAME="$(sed -n 's/^socket //p' "$out/server.txt")"
  rm -f "$out/server-in"
}
# Takes the card out of the reader (remove) or puts it back (insert) and
# waits for the simulator's answer.
card_line() { # remove|insert
  local answer=ready before
  [ "$1" = remove ] && answer=removed
  before=$(grep -c "^$answer\$" "$out/server.txt" || true)
  echo "$1" >&7
  for _ in $(seq 1 100); do
    [ "$(grep -c "^$answer\$" "$out/server.txt" || true)" -gt "$before" ] && return 0
    sleep 0.1
  done
  fail "the simulator did not answer '$1' with '$answer'"
}
