#!/bin/sh
# Seed corpora of the expansion: make-expand-corpus.sh <folder> writes
#   <folder>/CabinetFile/: cabinets of gcab (stored and MSZIP, with a
#     sub-folder) and of the cabinet writer of the tests (names with '\');
#   <folder>/GzipBuffer/: gzip of gzip(1), zlib streams of Python's zlib,
#     the marker form, two gzip members one after the other.
set -eu
out=${1:?usage: make-expand-corpus.sh <folder>}
# gcab runs in a folder of its own: the output folder is made absolute.
mkdir -p "$out"
out=$(cd "$out" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cab="$out/CabinetFile" gz="$out/GzipBuffer"
rm -rf "$cab" "$gz"
mkdir -p "$cab" "$gz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sub"
printf 'read me\r\n' > "$work/readme.txt"
head -c 3000 /dev/urandom > "$work/sub/random.bin"
yes 'a line of text' | head -c 5000 > "$work/sub/text.txt"
if command -v gcab >/dev/null; then
  (cd "$work" && gcab -c "$cab/stored.cab" readme.txt sub/random.bin sub/text.txt)
  (cd "$work" && gcab -c -z "$cab/mszip.cab" readme.txt sub/text.txt)
fi
python3 "$here/../foundation/helper/make-cabinet.py" "$cab/written.cab" --file 'a\b.txt' "$work/readme.txt" 33 \
  --file 'c.txt' "$work/sub/text.txt" 0
gzip -c "$work/sub/text.txt" > "$gz/text.gz"
gzip -c "$work/readme.txt" > "$gz/members.gz"
gzip -c "$work/readme.txt" >> "$gz/members.gz"
python3 - "$work/sub/text.txt" "$gz" <<'PY'
import sys, zlib
data = open(sys.argv[1], "rb").read()
for level, name in ((1, "fast"), (6, "default"), (9, "best")):
    open("%s/zlib-%s" % (sys.argv[2], name), "wb").write(zlib.compress(data, level))
open("%s/marker" % sys.argv[2], "wb").write(b"\x01" + zlib.compress(data, 9))
PY
