# Sourced by the signing-service scripts after client-run.sh, with the
# launcher as $4.  SCS_SERVICE is the command that starts the service
# ("uvn -signsrv run") and SCS_STOP the one that stops it from another
# process ("uvn -signsrv stop"); both can be given from outside.
#   scs_configure MORE      the global and local configuration of a soft
#                           token with two certificates (make-cert-token.sh)
#                           and the pages https://localhost,
#                           https://127.0.0.1
#                           allowed and https://blocked.localhost
#                           blocked; MORE adds lines (printf format)
#   scs_simulate_pin CERT [PIN]
#                           stores the PIN (default: the token's) as
#                           CERT's simulated PIN
#   scs_start               starts the service, waits for [SCS] Host, sets
#                           scs_url and scs_pid
#   scs_stop                stops it; fails when it does not end in 5 s
#   hold_ports N            N ports of the loopback in held_ports, each held
#                           by a socket bound with SO_REUSEADDR (not
#                           listening) in a helper process that ends with
#                           the script: the service, which binds with
#                           SO_REUSEADDR, takes them; no other bind and no
#                           outgoing connection can meanwhile
#   listen_on PORT          a listener on the held PORT (helper process in
#                           listener_pid), returned once it takes
#                           connections
#   wait_listener PORT      polls until PORT takes connections (10 s)
host_program=$4
# The interpreter behind a version manager's shim, found once: the shim
# costs seconds per start on a loaded machine, and the scripts start many.
scs_python=$(python3 -c 'import sys; print(sys.executable)')
python3() { "$scs_python" "$@"; }
SCS_SERVICE=${SCS_SERVICE:-"$host_program -signsrv run"}
SCS_STOP=${SCS_STOP:-"$host_program -signsrv stop"}
pin=135790
scs_pid=""
held_ports=()
# The helpers end with the shell that started them (the parent-death
# signal, so they are started by the script's own shell, not a function's
# subshell), whatever trap the script sets, and hold none of its output.
port_helper='import ctypes, signal, socket, sys
ctypes.CDLL(None).prctl(1, signal.SIGTERM)
'
hold_ports() { # count
  local file="$out/held-ports.$BASHPID.$RANDOM"
  "$scs_python" -c "$port_helper"'
import os
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    held.append(s)
with open(sys.argv[2] + ".new", "w") as f:
    f.write(" ".join(str(s.getsockname()[1]) for s in held) + "\n")
os.rename(sys.argv[2] + ".new", sys.argv[2])
signal.pause()' "$1" "$file" </dev/null >/dev/null 2>"$file.err" &
  for _ in $(seq 200); do [ -s "$file" ] && break; sleep 0.05; done
  [ -s "$file" ] || { echo "FAIL: no ports could be held: $(cat "$file.err")"; exit 1; }
  read -r -a held_ports < "$file"
}
wait_listener() { # port
  local port=$1
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
listen_on() { # port
  "$scs_python" -c "$port_helper"'
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
signal.pause()' "$1" </dev/null >/dev/null 2>"$out/listener.err" &
  listener_pid=$!
  wait_listener "$1" || { echo "FAIL: no listener on $1: $(cat "$out/listener.err")"; exit 1; }
}
scs_configure() { # more
  test_configuration
  printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Install]\nDirectory=%s/bin/\n[Plugin]\nAllowed=uvn,2\n[AllowedServers]\nhttps://localhost=2\nhttps://127.0.0.1=2\nhttps://blocked.localhost=0\n[Signing]\nHostInformation=2\n[Trace]\nFile=%s/trace.txt\n$1" \
    "$module" "$build" "$out" > "$out/global.cfg"
  [ -f "$out/sign.tkn" ] && return
  printf '[SoftToken]\n1=%s/sign.tkn\n' "$out" > "$out/local.cfg"
  bash "$source/tests/client/make-cert-token.sh" "$out" "$module" "$pin" --slot 100
}
scs_simulate_pin() { # certificate.der [PIN]
  : > "$out/empty.bin"
  echo "${2:-$pin}" | "$build/tools/pin_logon" --cert "$1" --in "$out/empty.bin" --out "$out/empty.sig" --simulate \
    > "$out/pin_logon.txt" 2>&1
  grep -q '^\[SimulatePin\]' "$out/local.cfg" || fail "no simulated PIN stored: $(cat "$out/pin_logon.txt")"
}
scs_host_entry() {
  sed -n 's/^Host=//p' "$out/local.cfg" | tr -d '\r' | head -1
}
scs_start() {
  $SCS_SERVICE >"$out/service.txt" 2>&1 &
  scs_pid=$!
  local entry=""
  for _ in $(seq 100); do
    entry=$(scs_host_entry)
    [ -n "$entry" ] && break
    kill -0 "$scs_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$entry" ] || { kill "$scs_pid" 2>/dev/null; fail "the service did not start: $(cat "$out/service.txt")"; }
  scs_url="http://$entry"
}
scs_stop() {
  [ -n "$scs_pid" ] || return 0
  $SCS_STOP
  for _ in $(seq 50); do
    kill -0 "$scs_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$scs_pid" 2>/dev/null; then
    kill "$scs_pid"
    fail "the service did not stop within 5 s"
  fi
  wait "$scs_pid" 2>/dev/null || true
  scs_pid=""
}
