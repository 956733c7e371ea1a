#!/usr/bin/env bash
# The stdio host from another process: stdio-driver.py starts the host
# program and speaks native-messaging frames to it ({"text":"B64:..."} in,
# a JSON string out).  The system's own tools are the oracles of the
# expected replies (id for the user's SID, base64 for the encoded text).
# The host program is given the access mode "all" ([Plugin] Allowed), as
# programs of the installation folder have it.
# Last, the launcher's "-plugin stdio" as a browser starts it: a refused
# frame (empty, or announcing more than the limit) gets no reply and the
# program exits non-zero; an input that ends between frames exits 0.
# Usage: stdio-host.sh BUILD_DIR SOURCE_DIR STDIO_HOST LAUNCHER
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
host=$3 launcher=$4 # (client-run.sh names the third argument mode)
test_configuration
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Plugin]\nAllowed=stdio_host,1\n' \
  "$module" "$out/trace.txt" > "$out/global.cfg"
: > "$out/local.cfg"
driver="$source/tests/plugin/stdio-driver.py"
python3 "$driver" "getproperty ExpandText|{userid};invoke Reset" "invoke NoSuchMethod" -- "$host" > "$out/replies.txt"
sid=$(printf 'S-1-22-1-%s' "$(id -u)" | base64 -w0)
same "first reply" "getproperty ExpandText|{userid} $sid;invoke Reset 0;" "$(sed -n 1p "$out/replies.txt")"
same "second reply" "invoke NoSuchMethod 1;" "$(sed -n 2p "$out/replies.txt")"
same "replies" 2 "$(wc -l < "$out/replies.txt")"
# The host served both frames on one handle and ended with the input.
same "engines created" 1 "$(grep -c 'Plugin - Created' "$out/trace.txt")"
expect "Plugin - Process read file done (end-of-file)" "$out/trace.txt"
expect "Plugin - Process file finished" "$out/trace.txt"
# A plain frame is answered plainly, and the driver sees a host that ends
# without a reply as a failure.
same "plain reply" "invoke Reset 0;" "$(python3 "$driver" --plain "invoke Reset" -- "$host")"
if python3 "$driver" --plain "" -- "$host" 2>/dev/null; then
  fail "an empty frame got a reply"
fi
python3 - "$launcher" <<'PY' || fail "the launcher's stdio host ended wrongly"
import struct, subprocess, sys
frame = lambda text: struct.pack("<I", len(text)) + text
cases = [
    # input, exit code, reply frames
    ("two frames, then the end", frame(b"invoke Reset") + frame(b"invoke Reset"), 0, 2),
    ("an empty frame", frame(b"invoke Reset") + frame(b""), 1, 1),
    ("a frame over the limit", struct.pack("<I", 16 * 1024 * 1024 + 1025), 1, 0),
    ("a frame of 4 GiB", b"\xff\xff\xff\xff", 1, 0),
    ("a frame cut off", frame(b"invoke Reset")[:8], 1, 0),
]
bad = 0
for name, data, code, replies in cases:
    run = subprocess.run([sys.argv[1], "-plugin", "stdio"], input=data, capture_output=True, timeout=60)
    out, count = run.stdout, 0
    while len(out) >= 4 and len(out) - 4 >= struct.unpack("<I", out[:4])[0]:
        out = out[4 + struct.unpack("<I", out[:4])[0]:]
        count += 1
    ok = run.returncode == code and count == replies and not out
    print("%-28s exit %d, %d replies%s" % (name, run.returncode, count, "" if ok else "  FAIL"))
    bad += not ok
sys.exit(1 if bad else 0)
PY
echo "stdio-host: all checks passed"
