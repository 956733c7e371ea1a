#!/usr/bin/env bash
# Token events end to end, as a user meets them: the simulated CardOS card
# in a vpcd reader of a private pcscd; token_watch watches our module
# (mode 3) with [TaskbarEvent Insert]/[TaskbarEvent Remove] entries that
# report into a real SQLite database through unixODBC and Debian's SQLite
# ODBC driver.  The card goes in and out: sqlite3 then reads two rows,
# codes 14 and 15 with the card's serial number as pkcs11-tool -L shows it,
# the host name and a UTC time of the run.  The same server watched in mode
# 1 reports the reader's presence change, with no commands run.
# Usage: token-watch.sh BUILD_DIR
set -u
build=$1
driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
[ -x "$build/tests/cardsim_server" ] || { echo "no card simulator in this build"; exit 77; }
[ -r "$driver" ] || { echo "no SQLite ODBC driver (libsqliteodbc)"; exit 77; }
command -v sqlite3 >/dev/null || { echo "no sqlite3"; exit 77; }
work=$(mktemp -d)
server="" watch="" failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
  [ -n "$watch" ] && kill "$watch" 2>/dev/null && wait "$watch" 2>/dev/null
  if [ -n "$server" ]; then
    exec 7>&-
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
module="$build/bin/uvnp11.so"
export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run" UVN_UI=none
export UVN_CONFIG_GLOBAL="$work/global.cfg" uvnconfiglocal="$work/local.cfg"
export UVN_FOLDER_LOCAL_APPDATA_LOW="$work/low" UVN_REGISTRY="$work/registry"
export ODBCSYSINI="$work" ODBCINI="$work/odbc.ini"
mkdir -p "$work/run" && chmod 700 "$work/run"
: >"$work/local.cfg"
printf '[SQLite3]\nDriver=%s\nDontDLClose=1\n' "$driver" >"$work/odbcinst.ini"
printf '[uvntest]\nDriver=SQLite3\nDatabase=%s/events.db\n' "$work" >"$work/odbc.ini"
sqlite3 "$work/events.db" 'CREATE TABLE events (result, code, host, number, info, at);'
report='-database -connection uvntest -table events'
cat >"$work/global.cfg" <<CFG
[Pkcs11]
Library=$module
WaitForSmartCardService=0
[SmartCardReader]
Detect=60
Poll=100
[Trace]
File=$work/trace.txt
[TaskbarEvent Insert]
1=self -report INSERT -slot %SLOTID% $report
[TaskbarEvent Remove]
1=self -report REMOVE -slot %SLOTID% $report
CFG

# wait_for <file> <pattern>: polls up to 30 s for a line of the pattern.
wait_for() {
  for _ in $(seq 300); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The reader exists at once; the card comes on "insert" and goes on "remove".
mkfifo "$work/server-in"
(cd "$build" && exec ./tests/cardsim_server --later cardos-pkcs15/image.txt <"$work/server-in" >"$work/server.txt") &
server=$!
exec 7>"$work/server-in"
wait_for "$work/server.txt" '^empty$' || { fail "the card simulator did not start ($(tr '\n' ' ' <"$work/server.txt"))"; exit 1; }
PCSCLITE_CSOCK_NAME=$(sed -n 's/^socket //p' "$work/server.txt")
export PCSCLITE_CSOCK_NAME

started=$(date -u +%s)
"$build/tools/token_watch" --mode 3 >"$work/watch3.txt" 2>&1 &
watch=$!
wait_for "$work/watch3.txt" '^ready$' || fail "token_watch --mode 3 did not start ($(tr '\n' ' ' <"$work/watch3.txt"))"
echo insert >&7
wait_for "$work/watch3.txt" '^event: INSERT' || fail "no insert event ($(tr '\n' ' ' <"$work/watch3.txt"))"
slot=$(sed -n "s/^event: INSERT \([0-9]*\) .*/\1/p" "$work/watch3.txt" | head -1)
serial=$(pkcs11-tool --module "$module" -L 2>/dev/null | sed -n 's/^ *serial num *: *//p' | head -1)
echo remove >&7
wait_for "$work/watch3.txt" '^event: REMOVE' || fail "no remove event ($(tr '\n' ' ' <"$work/watch3.txt"))"
for _ in $(seq 100); do
  [ "$(sqlite3 "$work/events.db" 'SELECT count(*) FROM events;' 2>/dev/null)" = 2 ] && break
  sleep 0.1
done
kill "$watch" && wait "$watch"
watch=""
ended=$(date -u +%s)

rows=$(sqlite3 "$work/events.db" 'SELECT code, number, host FROM events ORDER BY rowid;')
expected="14|$serial|$(hostname)
15|$serial|$(hostname)"
[ -n "$serial" ] || fail "pkcs11-tool -L showed no serial number"
[ "$rows" = "$expected" ] || fail "rows '$rows', expected '$expected' (slot $slot)"
while read -r stamp; do
  [ "$stamp" -ge "$started" ] && [ "$stamp" -le "$ended" ] || fail "time $stamp outside $started..$ended"
done < <(sqlite3 "$work/events.db" "SELECT strftime('%s', at) FROM events;")
grep -q "ODBC - Execute insert command successful" "$work/trace.txt" || fail "no successful insert traced"

# The launcher's "-report" row writes one more row, the info as given.
"$build/bin/uvn" -report LOGON -result 2 -info "it's \"here\"" $report </dev/null >"$work/launcher.txt" 2>&1 ||
  fail "uvn -report ended with $? ($(tr '\n' ' ' <"$work/launcher.txt"))"
row=$(sqlite3 "$work/events.db" 'SELECT result, code, info FROM events WHERE rowid = 3;')
[ "$row" = "2|10|it's \"here\"" ] || fail "the launcher's row is '$row'"

# Mode 1: the reader's presence changes, no command runs.  Of the two
# readers of the server, Accepted and Denied keep the first: "UVN Sim"
# accepts both, "UVN Sim 0 00 01" denies the second.
sed -i 's/^Poll=100$/Poll=100\nAccepted=UVN Sim\nDenied=UVN Sim 0 00 01;Other/' "$work/global.cfg"
"$build/tools/token_watch" --mode 1 >"$work/watch1.txt" 2>&1 &
watch=$!
wait_for "$work/watch1.txt" '^ready$' || fail "token_watch --mode 1 did not start"
wait_for "$work/watch1.txt" "^record: 1 0 'UVN Sim 0 00 00'" || fail "the empty reader is not listed ($(tr '\n' ' ' <"$work/watch1.txt"))"
echo insert >&7
wait_for "$work/watch1.txt" "^record: 1 1 'UVN Sim 0 00 00'" || fail "the card in the reader is not seen ($(tr '\n' ' ' <"$work/watch1.txt"))"
kill "$watch" && wait "$watch"
watch=""
grep -q "UVN Sim 0 00 01" "$work/watch1.txt" && fail "the denied reader is listed"
grep -q '^event:' "$work/watch1.txt" && fail "mode 1 ran the callback"
[ "$(sqlite3 "$work/events.db" 'SELECT count(*) FROM events;')" = 3 ] || fail "mode 1 wrote rows"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
