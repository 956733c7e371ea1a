# Sourced after xvfb-session.sh by the tests in which a person types a PIN
# into the GTK PIN dialog; uses its fail.
#   pin_dialog_type HOLDER PIN SCREENSHOT
#     waits up to 20 s for the PIN dialog, a window titled after the
#     certificate's holder ("HOLDER - ..."), types the PIN into it, keeps a
#     screenshot of the filled-in dialog and presses Return; a failure (and
#     status 1) when no such window appears.
#   pin_dialog_presentation
#     the [Dialog Presentation] lines (a printf format) that title the PIN
#     dialog with the holder's common name.  The templates are expanded only
#     when Title, SubTitle and Image are all configured; a Title alone is
#     shown as written ("%subject.CN% - ..."), so all three are set.
#   pin_absent_from_trace PIN TRACE
#     a failure when the trace holds the PIN as a word or as the hex of its
#     characters (a card's serial number may hold its digits).
pin_dialog_presentation='[Dialog Presentation]\nTitle=%%subject.CN%%\nSubTitle=%%issuer.CN%%\nImage=%%subject.O%%\n'

pin_dialog_type() {
  local holder=$1 pin=$2 screenshot=$3 window
  if window=$(timeout 20 xdotool search --sync --name "^$holder - " | head -1) && [ -n "$window" ]; then
    # Xvfb has no window manager: the window is focused, not activated.
    xdotool windowfocus --sync "$window"
    sleep 0.3
    xdotool type --delay 50 "$pin"
    sleep 0.2
    import -window root "$screenshot"
    xdotool key Return
  else
    fail "no window titled '$holder - ...' appeared"
    return 1
  fi
}

pin_absent_from_trace() {
  local pin=$1 trace=$2 hex
  hex=$(printf '%s' "$pin" | od -An -tx1 | tr -d ' \n')
  if grep -qiw -e "$pin" -e "$hex" "$trace"; then
    fail "the PIN is in the trace"
  fi
}
