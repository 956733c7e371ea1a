#!/usr/bin/env bash
# End to end through the token helpers: build/tools/token_info, a process of
# its own, reads a slot through the PKCS#11 client and renames a soft token;
# pkcs11-tool, another process each time, shows what the module holds.
# Usage: token-info.sh BUILD_DIR SOURCE_DIR soft|card
#   soft  a .tkn soft token registered in a configuration of the test: the
#         rename shows in pkcs11-tool -L, the object in pkcs11-tool -O
#   card  the simulated CardOS card behind a private pcscd and vpcd: the
#         helpers' serial number, label and update counter equal the data
#         objects pkcs11-tool reads, and a new card serial number written as
#         the security officer is a 16-digit Luhn number
set -euo pipefail
. "${BASH_SOURCE%/*}/client-run.sh"
info="$build/tools/token_info"
line() { # name, file: the value of a "name: value" line of token_info
  sed -n "s/^$1: //p" "$2"
}
test_configuration

case "$mode" in
  soft)
    printf '[Pkcs11]\nLibrary=%s\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n' "$module" \
      > "$out/global.cfg"
    printf '[SoftToken]\n1=%s/first.tkn\n' "$out" > "$out/local.cfg"
    tool -L > "$out/before.txt"
    expect "token label        : first" "$out/before.txt"
    "$info" --slot 100 --rename "Renamed through the client" --flag 1 > "$out/rename.txt"
    expect "renamed" "$out/rename.txt"
    tool -L > "$out/after.txt"
    expect "token label        : Renamed through the client" "$out/after.txt"
    tool --slot 100 -O > "$out/objects.txt"
    expect "label:          'Soft Token Info'" "$out/objects.txt"
    # The object's value: the flag in bit 7 of byte 2, the name blank-padded
    # to 32 bytes in bytes 3 to 34.
    tool --slot 100 --read-object --type data --label "Soft Token Info" --output-file "$out/value.bin"
    flag=$(od -An -tu1 -j2 -N1 "$out/value.bin" | tr -d ' ')
    same "flag bit" 128 $((flag & 128))
    same "stored name" "$(printf '%-32s' 'Renamed through the client')" "$(dd if="$out/value.bin" bs=1 skip=3 count=32 2>/dev/null)"
    # A new process reads the same back, and the serial number of the token.
    "$info" --slot 100 > "$out/show.txt"
    same "name" "'$(printf '%-32s' 'Renamed through the client')'" "$(line "token name" "$out/show.txt")"
    same "file" "$out/first.tkn" "$(line "token file" "$out/show.txt")"
    same "flag" 1 "$(line "token flag" "$out/show.txt")"
    same "serial" "$(sed -n 's/^  serial num *: //p' "$out/after.txt")" "$(line serial "$out/show.txt")"
    # A name of 40 characters: its first 32 become the label.
    "$info" --slot 100 --rename "0123456789abcdefghijklmnopqrstuvwxyzABCD" --flag 0 > /dev/null
    tool -L > "$out/long.txt"
    grep -qx "  token label        : 0123456789abcdefghijklmnopqrstuv" "$out/long.txt" ||
      { cat "$out/long.txt" >&2; exit 1; }
    expect "$(sed -n 's/^  serial num *: .*/&/p' "$out/after.txt")" "$out/long.txt"
    ;;
  card)
    # The card of cardos-pkcs15/image.txt with room in EF(TokenInfo) for a
    # longer serial number; the simulator finds images below tests/data.
    awk '/^ef 3F0050155032 /{ $0 = $0 sprintf("%0128d", 0) } { print }' \
      "$source/tests/data/cardos-pkcs15/image.txt" > "$out/image.txt"
    cp "$source"/tests/data/cardos-pkcs15/*.pem "$out/"
    image=$(realpath --relative-to="$source/tests/data" "$out/image.txt")
    start_card "$image"
    printf '[Pkcs11]\nLibrary=%s\n[SmartCardReader]\nDetect=60\nPoll=100\n' "$module" > "$out/global.cfg"
    : > "$out/local.cfg"
    "$info" --slot 1 > "$out/show.txt"
    cat "$out/show.txt"
    object() { # label: the data object's value as pkcs11-tool reads it, in hex
      tool --slot 1 --read-object --type data --label "$1" --output-file "$out/object.bin"
      od -An -v -tx1 "$out/object.bin" | tr -d ' \n'
    }
    text() { # label: the value as text
      tool --slot 1 --read-object --type data --label "$1" --output-file "$out/object.bin"
      cat "$out/object.bin"
    }
    serial=$(text "Card Serial Number")
    [ -n "$serial" ] || { echo "the card has no serial number object" >&2; exit 1; }
    same "serial number" "$serial" "$(line serial "$out/show.txt")"
    same "card serial number" "$serial" "$(line "card serial" "$out/show.txt")"
    same "label" "$(text "Card Token Label")" "$(line label "$out/show.txt")"
    count=$(object "UpdateCount")
    same "update count" "$count" "$(line "update count" "$out/show.txt")"
    # The counter, worked out here: a value of more than 11 bytes that
    # begins 02 04 holds it big-endian in the next four bytes.
    [ "${#count}" -gt 22 ] && [ "${count:0:4}" = 0204 ] || { echo "unexpected UpdateCount $count" >&2; exit 1; }
    same "update counter" "$((16#${count:4:8}))" "$(line "update counter" "$out/show.txt")"
    # The card's second slot belongs to the same card: the same serial number,
    # which names the card's first slot; that is the first token slot.
    "$info" --slot 2 > "$out/show2.txt"
    same "second slot's serial number" "$serial" "$(line serial "$out/show2.txt")"
    same "slot of the serial number" 1 "$(line "slot of the serial" "$out/show2.txt")"
    same "first token slot" 1 "$(line "first token slot" "$out/show.txt")"
    # A new card serial number: refused with a wrong SO PIN, written with
    # the card's; 16 digits whose Luhn check is worked out here.
    if "$info" --slot 1 --new-serial 11111111 > "$out/refused.txt"; then
      echo "a wrong SO PIN wrote a card serial number" >&2
      exit 1
    fi
    same "serial number after a refused write" "$serial" "$(text "Card Serial Number")"
    "$info" --slot 1 --new-serial 87654321 > "$out/written.txt"
    expect "new card serial number written" "$out/written.txt"
    fresh=$(text "Card Serial Number")
    [[ "$fresh" =~ ^[0-9]{16}$ ]] || { echo "new card serial number '$fresh'" >&2; exit 1; }
    [ "$fresh" != "$serial" ] || { echo "the card serial number did not change" >&2; exit 1; }
    luhn=$(echo "$fresh" | rev | awk '{ s = 0; for (i = 1; i <= length($0); i++) { d = substr($0, i, 1) + 0;
      if (i % 2 == 0) { d *= 2; if (d > 9) d -= 9 } s += d } print s % 10 }')
    same "Luhn sum modulo 10 of $fresh" 0 "$luhn"
    same "serial number read back" "$fresh" "$(line serial "$out/written.txt")"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "token-info $mode: all checks passed"
