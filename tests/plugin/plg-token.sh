#!/usr/bin/env bash
# PINs and ePassports as a page meets them, through the launcher's stdio
# host (build/bin/uvn -plugin stdio) driven by stdio-driver.py.
# Usage: plg-token.sh BUILD_DIR SOURCE_DIR soft|passport|card
#        plg-token.sh BUILD_DIR SOURCE_DIR gtk <uvngtk.so> <artefact folder>
#   soft      a soft token of our module at slot 100: "Login" with
#             "Password", "LoggedIn" true, "ChangePassword" with
#             "NewPassword" and "ConfirmPassword"; pkcs11-tool then logs in
#             with the new PIN and is refused the old one.
#   passport  softhsm2 as the client's module with two tokens "ePassport A"
#             and "ePassport B" (the SO PIN is the access key) whose EF.COM,
#             EF.DG1 and EF.DG2 pkcs11-tool wrote; DG2 wraps a JPEG that
#             ImageMagick made.  "ReadPassport" reads the later slot only,
#             the picture is the JPEG byte for byte (identify reads it), the
#             files are owner-only, and a wrong key gives 19 and writes
#             nothing.
#   gtk       "ChangePassword" with none of the three texts on the soft
#             token: the GTK change-PIN dialog on a private Xvfb, typed into
#             with xdotool (a screenshot kept), gives 0 and the new PIN
#             opens the token; Escape in a second dialog gives 1 and the PIN
#             stays.
#   card      the simulated CardOS card behind a private pcscd and vpcd: a
#             wrong "Password", then "PasswordStatus" warns of two tries
#             left; "UnlockPassword" with the PUK sets a new PIN.
set -euo pipefail
. "${BASH_SOURCE%/*}/../client/client-run.sh"
launcher="$build/bin/uvn"
driver="$source/tests/plugin/stdio-driver.py"
test_configuration
b64() { printf '%s' "$1" | base64 -w0; }
host() { python3 "$driver" "$@" -- "$launcher" -plugin stdio; }
# The value of a "getproperty NAME B64;" reply line.
value_of() { sed -n "s/^getproperty $1 \(.*\);\$/\1/p" | base64 -d; }
common="[Trace]\nFile=$out/trace.txt\n[Plugin]\nAllowed=$(basename "$launcher"),1\n"

case "$mode" in
  soft)
    if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
      echo "the module is instrumented: the soft token is checked by pkcs11-tool in the plain tree"
      exit 77
    fi
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n$common" "$module" \
      > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/pins.tkn\n' "$out" > "$out/local.cfg"
    old=135790 new=Pa55word
    host "setproperty ActiveSlot $(b64 100)" "setproperty Password $(b64 $old)" "invoke Login" \
      "getproperty LoggedIn" "setproperty NewPassword $(b64 $new)" "setproperty ConfirmPassword $(b64 $new)" \
      "invoke ChangePassword" > "$out/replies.txt"
    grep -qx "invoke Login 0;" "$out/replies.txt" || fail "login: $(cat "$out/replies.txt")"
    same "logged in" true "$(value_of LoggedIn < "$out/replies.txt")"
    grep -qx "invoke ChangePassword 0;" "$out/replies.txt" || fail "change: $(cat "$out/replies.txt")"
    tool --slot 100 --login --pin "$new" -O > /dev/null || fail "pkcs11-tool: the new PIN does not log in"
    if tool --slot 100 --login --pin "$old" -O > /dev/null; then fail "pkcs11-tool: the old PIN still logs in"; fi
    grep -qF -- "$new" "$out/trace.txt" && fail "the new PIN is in the trace"
    ;;
  passport)
    command -v convert > /dev/null && command -v identify > /dev/null || { echo "ImageMagick missing"; exit 77; }
    softhsm_token unused
    softhsm2-util --init-token --free --label "ePassport A" --pin 1111 --so-pin K3yA >/dev/null
    softhsm2-util --init-token --free --label "ePassport B" --pin 2222 --so-pin K3yB >/dev/null
    printf "[Pkcs11]\nLibrary=%s\n$common" "$library" > "$out/global.cfg"
    : > "$out/local.cfg"
    # The slot list's order decides which token is the later one.
    later=$(pkcs11-tool --module "$library" -L 2>/dev/null | sed -n "s/^ *token label *: *ePassport \(.\).*/\1/p" | tail -1)
    [ -n "$later" ] || fail "softhsm2 lists no ePassport token"
    for token in A B; do
      pin=1111
      [ "$token" = B ] && pin=2222
      convert -size 24x16 "xc:$([ "$token" = A ] && echo red || echo blue)" "$out/face-$token.jpg"
      printf 'COM of %s' "$token" > "$out/com-$token.bin"
      printf 'P<UTO%s<<HOLDER' "$token" > "$out/dg1-$token.bin"
      python3 - "$out/face-$token.jpg" "$out/dg2-$token.bin" <<'EOF'
