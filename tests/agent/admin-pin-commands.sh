#!/usr/bin/env bash
# The PIN commands of the launcher, each a process of its own, on a soft
# token of our module (slot 100) whose first login set its PIN:
#   change  build/bin/uvn -changepin 100 -oldpin A -newpin B with no display
#           changes the PIN without a window: pkcs11-tool logs in with B
#           and no longer with A, and the trace holds neither value;
#   dashes  the same with --oldpin and --newpin: the PIN changes, and the
#           trace holds neither value, in clear or as hexadecimal text;
#   inject  an argument that holds quotes stays one value: with the old PIN
#           '12345678" -newpin "44444444' (a wrong one) and -newpin 55555555
#           the change fails with the module's answer and the PIN stays;
#   enter   build/bin/uvn -enterpin 100 on a private Xvfb shows the GTK PIN
#           dialog, xdotool types the PIN, the command ends with 1 and the
#           token is logged in (a screenshot is kept);
#   fill    the same dialog filled by a second process, build/bin/uvn
#           -fillpassword with the dialog's title prefix and the PIN,
#           through the display's windows: the dialog closes, -enterpin
#           ends with 1, and neither trace holds the PIN.
# Usage: admin-pin-commands.sh BUILD_DIR SOURCE_DIR change|dashes|inject|enter|fill <uvngtk.so> <artefact folder>
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
gtk=$4 artefacts=$5
launcher="$build/bin/uvn"
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
test_configuration
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n" \
  "$module" "$out/trace.txt" > "$out/global.cfg"
printf '[SoftToken]\n1=%s/pin.tkn\n' "$out" > "$out/local.cfg"
old=13572468 new=86427531
# The first login of a new soft token sets its PIN.
tool --slot 100 --login --pin "$old" --list-objects >/dev/null || fail "the token was not made"
logs_in() { tool --slot 100 --login --pin "$1" --list-objects >/dev/null; }

case "$mode" in
  change)
    code=0
    env -u DISPLAY -u WAYLAND_DISPLAY UVN_UI=none "$launcher" -changepin 100 -oldpin "$old" -newpin "$new" \
      </dev/null >"$out/run.txt" 2>&1 || code=$?
    cat "$out/run.txt"
    same "exit code of -changepin" 0 "$code"
    logs_in "$new" || fail "pkcs11-tool cannot log in with the new PIN"
    if logs_in "$old"; then fail "the old PIN still logs in"; fi
    expect "Admin - Command: '-changepin 100 -oldpin ******** -newpin ********'" "$out/trace.txt"
    for pin in "$old" "$new"; do
      if grep -qF -- "$pin" "$out/trace.txt"; then fail "the trace holds $pin"; fi
    done
    echo "passed"
    ;;
  dashes)
    code=0
    env -u DISPLAY -u WAYLAND_DISPLAY UVN_UI=none "$launcher" -changepin 100 --oldpin "$old" --newpin "$new" \
      </dev/null >"$out/run.txt" 2>&1 || code=$?
    cat "$out/run.txt"
    same "exit code of -changepin" 0 "$code"
    logs_in "$new" || fail "pkcs11-tool cannot log in with the new PIN"
    expect "Admin - Command: '-changepin 100 --oldpin ******** --newpin ********'" "$out/trace.txt"
    for pin in "$old" "$new"; do
      for form in "$pin" "$(printf %s "$pin" | xxd -p)" "$(printf %s "$pin" | xxd -p -u)"; do
        if grep -qiF -- "$form" "$out/trace.txt"; then fail "the trace holds $form"; fi
      done
    done
    echo "passed"
    ;;
  inject)
    code=0
    env -u DISPLAY -u WAYLAND_DISPLAY UVN_UI=none "$launcher" -changepin 100 \
      -oldpin '12345678" -newpin "44444444' -newpin 55555555 </dev/null >"$out/run.txt" 2>&1 || code=$?
    cat "$out/run.txt"
    # CKR_PIN_INCORRECT: the whole argument was taken as the old PIN.
    same "exit code of -changepin" 160 "$code"
    logs_in "$old" || fail "the PIN changed: pkcs11-tool cannot log in with the old one"
    for pin in 44444444 55555555; do
      if logs_in "$pin"; then fail "the PIN became $pin"; fi
    done
    expect "Admin - Command: '-changepin 100 -oldpin \"*****************************\" -newpin ********'" \
      "$out/trace.txt"
    echo "passed"
    ;;
  enter)
    . "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
    . "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
    trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
    timeout 60 "$launcher" -enterpin 100 </dev/null >"$out/run.txt" 2>&1 &
    program=$!
    # The dialog is titled after the token ("pin", its file's name).
    pin_dialog_type "pin" "$old" "$artefacts/enterpin.png" || kill "$program"
    code=0
    wait "$program" || code=$?
    cat "$out/run.txt"
    [ "$code" -eq 1 ] || fail "-enterpin ended with $code, not 1"
    expect "Admin - Command: '-enterpin 100'" "$out/trace.txt"
    pin_absent_from_trace "$old" "$out/trace.txt"
    if [ "$failures" -ne 0 ]; then
      echo "$failures failed"
      exit 1
    fi
    echo "passed"
    ;;
  fill)
    . "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$gtk" "$artefacts"
    trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
    timeout 60 "$launcher" -enterpin 100 </dev/null >"$out/run.txt" 2>&1 &
    program=$!
    if timeout 20 xdotool search --sync --name "^pin - " >/dev/null; then
      sleep 0.3
      import -window root "$artefacts/fillpassword.png"
    else
      fail "no window titled 'pin - ...' appeared"
    fi
    code=0
    timeout 30 "$launcher" -fillpassword -title "pin - " -password "$old" -loop 20 -sleep 200 \
      </dev/null >"$out/fill.txt" 2>&1 || code=$?
    same "exit code of -fillpassword" 0 "$code"
    code=0
    wait "$program" || code=$?
    cat "$out/run.txt" "$out/fill.txt"
    [ "$code" -eq 1 ] || fail "-enterpin ended with $code, not 1"
    expect "Helper - Matching fields found" "$out/trace.txt"
    expect "Admin - Command: '-fillpassword -title \"pin - \" -password ******** -loop 20 -sleep 200'" \
      "$out/trace.txt"
    . "${BASH_SOURCE%/*}/../support/pin-dialog-steps.sh"
    pin_absent_from_trace "$old" "$out/trace.txt"
    if [ "$failures" -ne 0 ]; then
      echo "$failures failed"
      exit 1
    fi
    echo "passed"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
