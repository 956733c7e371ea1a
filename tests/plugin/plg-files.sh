#!/usr/bin/env bash
# The engine's files and upgrade end to end through the launcher's stdio
# host (build/bin/uvn -plugin stdio), the headless file chooser answering
# with UVN_UI_CHOOSER:
# - "SaveFile" chooses a name without extension (".cer" appended), then
#   "Export" of the current certificate writes it there; base64 -d |
#   openssl x509 -inform DER gives the certificate back.
# - "UpgradeCheck" takes a description signed with openssl (its key stored
#   as UpdateKey0); "UpgradeStart" with data one byte short gives 6 and
#   writes nothing; the package itself (a stub program with its detached
#   signature of openssl cms -sign beside it, as a download leaves it) is
#   written owner-only, started with "/v <version>", raises the installed
#   version and, with the mode's flag 0x10, is deleted afterwards.
# Usage: plg-files.sh BUILD_DIR SOURCE_DIR soft LAUNCHER
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
. "${BASH_SOURCE%/*}/stdio-steps.sh"
. "${BASH_SOURCE%/*}/../client/update/update-description.sh"
launcher=$4
driver="$source/tests/plugin/stdio-driver.py"
peer() { env -u LD_PRELOAD -u ASAN_OPTIONS "$@"; }
test_configuration
export HOME="$out/home" UVN_UI=headless UVN_UI_CHOOSER="$out/chosen"
unset XDG_STATE_HOME XDG_DATA_HOME
mkdir -p "$HOME"
invoked() { # method expected
  invoke "$1"
  [ "$reply" = "$2" ] || fail "$1 gave $reply, not $2: $(grep 'Plg\|Update\|Signature' "$out/trace.txt" | tail -8)"
}

# The update key, the package signers and the installed version.
company=$("$build/tools/update_verify" --company)
peer sh "$source/tests/client/update/make-package-fixtures.sh" "$out/pki" "$company"
peer openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$out/update.key" 2>/dev/null
peer openssl pkey -in "$out/update.key" -pubout -outform DER -out "$out/update.der"
printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n[Plugin]\nAllowed=uvn,1\n[Install]\nVersion=06090212\nBuild=A1\n[Install Update]\nContentSyntax=%s\nSignatureCa=%s\n' \
  "$module" "$out/trace.txt" "$update_syntax" "$out/pki/ca.pem" > "$out/global.cfg"
"$build/tools/update_verify" --add-key UpdateKey0 "$out/update.der" || fail "the key was not stored"

peer openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/c.key" \
  -subj "/CN=Exported Certificate" -days 2 -outform DER -out "$out/c.der" 2>/dev/null
fingerprint=$(peer openssl x509 -inform DER -in "$out/c.der" -noout -fingerprint -sha256)

# The stub installer: records its arguments and stamps the new version.
cat > "$out/setup.sh" <<STUB
#!/bin/sh
printf '%s\n' "\$*" > "$out/started.txt"
sed -i 's/^Version=06090212/Version=06090213/' "$out/global.cfg"
STUB
size=$(stat -c %s "$out/setup.sh")
checksum=$(peer openssl dgst -sha256 -binary "$out/setup.sh" | base64 -w0)
write_description "$out/update.xml" "$out/update.key" 06090213 setup.sh "$size" "$checksum" 1/0/0/16
# The detached signature lies in the update folder, as the download of the
# package leaves it.
folder="$HOME/.local/state/uvn"
mkdir -p "$folder"
chmod 700 "$HOME/.local/state" "$folder" 2>/dev/null || true
peer openssl cms -sign -binary -outform DER -in "$out/setup.sh" -signer "$out/pki/good.pem" \
  -inkey "$out/pki/signer.key" -out "$folder/setup.sh.p7s"

start_host
set_prop BrowseInfo "Export;Certificates (*.cer);cer;"
set_prop Certificate "$(base64 -w0 "$out/c.der")"
invoked SaveFile 0
get_prop Path
same "the chosen path" "$out/chosen.cer" "$reply"
invoked Export 0
same "the exported certificate" "$fingerprint" \
  "$(base64 -d "$out/chosen.cer" | peer openssl x509 -inform DER -noout -fingerprint -sha256)"

set_prop Data "$(base64 -w0 "$out/update.xml")"
invoked UpgradeCheck 0
get_prop UpgradeInfoVersion
same "the described version" 06090213 "$reply"
get_prop UpgradeInfoFileName
same "the described file" setup.sh "$reply"

head -c $((size - 1)) "$out/setup.sh" > "$out/short.sh"
set_prop Data "$(base64 -w0 "$out/short.sh")"
invoked UpgradeStart 6
[ ! -e "$folder/setup.sh" ] || fail "a package of the wrong length was written"
[ ! -e "$out/started.txt" ] || fail "a package of the wrong length was started"

set_prop Data "$(base64 -w0 "$out/setup.sh")"
invoked UpgradeStart 0
stop_host
same "the installer's arguments" "/v 06090213" "$(cat "$out/started.txt" 2>/dev/null)"
expect "Plg - Upgraded to version 06090213" "$out/trace.txt"
expect "Update - Reset downloaded at startup" "$out/trace.txt"
[ ! -e "$folder/setup.sh" ] || fail "the started package was not removed"
echo "plg-files: passed"
