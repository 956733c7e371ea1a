#!/usr/bin/env bash
# The trace server as a user meets it: build/bin/uvn uvnxtrace.so -run is a
# process of its own, with a global configuration that gives it
# [Trace] Server=<out>/tmp/all.txt and the other programs [Trace] File=server.
#   flood     four trace_flood processes of 1000 lines each: 4000 lines in
#             all.txt, none cut or mixed, every time field the server's
#             (inside the test's UTC window), non-decreasing in file order;
#   commands  -enable, -copy, a refused -enable, -disable from other
#             processes; the TCP listener relays a line; SIGTERM ends the
#             server within a second, and no named object stays behind;
#   module    pkcs11-tool -L, a login and --sign on a soft token, and
#             build/bin/uvn -plugin stdio: all.txt holds the lines of the
#             three processes on the server's clock, and not the PIN;
#   card      pkcs11-tool logs in to the simulated CardOS card behind a
#             private pcscd: the module's APDU lines arrive, VERIFY without
#             its data, and the PIN is not in the file as hex;
#   second    a second server process opens the objects and stands by; when
#             the first ends (its lines still buffered written) it serves,
#             and each line is written once.
# Usage: trace-server.sh BUILD_DIR SOURCE_DIR MODE
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
flood="$build/tests/trace_flood"
servers=()
stop_servers() {
  for pid in ${servers[@]+"${servers[@]}"}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_servers; cleanup' EXIT
test_configuration
mkdir -p "$out/tmp" "$out/data"
mkdir -m 700 "$out/run"
export XDG_RUNTIME_DIR="$out/run"
prefix="E$$"
all="$out/tmp/all.txt"
write_configuration() { # extra lines
  printf "[Trace]\nServer=%s\nFile=server\n[SingleSignOn]\nSharedPrefix=%s\n%s" "$all" "$prefix" "${1:-}" \
    > "$out/global.cfg"
  : > "$out/local.cfg"
}
objects() { ls "$out/run/uvn" 2>/dev/null | grep -F "$prefix" || true; }
# Starts a server process and waits until it serves: its own line "Trace -
# Server running" reaches the file.
started_servers=0
start_server() {
  "$launcher" uvnxtrace.so -run </dev/null >>"$out/server.txt" 2>&1 &
  servers+=($!)
  started_servers=$((started_servers + 1))
  wait_lines "$all" "Trace - Server running" "$started_servers"
}
# Ends a server with SIGTERM; took is how many milliseconds it took.
took=0
stop_server() { # pid
  local started=$(date +%s%N) code=0
  kill -TERM "$1"
  wait "$1" || code=$?
  took=$((($(date +%s%N) - started) / 1000000))
  same "exit code of the server" 0 "$code"
}
# Waits until the file holds count lines that contain the text.
wait_lines() { # file text count
  local n=0
  for _ in $(seq 1 100); do
    n=$(grep -cF -- "$2" "$1" 2>/dev/null) || true
    [ "${n:-0}" -ge "$3" ] && return 0
    sleep 0.1
  done
  fail "$1 has not $3 lines with '$2': ${n:-0}"
}
# The checks of the file's lines: every line has a header and the server's
# time, inside the window [start, end] (UTC milliseconds of the day), and
# the times never go back.
check_lines() { # file start-ms end-ms
  python3 - "$@" <<'PY'
import re, sys
path, start, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, 'rb').read().decode('latin-1')
lines = data.split('\n')
assert lines[-1] == '', 'the file does not end with a line feed'
last = -1
header = re.compile(r'^\[(\d+):(\d+)\] (\d\d)\.(\d\d)\.(\d\d)\.(\d{3}) ')
for line in lines[:-1]:
    assert line.endswith('\r'), 'a line without CR LF: %r' % line[:80]
    m = header.match(line)
    if not m:
        # A continuation line of a multi-line message.
        continue
    h, mi, s, ms = (int(m.group(i)) for i in range(3, 7))
    stamp = ((h * 60 + mi) * 60 + s) * 1000 + ms
    if start <= end:
        assert start - 1000 <= stamp <= end + 1000, 'a time outside the window: %r' % line[:60]
    assert stamp >= last, 'a time goes back: %r' % line[:60]
    last = stamp
PY
}
now_ms() { python3 -c 'import time; t = time.time(); print(int((t % 86400) * 1000))'; }

