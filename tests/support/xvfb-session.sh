# Sourced by the tests that show GTK windows: starts a private Xvfb for the
# rest of the script and points the dialogs at it.
#   . xvfb-session.sh <uvngtk.so> <artefact folder>
# Skips the test (exit 77) when Xvfb, xdotool or ImageMagick's import is
# missing.  Afterwards DISPLAY names the server (stopped when the script
# exits), UVN_UI_MODULE the GTK backend, and fail/failures count failures.
xvfb_module=$1 xvfb_out=$2
for tool in Xvfb xdotool import; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (tools/setup-packages installs xvfb, xdotool and imagemagick)"
    exit 77
  fi
done
mkdir -p "$xvfb_out"
# Xvfb picks a free display number itself and writes it to fd 3, so that
# two servers started at once cannot take the same one.
rm -f "$xvfb_out/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$xvfb_out/display" >"$xvfb_out/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null' EXIT
for _ in $(seq 300); do [ -s "$xvfb_out/display" ] && break; sleep 0.1; done
display=$(head -1 "$xvfb_out/display")
[ -n "$display" ] || { echo "FAIL: Xvfb did not start ($(cat "$xvfb_out/xvfb.log"))"; exit 1; }
export DISPLAY=":$display" UVN_UI_MODULE="$xvfb_module"
unset WAYLAND_DISPLAY UVN_UI
# A busy machine can take seconds before the server takes connections; the
# first window must not be looked for before that.
xvfb_ready=false
for _ in $(seq 300); do
  if xdotool getdisplaygeometry >/dev/null 2>&1; then xvfb_ready=true; break; fi
  sleep 0.1
done
$xvfb_ready || { echo "FAIL: Xvfb on :$display takes no connection ($(cat "$xvfb_out/xvfb.log"))"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
