#!/usr/bin/env bash
# The console token tool and the self-tests of the launcher, each a process
# of its own, typed into through a pseudo-terminal as a person types:
#   soft     build/bin/uvn -command change -slotid 100 on a soft token: a
#            wrong old PIN is asked again, differing new PINs are refused,
#            then "Pin changed", exit 0, and pkcs11-tool logs in with the new
#            PIN; the PINs are in neither the console nor the trace.  An
#            unknown -command word fails on standard error with exit 6, and a
#            script's answers come from its lines.  The challenge unlock,
#            a PIN locked by wrong PINs, system, the trace action without a
#            listener, -testfind and -testlist.
#   card     the simulated CardOS card behind a private pcscd and vpcd:
#            -command view -slotid 1 prints the token block with the grouped
#            serial number, list matches OpenSSL's subject and dates of the
#            certificates pkcs11-tool reads, keys shows the ids 45 and 46 of
#            pkcs11-tool -O, init without a profile shows "DELETE" and a
#            masked SO PIN and, answered 0, leaves the card as it was;
#            expired increments the card's update counter.
#   softhsm  build/bin/uvn -testpkcs11 on softhsm2's module: both steps
#            traced successful, and no key pair is left on the token.
#   decrypt  build/bin/uvn -decrypt -f FILE.p7m -p PIN opens what openssl cms
#            -encrypt made for a soft token's key into FILE; the PIN is masked
#            in the trace, a name without an extension is refused, and an
#            output name that is a link replaces the link, not its target.
#   unlock   -command unlock -mode normal on the simulated card: a wrong PUK
#            is asked again, the right one sets the new PIN, which
#            pkcs11-tool logs in with.
# Usage: command-tool.sh BUILD_DIR SOURCE_DIR soft|card|unlock|softhsm|decrypt
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
session="$source/tests/agent/console-session.py"
test_configuration
# Runs the launcher in a pseudo-terminal with the steps; its exit status.
console() { # transcript, steps... -- arguments
  local transcript=$1
  shift
  python3 "$session" "$transcript" "$@" | sed -n 's/^exit //p'
}
block() { # the lines of the transcript from the first holding $2 up to the next blank line
  awk -v from="$2" 'index($0, from) { on = 1 } on && $0 == "" { exit } on { print }' "$1"
}