case "$mode" in
  flood)
    write_configuration
    started=$(now_ms)
    start_server
    pids=()
    for _ in 1 2 3 4; do
      "$flood" 1000 64 &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || fail "trace_flood failed"; done
    wait_lines "$all" "f end" 4000
    ended=$(now_ms)
    check_lines "$all" "$started" "$ended"
    python3 - "$all" "${pids[@]}" <<'PY'
import re, sys
lines = open(sys.argv[1], 'rb').read().decode('latin-1').split('\r\n')
pids = set(sys.argv[2:])
seen = {}
pattern = re.compile(r'^\[(\d+):\d+\] \d\d\.\d\d\.\d\d\.\d{3} flood (\d+) (\d+) f{64} end$')
for line in lines:
    if ' flood ' not in line:
        continue
    m = pattern.match(line)
    assert m, 'a cut or mixed line: %r' % line[:100]
    assert m.group(1) == m.group(2), 'a header of another process: %r' % line[:100]
    assert m.group(1) in pids, 'a line of an unknown process: %r' % line[:100]
    key = (m.group(1), int(m.group(3)))
    assert key not in seen, 'a line twice: %r' % (key,)
    seen[key] = True
assert len(seen) == 4000, 'lines: %d' % len(seen)
for pid in pids:
    numbers = [n for p, n in seen if p == pid]
    assert sorted(numbers) == list(range(1000)), 'lines missing of %s' % pid
PY
    echo "passed"
    ;;
  commands)
    write_configuration
    start_server
    server=${servers[0]}
    "$flood" 5
    wait_lines "$all" "f end" 5
    other="$out/tmp/other.log"
    "$launcher" uvnxtrace.so -enable "$other"
    "$flood" 3
    wait_lines "$other" "f end" 3
    same "lines of all.txt after -enable" 5 "$(grep -c 'f end' "$all")"
    expect "Server=$other" "$out/global.cfg"
    # A folder that is not named temp or tmp is refused.
    "$launcher" uvnxtrace.so -enable "$out/data/x.log"
    "$launcher" uvnxtrace.so -copy "$out/tmp/copy.txt"
    for _ in $(seq 1 50); do [ -s "$out/tmp/copy.txt" ] && break; sleep 0.1; done
    cmp -s "$other" "$out/tmp/copy.txt" || fail "the copy differs from the trace file"
    [ "$(stat -c %a "$out/tmp/copy.txt")" = 600 ] || fail "the copy is not owner-only"
    "$flood" 2
    wait_lines "$other" "f end" 5
    [ ! -e "$out/data/x.log" ] || fail "the refused file was written"
    # The TCP listener relays lines into this process's target, the server.
    # It refuses loopback: an address of this machine's own is needed.
    address=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+(\.[0-9]+){3}$' | grep -v '^127\.' | head -1 || true)
    if [ -n "$address" ]; then
      port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
      "$launcher" uvnxtrace.so -listen -address "$address" -port "$port" </dev/null >"$out/listen.txt" 2>&1 &
      listener=$!
      sent=""
      for _ in $(seq 1 100); do
        if python3 -c 'import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1)
