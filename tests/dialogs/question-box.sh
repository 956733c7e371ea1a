#!/usr/bin/env bash
# The product's question box as a GTK 3 window on a private Xvfb:
# question_box shows MessageBoxQuestion with a text that ends in a web
# address; xdotool finds the window by its title, focuses it (Xvfb has no
# window manager, so windowactivate cannot work) and answers with the
# buttons' keys.  The program's exit code is the answer: 6 Yes, 7 No, 2 for
# Escape.  A screenshot of each run is kept in the artefact folder.
# Usage: question-box.sh <question_box> <uvngtk.so> <artefact folder>
set -u
program=$1 module=$2 out=$3
. "$(dirname "$0")/../support/xvfb-session.sh" "$module" "$out"

# answer <name> <key> <expected code>: runs the program, answers its box
# with the key, checks the exit code.
answer() {
  local name=$1 key=$2 expected=$3 log="$out/$1.out" window
  timeout 30 "$program" >"$log" 2>&1 &
  local pid=$!
  if window=$(timeout 15 xdotool search --sync --name '^Question - ' | head -1) && [ -n "$window" ]; then
    xdotool windowfocus --sync "$window"
    sleep 0.3
    import -window root "$out/$name.png"
    xdotool key "$key"
  else
    fail "$name: no window titled 'Question - ...' appeared"
  fi
  wait "$pid"
  local code=$?
  [ "$code" -eq "$expected" ] || fail "$name: exit code $code, expected $expected ($(tr '\n' ' ' <"$log"))"
  grep -q '^backend gtk$' "$log" || fail "$name: not on the GTK backend"
}

answer yes alt+y 6
answer no alt+n 7
answer escape Escape 2

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "3 passed, 0 failed"