case "$mode" in
  soft)
    if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
      echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
      exit 77
    fi
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n" \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/pin.tkn\n' "$out" > "$out/local.cfg"
    old=24681357 new=97531864 other=11223344
    tool --slot 100 --login --pin "$old" --list-objects >/dev/null || fail "the token was not made"
    code=$(console "$out/change.txt" \
      "expect:Enter old PIN:" "type:13572468\r" "expect:Login failed: CKR_PIN_INCORRECT" \
      "expect:Enter old PIN:" "type:$old\r" \
      "expect:Enter new PIN:" "type:$new\r" "expect:Confirm new PIN:" "type:$other\r" \
      "expect:New and confirm PIN not equal" \
      "expect:Enter new PIN:" "type:$new\r" "expect:Confirm new PIN:" "type:$new\r" \
      "expect:INFO - Pin changed" -- "$launcher" -command change -slotid 100)
    cat "$out/change.txt"
    same "exit code of -command change" 0 "$code"
    expect "   Enter old PIN: ********" "$out/change.txt"
    tool --slot 100 --login --pin "$new" -O >/dev/null || fail "pkcs11-tool cannot log in with the new PIN"
    # The application object's start and end in the library's trace.
    expect "Helper - Version " "$out/trace.txt"
    expect "Helper - Application unloaded: '$(realpath "$build/bin/uvn.so")' (Admin)" "$out/trace.txt"
    for pin in "$old" "$new" "$other" 13572468; do
      if grep -qF -- "$pin" "$out/change.txt" "$out/trace.txt"; then fail "$pin was shown or traced"; fi
    done
    # An unknown word: the nine words on standard error, no question, 6.
    code=0
    "$launcher" -command fly </dev/null >"$out/unknown.txt" 2>"$out/unknown-error.txt" || code=$?
    same "exit code of an unknown -command word" 6 "$code"
    expect "ERROR - Unknown command 'fly'" "$out/unknown-error.txt"
    expect "view, change, unlock, list, keys, init, expired, system, trace" "$out/unknown-error.txt"
    if grep -q "Select:" "$out/unknown.txt"; then fail "an unknown word showed the menu"; fi
    # A script: the menu's answers come line by line; 9 is refused, 2 views
    # the only token, 0 quits.
    code=0
    printf '9\n2\n0\n' | "$launcher" -command >"$out/menu.txt" 2>&1 || code=$?
    cat "$out/menu.txt"
    same "exit code of the menu" 0 "$code"
    same "questions asked" 3 "$(grep -o 'Select:' "$out/menu.txt" | wc -l)"
    expect "    Slot ID:      100" "$out/menu.txt"
    # A login failure's result passes on as the exit status: a wrong PIN
    # typed into keys, then the end of the input.
    code=0
    printf '%s\n' 99999999 | "$launcher" -command keys -slotid 100 >"$out/keys.txt" 2>&1 || code=$?
    expect "ERROR - Login failed: CKR_PIN_INCORRECT" "$out/keys.txt"
    same "exit code after a cancel" $((0x50)) "$code"
    # The machine's identity; the trace action without a listener.
    "$launcher" -command system </dev/null >"$out/system.txt"
    expect "    System   - $(uname -s) $(uname -r)" "$out/system.txt"
    code=0
    "$launcher" -command trace </dev/null >/dev/null 2>"$out/trace-error.txt" || code=$?
    same "exit code of the trace action" 6 "$code"
    expect "ERROR - Trace listen not available" "$out/trace-error.txt"
    # The self-tests through the process-wide client: a certificate of
    # the soft token, the slot list in list.txt, and the plug-in engine.
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/key.pem" -subj "/CN=Find test" -days 1 \
      -outform DER -out "$out/cert.der" 2>/dev/null
    tool --slot 100 --login --pin "$new" --write-object "$out/cert.der" --type cert --id 4142 >/dev/null
    "$launcher" -testfind 100 </dev/null
    expect "Test - Found certificate ($(stat -c %s "$out/cert.der") bytes) with id (2 bytes)" "$out/trace.txt"
    (cd "$out" && "$launcher" -testlist </dev/null)
    tool -L > "$out/slots.txt"
    expect "Found: $(sed -n 's/^Slot 100 *(0x64): //p' "$out/slots.txt")" "$out/list.txt"
    expect "   $(sed -n 's/^  token label *: //p' "$out/slots.txt" | head -1)" "$out/list.txt"
    # The engine serves a host without a page fully when the program is
    # the installation's own.
    printf '[Install]\nDirectory=%s\n' "$build/bin" >> "$out/global.cfg"
    "$launcher" -testfind 0 </dev/null
    expect "Plg - GetProperty 'Version'" "$out/trace.txt"
    expect "Plg - SetProperty 'ActiveSlot'='100'" "$out/trace.txt"
    # The challenge unlock: the token's challenge in groups of four hex
    # digits; a wrong response fails and a new challenge is shown; Ctrl-C
    # ends the tool.
    code=$(console "$out/challenge.txt" "expect:Enter response:" "type:0011 2233 4455 6677\r" \
      "expect:Enter new PIN:" "type:$other\r" "expect:Confirm new PIN:" "type:$other\r" \
      "expect:ERROR - Unlock pin failed" "expect:Enter response:" "type:\x03" \
      -- "$launcher" -command unlock -slotid 100 -mode challenge)
    cat "$out/challenge.txt"
    same "exit code of a cancelled unlock" $((0x50)) "$code"
    same "challenges shown" 2 "$(grep -cE '^    Challenge:       [0-9A-F]{4}( [0-9A-F]{4}){3}$' "$out/challenge.txt")"
    tool --slot 100 --login --pin "$new" -O >/dev/null || fail "a failed unlock changed the PIN"
    # Wrong PINs until the token locks (after three): the lock ends the
    # action, with its result as the exit status, and no further PIN is asked.
    printf '[SoftToken]\nPinFailure=3\n' >> "$out/global.cfg"
    code=0
    printf '1111%04d\n' $(seq 1 20) | "$launcher" -command keys -slotid 100 >"$out/locked.txt" 2>&1 || code=$?
    cat "$out/locked.txt"
    expect "ERROR - Login failed: CKR_PIN_LOCKED" "$out/locked.txt"
    same "exit code after the lock" $((0xA4)) "$code"
    same "PINs asked" 3 "$(grep -o 'Enter PIN:' "$out/locked.txt" | wc -l)"
    same "logins failed" 3 "$(grep -c 'ERROR - Login failed' "$out/locked.txt")"
    ;;
  card)
    start_card cardos-pkcs15/image.txt
    printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    : > "$out/local.cfg"
    code=$(console "$out/view.txt" "expect:Token Information" -- "$launcher" -command view -slotid 1)
    cat "$out/view.txt"
    same "exit code of -command view" 0 "$code"
    if grep -q "Select:" "$out/view.txt"; then fail "view with -slotid asked a question"; fi
    tool -L > "$out/slots.txt"
    label=$(sed -n 's/^  token label *: //p' "$out/slots.txt" | head -1)
    model=$(sed -n 's/^  token model *: //p' "$out/slots.txt" | head -1)
    maker=$(sed -n 's/^  token manufacturer *: //p' "$out/slots.txt" | head -1)
    tool --slot 1 --read-object --type data --label "Card Serial Number" --output-file "$out/serial.bin"
    serial=$(cat "$out/serial.bin")
    grouped=$(echo "$serial" | sed 's/.\{4\}/& /g; s/ $//')
    expect "    Model:        $(printf '%-16s' "$model") " "$out/view.txt"
    expect "    Manufacturer: $(printf '%-32s' "$maker")" "$out/view.txt"
    expect "    Slot ID:      1" "$out/view.txt"
    expect "    Label:        $(printf '%-32s' "$label")" "$out/view.txt"
    expect "    Number:       $grouped" "$out/view.txt"

    # Certificates: the subject and dates OpenSSL reads from the ones
    # pkcs11-tool reads.
    code=$(console "$out/list.txt" "expect:Certificates" -- "$launcher" -command list -slotid 1)
    cat "$out/list.txt"
    same "exit code of -command list" 0 "$code"
    for id in 45 46; do
      tool --slot 1 --read-object --type cert --id "$id" --output-file "$out/cert-$id.der"
      subject=$(openssl x509 -inform DER -in "$out/cert-$id.der" -noout -subject -nameopt multiline |
        sed -n 's/^ *commonName *= //p')
      # The tool shows the days.
      from=$(date -u -d "$(openssl x509 -inform DER -in "$out/cert-$id.der" -noout -startdate | sed 's/^notBefore=//')" +%F)
      to=$(date -u -d "$(openssl x509 -inform DER -in "$out/cert-$id.der" -noout -enddate | sed 's/^notAfter=//')" +%F)
      fingerprint=$(openssl x509 -inform DER -in "$out/cert-$id.der" -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g')
      entry=$(awk -v t="        Thumbprint: $fingerprint" '/\[[0-9]\] Label:/ { n = "" } { n = n $0 "\n" } $0 == t { printf "%s", n }' "$out/list.txt")
      [ -n "$entry" ] || fail "no certificate with thumbprint $fingerprint"
      echo "$entry" | grep -qF "        Key ID:     $id" || fail "certificate $id: $entry"
      echo "$entry" | grep -qF "        Name:       $subject" || fail "certificate $id name (OpenSSL: $subject): $entry"
      validity=$(echo "$entry" | sed -n 's/^        Validity:   //p')
      same "certificate $id validity" "$from > $to" "$validity"
    done

    # Private keys after the login: the ids pkcs11-tool shows.
    code=$(console "$out/keys.txt" "expect:Enter PIN:" "type:123456\r" "expect:Private Keys" \
      -- "$launcher" -command keys -slotid 1)
    cat "$out/keys.txt"
    same "exit code of -command keys" 0 "$code"
    tool --slot 1 --login --pin 123456 -O --type privkey > "$out/objects.txt"
    for id in $(sed -n 's/^ *ID: *//p' "$out/objects.txt"); do
      expect "        Key ID:     $(echo "$id" | tr a-f A-F)" "$out/keys.txt"
    done
    same "private keys listed" "$(grep -c '^ *ID:' "$out/objects.txt")" "$(grep -c 'Key ID:' "$out/keys.txt")"
    # (The card's serial number 340012345678 holds the same digits.)
    if grep -hF 123456 "$out/keys.txt" "$out/trace.txt" | grep -qvF "$serial"; then
      fail "the PIN was shown or traced"
    fi

    # expired: the update counter of the card's UpdateCount object goes up
    # by one and its last four bytes are cleared.
    read_count() {
      tool --slot 1 --read-object --type data --label UpdateCount --output-file "$out/count.bin"
      od -An -v -tx1 "$out/count.bin" | tr -d ' \n'
    }
    before=$(read_count)
    code=$(console "$out/expired.txt" "expect:Enter PIN:" "type:123456\r" "expect:successfully reset" \
      -- "$launcher" -command expired -slotid 1)
    cat "$out/expired.txt"
    same "exit code of -command expired" 0 "$code"
    after=$(read_count)
    same "update counter" "$(printf '%08x' $((16#${before:4:8} + 1)))" "${after:4:8}"
    same "bytes 0 and 1, 6 and 7" "${before:0:4} ${before:12:4}" "${after:0:4} ${after:12:4}"
    same "bytes 8 to 11" 00000000 "${after:16:8}"

    # init without a profile section: "DELETE", the SO PIN masked; 0 stops.
    tool --slot 1 -O > "$out/before.txt"
    code=$(console "$out/init.txt" "expect:Continue?" "expect:Select:" "type:0\r" \
      -- "$launcher" -command init -slotid 1)
    cat "$out/init.txt"
    same "exit code of -command init answered 0" 0 "$code"
    expect "    Profile - DELETE" "$out/init.txt"
    expect "    SO PIN  - ********" "$out/init.txt"
    expect "Command - Initialize so pin:  '********'" "$out/trace.txt"
    if grep -q "0x3132" "$out/init.txt" "$out/trace.txt"; then fail "the SO PIN was shown or traced"; fi
    tool --slot 1 -O > "$out/after.txt"
    cmp "$out/before.txt" "$out/after.txt" || fail "the card changed"
    ;;
  unlock)
    # The user PIN 81 is reset with the PIN 82 that the card's PKCS#15
    # directory marks as its unblocking PIN.
    start_card --unblock 81:82 cardos-pkcs15/image.txt
    printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n[Trace]\nFile=%s\n' \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    : > "$out/local.cfg"
    code=$(console "$out/unlock.txt" \
      "expect:Enter PUK:" "type:11111111\r" "expect:Enter new PIN:" "type:246810\r" \
      "expect:Confirm new PIN:" "type:246810\r" "expect:ERROR - Unlock pin failed" \
      "expect:Enter PUK:" "type:12345678\r" "expect:Enter new PIN:" "type:246810\r" \
      "expect:Confirm new PIN:" "type:246810\r" "expect:INFO - Pin unlocked" \
      -- "$launcher" -command unlock -slotid 1 -mode normal)
    cat "$out/unlock.txt"
    same "exit code of -command unlock" 0 "$code"
    if grep -q "Available modes" "$out/unlock.txt"; then fail "-mode normal asked for the mode"; fi
    tool --slot 1 --login --pin 246810 -O > /dev/null || fail "pkcs11-tool: the new PIN does not log in"
    for secret in 11111111 12345678 246810; do
      # (The card's serial number 340012345678 holds the PUK's digits.)
      if grep -hF "$secret" "$out/unlock.txt" "$out/trace.txt" | grep -qvF 340012345678; then
        fail "$secret was shown or traced"
      fi
    done
    ;;
  softhsm)
    softhsm_token "Test pkcs11"
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n" \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    : > "$out/local.cfg"
    slot=$(pkcs11-tool --module "$library" -L 2>/dev/null | sed -n 's/^Slot [0-9]* (\(0x[0-9a-f]*\)).*/\1/p' | head -1)
    [ -n "$slot" ] || fail "softhsm2 shows no slot"
    code=0
    "$launcher" -testpkcs11 -library "$library" -slotid "$slot" -pin 4321 </dev/null || code=$?
    same "exit code of -testpkcs11" 0 "$code"
    cat "$out/trace.txt"
    expect "Admin - Test find certificate failed" "$out/trace.txt"
    expect "Admin - Test generate key pair successful" "$out/trace.txt"
    expect "Admin - Test pkcs11 ... done" "$out/trace.txt"
    expect "Admin - Command: '-testpkcs11 -library $library -slotid $slot -pin ****'" "$out/trace.txt"
    pkcs11-tool --module "$library" --slot "$slot" --login --pin 4321 -O > "$out/objects.txt" 2>/dev/null || true
    if grep -q "Key Object" "$out/objects.txt"; then cat "$out/objects.txt"; fail "a key is left on the token"; fi
    # With a certificate on the token the search succeeds too.
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/key.pem" -subj "/CN=Test pkcs11" -days 1 \
      -outform DER -out "$out/cert.der" 2>/dev/null
    pkcs11-tool --module "$library" --slot "$slot" --login --pin 4321 --write-object "$out/cert.der" \
      --type cert --id 01 --label cert >/dev/null 2>&1
    # Without -pin the test PIN is [Test] Pin.
    printf '[Test]\nPin=4321\n' >> "$out/global.cfg"
    : > "$out/trace.txt"
    "$launcher" -testpkcs11 -library "$library" -slotid "$slot" </dev/null
    expect "Admin - Found certificate" "$out/trace.txt"
    expect "Admin - Test find certificate successful" "$out/trace.txt"
    expect "Admin - Test generate key pair successful" "$out/trace.txt"
    ;;
  decrypt)
    if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
      echo "the module is instrumented: pkcs11-tool cannot make the token under the sanitizer runtime"
      exit 77
    fi
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n[Trace]\nFile=%s\n" \
      "$module" "$out/trace.txt" > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/envelope.tkn\n' "$out" > "$out/local.cfg"
    bash "$source/tests/client/make-envelope-token.sh" "$out" "$module" 135790 --slot 100
    head -c 3000 /dev/urandom > "$out/data.bin"
    mkdir -p "$out/dir.v2"
    for target in "$out/letter.bin.p7m" "$out/dir.v2/file" "$out/link.p7m"; do
      openssl cms -encrypt -binary -aes256 -in "$out/data.bin" -recip "$out/rsa.pem" -outform DER -out "$target"
    done
    "$launcher" -decrypt -f "$out/letter.bin.p7m" -p 135790 </dev/null
    cmp "$out/data.bin" "$out/letter.bin" || fail "the decrypted file differs"
    expect "Admin - Command: '-decrypt -f $out/letter.bin.p7m -p ******'" "$out/trace.txt"
    if grep -qF 135790 "$out/trace.txt"; then fail "the PIN was traced"; fi
    # No extension in the file name: nothing is written, not even "dir".
    "$launcher" -decrypt -f "$out/dir.v2/file" -p 135790 </dev/null
    expect "Admin - Decrypt refused" "$out/trace.txt"
    [ ! -e "$out/dir" ] || fail "the output went to the folder's name"
    # The output name is a link: the link is replaced, its target stays.
    echo "kept" > "$out/victim.txt"
    ln -s "$out/victim.txt" "$out/link"
    "$launcher" -decrypt -f "$out/link.p7m" -p 135790 </dev/null
    same "link target" "kept" "$(cat "$out/victim.txt")"
    [ ! -L "$out/link" ] || fail "the output is still a link"
    cmp "$out/data.bin" "$out/link" || fail "the output in place of the link differs"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "command-tool $mode: passed"
