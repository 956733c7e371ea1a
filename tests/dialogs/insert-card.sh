#!/usr/bin/env bash
# The insert-card prompt and the certificate selection as GTK windows on a
# private Xvfb.
#  - insert_card asks the main library for a card (ShowDialogEx 237) while
#    the reader of the simulated CardOS card is empty: Escape cancels the
#    first prompt (2); the second waits, the card goes in, and the window
#    closes by itself with 1 and the card's slot.  The program ends cleanly
#    after it unloads the library.
#  - select_cert chooses from the two user certificates of a soft token:
#    the list shows both with the first selected, a click takes the second,
#    Alt+O confirms, and the file is the RSA certificate;
#    Escape writes nothing; with a key usage only the EC certificate has, it
#    is taken without a window.
# Screenshots are kept in the artefact folder.
# Usage: insert-card.sh BUILD_DIR SOURCE_DIR <artefact folder>
set -u
build=$1 source=$2 out=$3
. "$source/tests/support/xvfb-session.sh" "$build/bin/uvngtk.so" "$out"
work=$(mktemp -d)
server=""
finish() {
  if [ -n "$server" ]; then
    exec 7>&-
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
}
trap finish EXIT
module="$build/bin/uvnp11.so"
export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export UVN_CONFIG_GLOBAL="$work/global.cfg" uvnconfiglocal="$work/local.cfg"
export UVN_FOLDER_LOCAL_APPDATA_LOW="$work/low" UVN_REGISTRY="$work/registry"
: >"$work/local.cfg"

# window <title pattern>: the first window with that title, focused (Xvfb
# has no window manager, so windowactivate cannot work).
window() {
  local id
  id=$(timeout 15 xdotool search --sync --name "$1" 2>/dev/null | head -1)
  [ -n "$id" ] || return 1
  xdotool windowfocus --sync "$id"
  sleep 0.3
  echo "$id"
}
# gone <pid> <seconds>: whether the program ended within the time.
gone() {
  local waited=0
  while kill -0 "$1" 2>/dev/null; do
    [ "$waited" -ge $(($2 * 10)) ] && return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}
expect() { # text, file
  grep -qF -- "$1" "$2" || fail "missing in $(basename "$2"): $1 ($(tr '\n' ' ' <"$2"))"
}

# selected <window>: "top bottom" of the highlighted row of the list, in
# pixels of the window, from the column 25 pixels left of its right edge:
# the first run of one colour that is neither the dialog's background (the
# top pixel) nor the list's white.
selected() {
  local width
  width=$(xdotool getwindowgeometry --shell "$1" | sed -n 's/^WIDTH=//p')
  import -window "$1" png:- 2>/dev/null | convert png:- -crop "1x400+$((width - 25))+0" txt:- 2>/dev/null |
    awk 'NR == 2 { background = $3 }
         NR > 1 { split($1, p, /[,:]/)
                  if ($3 != background && $3 != "#FFFFFF") { if (top == "") { top = p[2]; colour = $3 }
                                                             else if ($3 != colour && bottom == "") bottom = p[2] }
                  else if (top != "" && bottom == "") bottom = p[2] }
         END { if (top != "") print top, bottom }'
}

