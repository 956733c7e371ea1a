#!/usr/bin/env bash
# The signing service's framing against a raw-socket client of our own
# (scs-framing.py): pipelining, Connection: close and HTTP/1.0, differing
# lengths, Transfer-Encoding, a POST without a length, truncated and cut-off
# bodies never processed, and sixteen dribbling heads that cannot keep a
# seventeenth client from being served within the request deadline.  No
# token is needed (nothing may be signed), so it also runs in the
# instrumented tree.
# Usage: scs-framing.sh BUILD_DIR SOURCE_DIR soft LAUNCHER
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
. "${BASH_SOURCE%/*}/scs-run.sh"
trap '[ -n "$scs_pid" ] && kill "$scs_pid" 2>/dev/null; cleanup' EXIT
unset DISPLAY WAYLAND_DISPLAY UVN_UI
hold_ports 1
test_configuration
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s/trace.txt\n[SCS]\nPorts=%s\n" \
  "$module" "$out" "${held_ports[0]}" > "$out/global.cfg"
: > "$out/local.cfg"
scs_start
# The request deadline of plugin/ScsService.h.
deadline=$(sed -n 's/^constexpr unsigned kScsRequestSeconds = \([0-9]*\);/\1/p' "$source/plugin/ScsService.h")
[ -n "$deadline" ] || fail "no request deadline in plugin/ScsService.h"
python3 "$source/tests/plugin/scs-framing.py" "${scs_url#http://}" "$out/trace.txt" "$deadline" \
  || fail "the framing table failed (trace: $(grep -c . "$out/trace.txt") lines)"
scs_stop
echo "scs-framing: all checks passed"
