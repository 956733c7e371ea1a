#!/usr/bin/env bash
# The engine's file chooser and message box as a person meets them: GTK
# windows under a private Xvfb, driven with xdotool, through the launcher's
# stdio host.  "SaveFile" opens GTK's save chooser, the full path of a new
# file is typed into it; "Export" then writes the current certificate
# there (base64 -d | openssl x509 gives it back).  "OpenFile" closed with
# Escape gives 6; "ShowMessage" shows its title and is answered with Return.
# Screenshots are kept.
# Usage: plg-files-gtk.sh BUILD_DIR SOURCE_DIR gtk UVNGTK ARTEFACTS
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
. "${BASH_SOURCE%/*}/stdio-steps.sh"
gtk=$4 artefacts=$5
launcher="$build/bin/uvn"
driver="$source/tests/plugin/stdio-driver.py"
. "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
peer() { env -u LD_PRELOAD -u ASAN_OPTIONS "$@"; }
test_configuration
export HOME="$out/home"
unset UVN_UI_CHOOSER
mkdir -p "$HOME/exports"
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Plugin]\nAllowed=uvn,1\n' \
  "$module" "$out/trace.txt" > "$out/global.cfg"
peer openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/c.key" \
  -subj "/CN=Chooser Export" -days 2 -outform DER -out "$out/c.der" 2>/dev/null
fingerprint=$(peer openssl x509 -inform DER -in "$out/c.der" -noout -fingerprint -sha256)

send() { echo "$1" >&"${HOST[1]}"; }
answer() { # request; the reply as ask gives it
  IFS= read -r -t 60 reply <&"${HOST[0]}" || { fail "no reply to: $1"; reply=""; return; }
  reply=${reply#"$1"}
  reply=${reply# }
  reply=${reply%;}
}
answer_window() { # title screenshot key...: focuses the window, keeps a
  # screenshot and presses the keys; a failure when no such window appears
  local title=$1 screenshot=$2 id
  shift 2
  id=$(timeout 20 xdotool search --sync --name "$title" | head -1) || true
  if [ -z "$id" ]; then
    fail "no window titled '$title' appeared"
    return
  fi
  xdotool windowfocus --sync "$id"
  sleep 0.3
  import -window root "$screenshot"
  xdotool key "$@"
}

start_host
set_prop BrowseInfo "Export;Certificates (*.cer);cer;proposed.cer"
set_prop Certificate "$(base64 -w0 "$out/c.der")"
send "invoke SaveFile"
id=$(timeout 20 xdotool search --sync --name "^Save File$" | head -1) || true
if [ -n "$id" ]; then
  xdotool windowfocus --sync "$id"
  sleep 0.3
  # The proposed name is selected in the name entry: the typed path takes
  # its place.
  xdotool key ctrl+a
  xdotool type --delay 20 "$HOME/exports/typed.cer"
  sleep 0.2
  import -window root "$artefacts/save-chooser.png"
  xdotool key Return
else
  fail "no save chooser appeared"
fi
answer "invoke SaveFile"
same "SaveFile" 0 "$reply"
get_prop Path
same "the chosen path" "$HOME/exports/typed.cer" "$reply"
invoke Export
same "Export" 0 "$reply"
same "the exported certificate" "$fingerprint" \
  "$(base64 -d "$HOME/exports/typed.cer" | peer openssl x509 -inform DER -noout -fingerprint -sha256 2>&1)"

set_prop Information "Import;All (*.*);;"
send "invoke OpenFile"
answer_window "^Open File$" "$artefacts/open-chooser.png" Escape
answer "invoke OpenFile"
same "a cancelled OpenFile" 6 "$reply"

set_prop Title "Export done"
set_prop Text "The certificate was saved."
send "invoke ShowMessage"
answer_window "^Export done$" "$artefacts/message.png" Return
answer "invoke ShowMessage"
same "ShowMessage answered with Return" 1 "$reply"
stop_host
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "plg-files-gtk: passed"