s.sendall(b"relayed over tcp\n")
s.close()' "$address" "$port" 2>/dev/null; then
          sent=1
          break
        fi
        sleep 0.1
      done
      [ -n "$sent" ] || fail "the listener did not accept: $(cat "$out/listen.txt")"
      wait_lines "$other" "relayed over tcp" 1
      kill -TERM "$listener"
      wait "$listener" || fail "the listener ended with $?"
    else
      echo "no address of this machine but loopback: the TCP listener is not tried"
    fi
    "$launcher" uvnxtrace.so -disable
    for _ in $(seq 1 50); do [ ! -e "$other" ] && break; sleep 0.1; done
    [ ! -e "$other" ] || fail "-disable left the trace file"
    "$flood" 3
    size=$(stat -c %s "$all")
    sleep 1.5
    [ ! -e "$other" ] || fail "lines were written after -disable"
    same "size of all.txt after -disable" "$size" "$(stat -c %s "$all")"
    stop_server "$server"
    servers=()
    echo "the server ended $took ms after SIGTERM"
    [ "$took" -le 1000 ] || fail "the server took $took ms to end"
    [ -z "$(objects)" ] || fail "named objects left: $(objects)"
    echo "passed"
    ;;
  module)
    if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
      echo "the module is instrumented: pkcs11-tool cannot run it under the sanitizer runtime"
      exit 77
    fi
    write_configuration "$(printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$module")"
    printf '[SoftToken]\n1=%s/sign.tkn\n' "$out" > "$out/local.cfg"
    started=$(now_ms)
    start_server
    pin=246813579
    # Each process tells its own id before it becomes the program.
    bash -c 'echo $$ > "$0"; exec pkcs11-tool --module "$1" -L' "$out/pid-list" "$module" >/dev/null 2>&1 ||
      fail "pkcs11-tool -L failed"
    tool --slot 100 --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 01 --label sign >/dev/null ||
      fail "no key pair on the soft token"
    head -c 100 /dev/urandom > "$out/data.bin"
    bash -c 'echo $$ > "$0"; exec pkcs11-tool --module "$1" --slot 100 --login --pin "$2" --sign --id 01 \
      -m SHA256-RSA-PKCS --input-file "$3" --output-file "$4"' "$out/pid-sign" "$module" "$pin" "$out/data.bin" \
      "$out/signature.bin" >/dev/null 2>&1 || fail "pkcs11-tool --sign failed"
    [ -s "$out/signature.bin" ] || fail "no signature"
    bash -c 'echo $$ > "$0"; exec "$1" -plugin stdio' "$out/pid-stdio" "$launcher" </dev/null >/dev/null 2>&1 || true
    for name in list sign stdio; do
      pid=$(cat "$out/pid-$name")
      for _ in $(seq 1 50); do grep -q "^\[0*$pid:" "$all" 2>/dev/null && break; sleep 0.1; done
      grep -q "^\[0*$pid:" "$all" || fail "no line of the $name process ($pid) in all.txt"
    done
    expect "C_Sign" "$all"
    ended=$(now_ms)
    check_lines "$all" "$started" "$ended"
    hex=$(printf '%s' "$pin" | od -An -tx1 | tr -d ' \n')
    if grep -qiF -e "$pin" -e "$hex" "$all"; then fail "the PIN is in the trace"; fi
    echo "passed"
    ;;
  card)
    if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
      echo "the module is instrumented: pkcs11-tool cannot run it under the sanitizer runtime"
      exit 77
    fi
    command -v pcscd >/dev/null || { echo "pcscd is missing"; exit 77; }
    start_card cardos-pkcs15/image.txt
    write_configuration "$(printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n' "$module")"
    started=$(now_ms)
    start_server
    pin=123456
    tool --slot 1 --login --pin "$pin" -O > "$out/objects.txt" || fail "pkcs11-tool cannot log in to the card"
    # The module's exchanges with the card arrive; VERIFY (INS 20) shows
    # its header alone.
    wait_lines "$all" " -> " 3
    verify=$(grep -E '^\[[0-9]+:[0-9]+\] [0-9.]{12}    00 20 00 ' "$all" || true)
    [ -n "$verify" ] || fail "no VERIFY command in the trace: $(grep -c ' -> ' "$all") exchanges"
    echo "$verify" | head -2
    ended=$(now_ms)
    check_lines "$all" "$started" "$ended"
    hex=$(printf '%s' "$pin" | od -An -tx1 | tr -d ' \n')
    spaced=$(printf '%s' "$pin" | od -An -tx1 | tr -d '\n' | sed 's/^ //')
    if grep -qiF -e "$hex" -e "$spaced" "$all"; then fail "the PIN is in the trace as hex"; fi
    echo "passed"
    ;;
  second)
    write_configuration
    start_server
    first=${servers[0]}
    start_server
    second=${servers[1]}
    "$flood" 10
    wait_lines "$all" "f end" 10
    stop_server "$first"
    servers=("$second")
    # The first server's last line, buffered when it was told to stop, is
    # written as it ends.
    grep -q "^\[0*$first:[0-9]*\] [0-9.]* Trace - Server stopping" "$all" ||
      fail "the first server's last line is not in the file"
    wait_lines "$all" "Trace - Serving" 2
    "$flood" 10
    wait_lines "$all" "f end" 20
    sleep 1.2
    same "lines in all.txt" 20 "$(grep -c 'f end' "$all")"
    stop_server "$second"
    servers=()
    [ -z "$(objects)" ] || fail "named objects left: $(objects)"
    echo "passed"
    ;;
  *) fail "unknown mode $mode" ;;
esac