if [ -x "$build/tests/cardsim_server" ]; then
  # The reader exists at once, the card comes on the line "insert".
  mkfifo "$work/server-in"
  (cd "$build" && exec ./tests/cardsim_server --later cardos-pkcs15/image.txt <"$work/server-in" >"$work/server.txt") &
  server=$!
  exec 7>"$work/server-in"
  for _ in $(seq 100); do
    grep -q '^empty$' "$work/server.txt" 2>/dev/null && break
    sleep 0.1
  done
  if grep -q '^empty$' "$work/server.txt"; then
    PCSCLITE_CSOCK_NAME=$(sed -n 's/^socket //p' "$work/server.txt")
    export PCSCLITE_CSOCK_NAME
    printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=60\nPoll=100\n' \
      "$module" >"$work/global.cfg"

    # The reader is empty: Escape cancels the prompt.
    timeout 60 "$build/tools/insert_card" >"$work/cancel.out" 2>&1 &
    program=$!
    if window '^Insert Smart Card - ' >/dev/null; then
      import -window root "$out/insert-waiting.png"
      xdotool key Escape
    else
      fail "no window titled 'Insert Smart Card - ...' appeared"
    fi
    wait "$program" || fail "insert_card ended with $? after the cancel"
    expect "ShowDialogEx: 2" "$work/cancel.out"

    # The prompt waits; the card goes in and the prompt closes by itself.
    timeout 60 "$build/tools/insert_card" >"$work/insert.out" 2>&1 &
    program=$!
    if id=$(window '^Insert Smart Card - '); then
      sleep 1
      kill -0 "$program" 2>/dev/null || fail "the prompt closed before the card came"
      started=$(date +%s%N)
      echo insert >&7
      if gone "$program" 20; then
        echo "the prompt closed $((($(date +%s%N) - started) / 1000000)) ms after the card went in"
      else
        fail "the prompt is still open 20 s after the card went in"
        xdotool key --window "$id" Escape
      fi
    else
      fail "no window for the second prompt"
    fi
    wait "$program" || fail "insert_card ended with $? after the card came"
    expect "ShowDialogEx: 1" "$work/insert.out"
    grep -q '^slot: [0-9]' "$work/insert.out" || fail "no slot came back"
  else
    fail "the card simulator did not start ($(tr '\n' ' ' <"$work/server.txt"))"
  fi
  exec 7>&-
  wait "$server"
  server=""
  unset PCSCLITE_CSOCK_NAME
else
  echo "no card simulator in this build: the insert-card runs are left out"
fi

# The soft token with an RSA and an EC user certificate, no readers.
if readelf -d "$module" 2>/dev/null | grep -q libasan; then
  echo "the module is instrumented: pkcs11-tool cannot make the token, the selection runs are left out"
elif printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$module" \
  >"$work/global.cfg" && printf '[SoftToken]\n1=%s/select.tkn\n' "$work" >"$work/local.cfg" &&
  bash "$source/tests/client/make-cert-token.sh" "$work" "$module" 135790 --slot 100 >"$work/token.out" 2>&1; then
  # The list shows both with the first row selected; the person clicks the
  # row below it and confirms with Alt+O.
  timeout 60 "$build/tools/select_cert" -path "$work/chosen.der" >"$work/select.out" 2>&1 &
  program=$!
  if id=$(window '^Select Certificate - '); then
    import -window root "$out/select-list.png"
    read -r top bottom < <(selected "$id")
    if [ "${top:-}" ] && [ "${bottom:-}" ]; then
      xdotool mousemove --window "$id" 40 $((bottom + (bottom - top) / 2)) click 1
      sleep 0.3
      read -r picked _ < <(selected "$id")
      [ "${picked:-}" = "$bottom" ] || fail "the click did not select the second row (${picked:-none} after $top-$bottom)"
      import -window root "$out/select-picked.png"
    else
      fail "no selected row in the list"
    fi
    xdotool key alt+o
  else
    fail "no window titled 'Select Certificate - ...' appeared"
  fi
  wait "$program" || fail "select_cert ended with $?"
  expect "selectcert: 0" "$work/select.out"
  cmp -s "$work/chosen.der" "$work/rsa.der" || fail "the file is not the RSA certificate"

  # Escape: -1 and no file.
  timeout 60 "$build/tools/select_cert" -path "$work/none.der" >"$work/escape.out" 2>&1 &
  program=$!
  if window '^Select Certificate - ' >/dev/null; then
    xdotool key Escape
  else
    fail "no window for the cancelled selection"
  fi
  wait "$program" || fail "select_cert ended with $? after Escape"
  expect "selectcert: -1" "$work/escape.out"
  [ ! -e "$work/none.der" ] || fail "a file was written after Escape"

  # Non-repudiation: only the EC certificate has it, and no window shows
  # (a window would hold the program until its timeout).
  timeout 20 "$build/tools/select_cert" -path "$work/one.der" -usage 64 >"$work/one.out" 2>&1 ||
    fail "select_cert ended with $? for the one candidate"
  expect "selectcert: 0" "$work/one.out"
  cmp -s "$work/one.der" "$work/ec.der" || fail "the one candidate's file is not the EC certificate"
else
  fail "the soft token could not be made ($(tr '\n' ' ' <"$work/token.out" 2>/dev/null))"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "passed"
