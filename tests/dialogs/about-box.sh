#!/usr/bin/env bash
# The about box of "uvn -about" as a GTK 3 window on a private Xvfb:
# xdotool finds the window by its title ("About - ..."), a screenshot is
# kept, Enter presses OK, and the launcher ends with 0.
# Usage: about-box.sh BUILD_DIR SOURCE_DIR about <uvngtk.so> <artefact folder>
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
gtk=$4 artefacts=$5
test_configuration
# The build's bin folder stands for the install folder, so the box shows the
# version of the main library there.
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Install]\nDirectory=%s/\n" \
  "$module" "$out/trace.txt" "$build/bin" > "$out/global.cfg"
: > "$out/local.cfg"
. "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
timeout 60 "$build/bin/uvn" -about </dev/null >"$out/run.txt" 2>&1 &
program=$!
if window=$(timeout 20 xdotool search --sync --name '^About - ' | head -1) && [ -n "$window" ]; then
  xdotool windowfocus --sync "$window"
  sleep 0.3
  import -window root "$artefacts/about.png"
  xdotool key Return
else
  fail "no window titled 'About - ...' appeared"
  kill "$program" 2>/dev/null || true
fi
code=0
wait "$program" || code=$?
cat "$out/run.txt"
[ "$code" -eq 0 ] || fail "-about ended with $code, not 0"
grep -qF "Admin - Command: '-about'" "$out/trace.txt" || fail "the trace holds no -about command"
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