import sys
def element(tag, body):
    n = len(body)
    head = bytes([n]) if n < 0x80 else (bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF]))
    return tag + head + body
image = open(sys.argv[1], "rb").read()
header = element(b"\xA1", b"\x80\x02\x01\x01")
# A facial record header precedes the JPEG in the data block.
block = element(b"\x5F\x2E", b"FAC\x00010\x00" + image)
info = element(b"\x7F\x60", header + block)
open(sys.argv[2], "wb").write(element(b"\x75", element(b"\x7F\x61", b"\x02\x01\x01" + info)))
EOF
      for file in com:EF.COM dg1:EF.DG1 dg2:EF.DG2; do
        pkcs11-tool --module "$library" --token-label "ePassport $token" --login --pin "$pin" \
          --write-object "$out/${file%%:*}-$token.bin" --type data --label "${file#*:}" >/dev/null 2>&1 ||
          fail "pkcs11-tool could not write ${file#*:} to ePassport $token"
      done
    done
    other=A
    [ "$later" = A ] && other=B
    key=K3y$later
    mkdir -p "$out/files"
    # A link planted at a target is replaced, not written through.
    echo untouched > "$out/victim.txt"
    ln -s "$out/victim.txt" "$out/files/dg1.bin"
    host "setproperty Password $(b64 "$key")" "setproperty FileCOM $(b64 "$out/files/com.bin")" \
      "setproperty FileDG1 $(b64 "$out/files/dg1.bin")" "setproperty FilePicture $(b64 "$out/files/face.jpg")" \
      "invoke ReadPassport" > "$out/replies.txt"
    grep -qx "invoke ReadPassport 0;" "$out/replies.txt" || fail "read: $(cat "$out/replies.txt")"
    cmp "$out/files/face.jpg" "$out/face-$later.jpg" || fail "the picture is not the later token's JPEG"
    identify "$out/files/face.jpg" | grep -q "JPEG 24x16" || fail "identify: $(identify "$out/files/face.jpg")"
    cmp "$out/files/com.bin" "$out/com-$later.bin" || fail "EF.COM is not the later token's"
    cmp "$out/files/dg1.bin" "$out/dg1-$later.bin" || fail "EF.DG1 is not the later token's"
    [ -L "$out/files/dg1.bin" ] && fail "the planted link was kept"
    same "victim" untouched "$(cat "$out/victim.txt")"
    for file in com.bin dg1.bin face.jpg; do
      same "mode of $file" 600 "$(stat -c %a "$out/files/$file")"
    done
    expect "Plg - Wrote '$out/files/face.jpg' (" "$out/trace.txt"
    grep -qF -- "$key" "$out/trace.txt" && fail "the access key is in the trace"
    # The earlier token's key opens no token read first: the later one is
    # refused, and the earlier is read.
    rm -rf "$out/files"/*
    host "setproperty Password $(b64 "K3y$other")" "setproperty FileCOM $(b64 "$out/files/com.bin")" \
      "invoke ReadPassport" > "$out/replies.txt"
    grep -qx "invoke ReadPassport 0;" "$out/replies.txt" || fail "read of $other: $(cat "$out/replies.txt")"
    cmp "$out/files/com.bin" "$out/com-$other.bin" || fail "EF.COM is not the earlier token's"
    rm -rf "$out/files"/*
    host "setproperty Password $(b64 wrong)" "setproperty FileCOM $(b64 "$out/files/com.bin")" \
      "setproperty FilePicture $(b64 "$out/files/face.jpg")" "invoke ReadPassport" > "$out/replies.txt"
    grep -qx "invoke ReadPassport 19;" "$out/replies.txt" || fail "wrong key: $(cat "$out/replies.txt")"
    [ -z "$(ls -A "$out/files")" ] || fail "a wrong key wrote $(ls -A "$out/files")"
    ;;
  gtk)
    if readelf -d "$module" 2>/dev/null | grep -q 'libasan'; then
      echo "the module is instrumented: the soft token is checked by pkcs11-tool in the plain tree"
      exit 77
    fi
    artefacts=$5
    . "${BASH_SOURCE%/*}/../support/xvfb-session.sh" "$4" "$artefacts"
    trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cleanup' EXIT
    printf "[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n$common" "$module" \
      > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/pins.tkn\n' "$out" > "$out/local.cfg"
    old=135790 new=24680246
    # The soft token takes the PIN of its first login.
    host "setproperty ActiveSlot $(b64 100)" "setproperty Password $(b64 $old)" "invoke Login" > "$out/replies.txt"
    grep -qx "invoke Login 0;" "$out/replies.txt" || fail "login: $(cat "$out/replies.txt")"
    # A visible window other than the one given, within 20 s.
    window_other_than() {
      local found
      for _ in $(seq 200); do
        found=$(xdotool search --onlyvisible --name '.' 2>/dev/null | grep -vx "${1:-none}" | head -1 || true)
        [ -n "$found" ] && { echo "$found"; return 0; }
        sleep 0.1
      done
      return 1
    }
    # Starts a host that invokes "ChangePassword" (program) and waits for
    # its dialog (dialog), focused; false when none appears.
    start_change() {
      timeout 60 python3 "$driver" "setproperty ActiveSlot $(b64 100)" "invoke ChangePassword" -- "$launcher" \
        -plugin stdio > "$out/replies.txt" &
      program=$!
      dialog=$(window_other_than) || { kill "$program"; return 1; }
      xdotool windowfocus --sync "$dialog"
      sleep 0.3
    }
    if start_change; then
      xdotool type --delay 50 "$old"
      xdotool key Tab
      xdotool type --delay 50 "$new"
      xdotool key Tab
      xdotool type --delay 50 "$new"
      sleep 0.2
      import -window root "$artefacts/change-pin.png"
      xdotool key Return
      # The box that tells of the change.
      if box=$(window_other_than "$dialog"); then
        sleep 0.3
        import -window root "$artefacts/change-pin-done.png"
        xdotool windowfocus --sync "$box"
        xdotool key Return
      fi
    else
      fail "no change-PIN dialog appeared"
    fi
    wait "$program" || true
    same "dialog OK" "invoke ChangePassword 0;" "$(sed -n 2p "$out/replies.txt")"
    tool --slot 100 --login --pin "$new" -O > /dev/null || fail "pkcs11-tool: the new PIN does not log in"
    if start_change; then
      xdotool type --delay 50 "$new"
      xdotool key Escape
    else
      fail "no second change-PIN dialog appeared"
    fi
    wait "$program" || true
    same "dialog cancelled" "invoke ChangePassword 1;" "$(sed -n 2p "$out/replies.txt")"
    tool --slot 100 --login --pin "$new" -O > /dev/null || fail "pkcs11-tool: the PIN changed after a cancel"
    ;;
  card)
    # The user PIN 81 is reset with the PIN 82 that the card's PKCS#15
    # directory marks as its unblocking PIN.
    start_card --unblock 81:82 cardos-pkcs15/image.txt
    printf "[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n$common" "$module" > "$out/global.cfg"
    : > "$out/local.cfg"
    host "setproperty ActiveSlot $(b64 1)" "setproperty Password $(b64 000000)" "invoke Login" \
      "getproperty PasswordStatus" "setproperty Password" \
      "setproperty UnlockPassword $(b64 12345678)" "setproperty NewPassword $(b64 654321)" \
      "setproperty ConfirmPassword $(b64 654321)" "invoke UnlockPassword" "getproperty PasswordStatus" \
      "setproperty UnlockPassword" "setproperty NewPassword" "setproperty ConfirmPassword" \
      "setproperty Password $(b64 654321)" "invoke Login" 7>&- > "$out/replies.txt"
    same "wrong PIN" "invoke Login $((0xA0));" "$(sed -n 3p "$out/replies.txt")"
    # The English text of the warning (string 1579).
    same "status" "WARNING: Two attempts left." "$(sed -n 4p "$out/replies.txt" | value_of PasswordStatus)"
    if ! grep -qx "invoke UnlockPassword 0;" "$out/replies.txt"; then
      grep -v "Config - Open" "$out/trace.txt" | grep -i -B30 "unlock password" | tail -60 >&2
      fail "unlock: $(cat "$out/replies.txt")"
    fi
    # The new PIN has all its tries: no warning (a null read).
    same "status after unlock" "" "$(sed -n 10p "$out/replies.txt" | value_of PasswordStatus)"
    same "login with the new PIN" "invoke Login 0;" "$(sed -n 15p "$out/replies.txt")"
    tool --slot 1 --login --pin 654321 -O > /dev/null || fail "pkcs11-tool: the new PIN does not log in"
    ;;
  *) fail "unknown mode $mode" ;;
esac
if [ "${failures:-0}" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "plg-token $mode: all checks passed"
