# Sourced by the signing-service scripts after client-run.sh, with the
# launcher as $4.  SCS_SERVICE is the command that starts the service
# ("uvn -signsrv run") and SCS_STOP the one that stops it from another
# process ("uvn -signsrv stop"); both can be given from outside.
#   scs_configure MORE      the global and local configuration of a soft
#                           token with two certificates (make-cert-token.sh)
#                           and the pages https://localhost,
#                           https://127.0.0.1
#                           allowed; MORE adds lines (printf format)
#   scs_simulate_pin CERT   stores the PIN as CERT's simulated PIN
#   scs_start               starts the service, waits for [SCS] Host, sets
#                           scs_url and scs_pid
#   scs_stop                stops it; fails when it does not end in 5 s
#   free_port               a TCP port of the loopback nobody listens on
host_program=$4
SCS_SERVICE=${SCS_SERVICE:-"$host_program -signsrv run"}
SCS_STOP=${SCS_STOP:-"$host_program -signsrv stop"}
pin=135790
scs_pid=""
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
scs_configure() { # more
  test_configuration
  printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Install]\nDirectory=%s/bin/\n[Plugin]\nAllowed=uvn,2\n[AllowedServers]\nhttps://localhost=2\nhttps://127.0.0.1=2\n[Signing]\nHostInformation=2\n[Trace]\nFile=%s/trace.txt\n$1" \
    "$module" "$build" "$out" > "$out/global.cfg"
  [ -f "$out/sign.tkn" ] && return
  printf '[SoftToken]\n1=%s/sign.tkn\n' "$out" > "$out/local.cfg"
  bash "$source/tests/client/make-cert-token.sh" "$out" "$module" "$pin" --slot 100
}
scs_simulate_pin() { # certificate.der
  : > "$out/empty.bin"
  echo "$pin" | "$build/tools/pin_logon" --cert "$1" --in "$out/empty.bin" --out "$out/empty.sig" --simulate \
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
