#!/usr/bin/env bash
# End to end through the plug-in API as a browser host uses it: plg_host, a
# C program, loads build/bin/uvn.so with dlopen, binds the nine Plg* names
# and drives two handles over our module with a soft token.  The trace file
# that the main library and the module share shows one C_Initialize of the
# module for both handles, and its C_Finalize only after the last
# PlgFinalize.  The host is given the access mode "use" ([Plugin] Allowed).
# Usage: plg-host.sh BUILD_DIR SOURCE_DIR PLG_HOST
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
host=$3 # (client-run.sh names the third argument mode)
test_configuration
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Plugin]\nAllowed=plg_host,2\n' \
  "$module" "$out/trace.txt" > "$out/global.cfg"
printf '[SoftToken]\n1=%s/host.tkn\n' "$out" > "$out/local.cfg"
"$host" "$build/bin/uvn.so" | tee "$out/host.txt"
expect "host: all answers as expected" "$out/host.txt"
trace="$out/trace.txt"
# The module's own lines: one initialisation, one finalisation.
same "module C_Initialize lines" 1 "$(grep -c 'Pkcs11 - C_Initialize \.\.\.' "$trace")"
same "module C_Finalize lines" 1 "$(grep -c 'Pkcs11 - C_Finalize' "$trace")"
# The soft token was one of the module's slots.
expect "host.tkn" "$trace"
# In trace order: the finalisation comes after the marker of the last
# PlgFinalize, the initialisation before the marker of the first.
line_of() { grep -n -m1 -F -- "$1" "$trace" | cut -d: -f1; }
first=$(line_of "Host - finalize first")
last=$(line_of "Host - finalize last")
init=$(line_of "Pkcs11 - C_Initialize ...")
fin=$(line_of "Pkcs11 - C_Finalize")
[ -n "$first" ] && [ -n "$last" ] || fail "the host's marker lines are missing"
[ "$init" -lt "$first" ] || fail "C_Initialize at line $init, not before the first PlgFinalize ($first)"
[ "$fin" -gt "$last" ] || fail "C_Finalize at line $fin, not after the last PlgFinalize's marker ($last)"
same "engines created" 2 "$(grep -c 'Plugin - Created' "$trace")"
same "engines deleted" 2 "$(grep -c 'Plugin - Deleted' "$trace")"
echo "plg-host: all checks passed"
