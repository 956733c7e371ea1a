#!/bin/sh
# Seed corpus of the face-image reader of an ePassport's data group 2:
#   make-passport-corpus.sh <folder>
# writes <folder>/PassportImage/: data groups holding a JPEG start, a JPEG
# 2000 start, a block without 0xFF, a long-form length, the older block tag
# 7F2E, and a value cut short.
set -eu
out=${1:?usage: make-passport-corpus.sh <folder>}
seed="$out/PassportImage"
rm -rf "$seed"
mkdir -p "$seed"
python3 - "$seed" <<'PY'
import sys
seed = sys.argv[1]
def element(tag, body):
    n = len(body)
    head = bytes([n]) if n < 0x80 else (bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF]))
    return tag + head + body
def group(block, block_tag=b"\x5F\x2E"):
    header = element(b"\xA1", b"\x80\x02\x01\x01")
    info = element(b"\x7F\x60", header + element(block_tag, block))
    return element(b"\x75", element(b"\x7F\x61", b"\x02\x01\x01" + info))
record = b"FAC\x00010\x00"
seeds = {
    "jpeg": group(record + b"\xFF\xD8\xFF\xE0\x00\x10JFIF\xFF\xD9"),
    "jpeg2000": group(record + b"\xFF\x4F\xFF\x51\x00\x2F"),
    "no-ff": group(record),
    "long": group(bytes(300) + b"\xFF\xD8\xFF\xD9"),
    "old-tag": group(record + b"\xFF\xD8", b"\x7F\x2E"),
    "cut": group(record + b"\xFF\xD8\xFF\xD9")[:-3],
}
for name, value in seeds.items():
    open(f"{seed}/{name}", "wb").write(value)
PY
