#!/usr/bin/env bash
# The background agent as an administrator meets it, each step a process of
# its own on a private registry, window folder and autostart folder:
#   service     uvn -setup -install -service records the service (ImagePath
#               "<folder>/uvn" ServiceMain) and starts it; its window
#               exists; uvn -refresh reaches it (command 9 in its trace);
#               uvn -stop ends it and the status reads stopped; ServiceMain
#               -s "Y" -refresh runs -refresh inside service Y; -setup
#               -uninstall removes the record;
#   background  uvn -setup -install -background writes the Run value and an
#               autostart entry that desktop-file-validate accepts; -start
#               starts the agent from the Run value and waits for its window;
#               -stop ends it; -setup -uninstall removes value and entry.
# Usage: agent-service.sh BUILD_DIR SOURCE_DIR service|background
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
test_configuration
export XDG_RUNTIME_DIR="$out/run" UVN_REGISTRY="$out/registry" UVN_AUTOSTART_DIR="$out/autostart" UVN_UI=none
mkdir -p "$XDG_RUNTIME_DIR" "$UVN_AUTOSTART_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
trace="$out/trace.txt"
printf '[Trace]\nFile=%s\n[Install]\nDirectory=%s\n' "$trace" "$build/bin" > "$out/global.cfg"
: > "$out/local.cfg"
hive="$UVN_REGISTRY/HKLM.hive"

run() { # the launcher with the arguments; its exit code must be 0
  local code=0
  timeout 120 "$launcher" "$@" </dev/null >"$out/run.txt" 2>&1 || code=$?
  cat "$out/run.txt"
  same "exit code of uvn $*" 0 "$code"
}
# The process ids of the trace lines holding the text.
pids_of() { grep -F -- "$1" "$trace" | sed -n 's/^\[\([0-9]*\):.*/\1/p' | sort -u; }
await_gone() { # pid
  for _ in $(seq 600); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  fail "process $1 still runs"
}
stop_agents() {
  for pid in $(pids_of "Service - Main window '"); do
    kill "$pid" 2>/dev/null || true
  done
}
trap 'stop_agents; cleanup' EXIT

case "$mode" in
  service)
    run -setup -install -service
    grep -aqF "\"$build/bin/uvn\" ServiceMain" "$hive" || fail "no ImagePath in the registry"
    expect "Service - Wanted status" "$trace"
    expect "Service - Main window 'Vexlo - Window' running" "$trace"
    agent=$(pids_of "Service - Main window 'Vexlo - Window' running")
    run -refresh
    expect "Service - Window 'Vexlo - Window' is available" "$trace"
    grep -F "[$agent:" "$trace" | grep -qF "Service - Window command 9 (1)" || fail "the agent did not get command 9"
    run -refresh 0x1234
    grep -F "[$agent:" "$trace" | grep -qF "Service - Window command 4660 (1)" || fail "the agent did not get 0x1234"
    run -stop
    await_gone "$agent"
    grep -F "[$agent:" "$trace" | grep -qF "Service - Service status updated (1)" || fail "no stopped status"
    : > "$trace"
    run -stop
    expect "Service - Already have wanted status" "$trace"

    # A service Y whose agent is another command: -refresh inside it.
    run -setup -install -service -name Y
    run -stop Y
    : > "$trace"
    run ServiceMain -s Y -refresh
    expect "Service - Argument: '-s Y -refresh'" "$trace"
    expect "Service - Entry ..." "$trace"
    expect "Admin - Command: '-refresh'" "$trace"
    expect "Service - Window 'Y - Window' is missing" "$trace"
    expect "Service - Service status updated (1)" "$trace"
    run -setup -uninstall -name Y

    run -setup -uninstall
    expect "Service - Uninstall 'Vexlo' ... OK" "$trace"
    if grep -aqF "ServiceMain" "$hive"; then fail "the service record stayed"; fi
    echo "passed"
    ;;
  background)
    run -setup -install -background
    grep -aqF "\"$build/bin/uvn\" -b \"Vexlo\"" "$hive" || fail "no Run value in the registry"
    entry="$UVN_AUTOSTART_DIR/Vexlo.desktop"
    [ -f "$entry" ] || fail "no autostart entry"
    cat "$entry"
    if command -v desktop-file-validate >/dev/null; then
      validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refuses the entry: $validation"
      [ -z "$validation" ] || fail "desktop-file-validate warns: $validation"
    fi
    grep -qxF "Exec=$build/bin/uvn -b Vexlo" "$entry" || fail "unexpected Exec line"
    # The installation started the agent without waiting: stop it, then
    # start it again and wait for its window.
    for _ in $(seq 600); do
      grep -qF "Service - Main window 'Vexlo - Window' running" "$trace" && break
      sleep 0.05
    done
    run -stop
    for pid in $(pids_of "Service - Main window 'Vexlo - Window' running"); do await_gone "$pid"; done
    : > "$trace"
    run -start
    expect "Service - Process created" "$trace"
    expect "Service - Running" "$trace"
    agent=$(pids_of "Service - Main window 'Vexlo - Window' running")
    [ -n "$agent" ] || fail "no agent process"
    run -refresh
    grep -F "[$agent:" "$trace" | grep -qF "Service - Window command 9 (1)" || fail "the agent did not get command 9"
    run -stop
    await_gone "$agent"
    run -setup -uninstall
    [ ! -e "$entry" ] || fail "the autostart entry stayed"
    if grep -aqF -- "-b \"Vexlo\"" "$hive"; then fail "the Run value stayed"; fi
    echo "passed"
    ;;
esac
