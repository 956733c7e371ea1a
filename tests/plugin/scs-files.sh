#!/usr/bin/env bash
# The modes of every file a signing run writes, as one table.  The run: the
# user's home is open to others (0755) and holds the trace file ([Trace]
# File=$HOME/trace.txt); the system creates the local configuration
# ($XDG_CONFIG_HOME/uvn/uvn.cfg) when pin_logon stores a simulated PIN; the
# signing service signs a "/sign" with it and stops.  Every file below the
# home, the cache folder and the token's folder must match a row of the
# table (its mode), and no dump lies in the home folder.  A second run
# stores the PIN in a local configuration that others may read: the file
# is narrowed to 0600 and the trace says so.
# Usage: scs-files.sh BUILD_DIR SOURCE_DIR soft LAUNCHER
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
. "${BASH_SOURCE%/*}/scs-run.sh"
command -v curl >/dev/null || { echo "curl is missing"; exit 77; }
if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
  echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
  exit 77
fi
trap '[ -n "$scs_pid" ] && kill "$scs_pid" 2>/dev/null; cleanup' EXIT
unset DISPLAY WAYLAND_DISPLAY UVN_UI
umask 022
home="$out/home"
tokens="$out/tokens"
mkdir -m 755 "$home" "$tokens"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export UVN_CONFIG_GLOBAL="$out/global.cfg"
unset uvnconfiglocal
mkdir -p "$XDG_CONFIG_HOME/uvn"
local_cfg="$XDG_CONFIG_HOME/uvn/uvn.cfg"
hold_ports 1
port=${held_ports[0]}
printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Install]\nDirectory=%s/bin/\n[Plugin]\nAllowed=uvn,2\n[AllowedServers]\nhttps://localhost=2\n[SCS]\nPorts=%s\n[SoftToken]\n1=%s/sign.tkn\n[Trace]\nFile=%s/trace.txt\n" \
  "$module" "$build" "$port" "$tokens" "$home" > "$out/global.cfg"
bash "$source/tests/client/make-cert-token.sh" "$tokens" "$module" "$pin" --slot 100
[ ! -e "$local_cfg" ] || rm -f "$local_cfg"

# The run.
scs_simulate_pin() { # certificate.der, local configuration
  : > "$out/empty.bin"
  echo "$pin" | "$build/tools/pin_logon" --cert "$1" --in "$out/empty.bin" --out "$out/empty.sig" --simulate \
    > "$out/pin_logon.txt" 2>&1
  grep -q '^\[SimulatePin\]' "$2" || fail "no simulated PIN stored: $(cat "$out/pin_logon.txt")"
}
scs_simulate_pin "$tokens/rsa.der" "$local_cfg"
scs_host_entry() {
  sed -n 's/^Host=//p' "$local_cfg" | tr -d '\r' | head -1
}
scs_start
head -c 512 /dev/urandom > "$out/data.bin"
select='"selector": {"subjects": ["CN=List RSA User"], "keyusages": ["digitalSignature"]}'
curl -s -m 30 -o "$out/sign.json" -H 'Origin: https://localhost' -H 'Content-Type: application/json' \
  --data-binary "{$select, \"content\": \"$(base64 -w0 "$out/data.bin")\", \"contentType\": \"data\", \"signatureType\": \"signature\"}" \
  "$scs_url/sign" || fail "curl failed"
grep -q '"reasonCode": *200' "$out/sign.json" || fail "not signed: $(cat "$out/sign.json")"
scs_stop

# The table: a pattern of the path below $out, the file type and its mode
# (the two configuration folders are the test's own).  A file no row
# matches fails.
table=(
  "home/.config d 755"
  "home/.config/uvn d 755"
  "home/.config/uvn/uvn.cfg f 600"
  "home/trace.txt f 600"
  "home/.cache d 700"
  "home/.cache/uvn d 700"
  "home/.cache/uvn/~uvn* f 600"
  "tokens/sign.tkn f 600"
  "tokens/sign.tkn.lock f 600"
)
seen_dumps=0
while IFS= read -r -d '' path; do
  relative=${path#"$out/"}
  type=$([ -d "$path" ] && echo d || echo f)
  mode=$(stat -c %a "$path")
  matched=""
  for row in "${table[@]}"; do
    read -r pattern want_type want_mode <<<"$row"
    # shellcheck disable=SC2053
    if [[ $relative == $pattern ]]; then
      matched=1
      [ "$type" = "$want_type" ] && [ "$mode" = "$want_mode" ] \
        || fail "$relative: $type $mode where the table says $want_type $want_mode"
      break
    fi
  done
  [ -n "$matched" ] || fail "$relative ($type $mode) was written and is in no row of the table"
  [[ $relative == home/.cache/uvn/~uvn* ]] && seen_dumps=$((seen_dumps + 1))
done < <(find "$home" -mindepth 1 -print0; find "$tokens" -name 'sign.tkn*' -print0)
for dump in ssreq0.txt ssrsp0.txt data.bin; do
  [ -f "$home/.cache/uvn/~uvn$dump" ] || fail "the dump ~uvn$dump is not in the cache folder: $(ls -A "$home/.cache/uvn" "$home")"
done
echo "the signing run wrote its files as the table says ($seen_dumps dumps in the cache folder, none in the home folder)"

# A local configuration that others may read is narrowed when a simulated
# PIN goes into it.
printf '[Note]\nKept=1\n' > "$local_cfg"
chmod 644 "$local_cfg"
: > "$home/trace.txt"
scs_simulate_pin "$tokens/ec.der" "$local_cfg"
same "mode of a local configuration that got a simulated PIN" 600 "$(stat -c %a "$local_cfg")"
grep -q "Config - File '$local_cfg' made readable by its owner alone (protected value)" "$home/trace.txt" \
  || fail "the narrowing is not traced: $(grep -c . "$home/trace.txt") lines, $(grep "Config - " "$home/trace.txt" | head -5)"
grep -q '^Kept=1' "$local_cfg" || fail "the configuration lost its other values"
echo "a local configuration open to others was narrowed to 0600 when it got a simulated PIN"
