#!/usr/bin/env bash
# The GTK dialog backend on a private Xvfb: xdotool finds each dialog by its
# title, focuses it (Xvfb has no window manager, so windowactivate cannot
# work) and types or clicks; the program's exit code is the end code.
# Screenshots are kept in the artefact folder.
# Usage: ui-gtk.sh <program> <uvngtk.so> <artefact folder>
set -u
program=$1 module=$2 out=$3
. "$(dirname "$0")/../../support/xvfb-session.sh" "$module" "$out"

# run <name> <mode> <expected code> <action...>: starts the program, runs
# the action with the program's output file as $log, checks the code.
run() {
  local name=$1 mode=$2 expected=$3
  shift 3
  log="$out/$name.out"
  timeout 30 "$program" "$mode" >"$log" 2>&1 &
  local pid=$!
  "$@"
  wait "$pid"
  local code=$?
  [ "$code" -eq "$expected" ] || fail "$name: end code $code, expected $expected ($(tr '\n' ' ' <"$log"))"
  grep -q '^backend gtk$' "$log" || fail "$name: not on the GTK backend"
}

find_window() { timeout 15 xdotool search --sync --name "$1" | head -1; }

type_and_enter() {
  local window
  window=$(find_window '^UVN Entry Test$') || return
  xdotool windowfocus --sync "$window"
  xdotool type --delay 30 'pin 1234'
  sleep 0.3
  import -window root "$out/ui-gtk-entry.png"
  xdotool key Return
}
click_cancel() {
  find_window '^UVN Entry Test$' >/dev/null || return
  local x y
  read -r _ x y < <(grep '^cancel ' "$log")
  xdotool mousemove --sync "$x" "$y" click 1
}
answer_question() {
  local window
  window=$(find_window '^Question - UVN$') || return
  xdotool windowfocus --sync "$window"
  sleep 0.3
  import -window root "$out/ui-gtk-question.png"
  xdotool key "$1"
}
click_link() {
  find_window '^UVN Link Test$' >/dev/null || return
  local x y
  for _ in $(seq 50); do grep -q '^link ' "$log" && break; sleep 0.1; done
  read -r _ x y < <(grep '^link ' "$log" | tail -1)
  sleep 0.3
  import -window root "$out/ui-gtk-link.png"
  xdotool mousemove --sync "$x" "$y" click 1
}
nothing() { :; }

run entry_keys entry 1 type_and_enter
grep -q '^typed=pin 1234$' "$out/entry_keys.out" || fail "entry_keys: the typed text did not arrive"
run entry_click entry 2 click_cancel
run timer timer 9 nothing
run post post 5 nothing
run question_yes question 6 answer_question Return
run question_no question 7 answer_question alt+n
run link link 3 click_link

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "7 passed, 0 failed"
