#!/bin/sh
# Seed corpus of the BMP reader, written by ImageMagick:
#   make-bmp-corpus.sh <folder>
# writes <folder>/BmpFile/: 1-, 4- and 8-bit palette pictures (the 8-bit
# one also run-length coded), 24 and 32 bits, with the 40-byte and the
# version 5 header.
set -eu
out=${1:?usage: make-bmp-corpus.sh <folder>}
seed="$out/BmpFile"
rm -rf "$seed"
mkdir -p "$seed"
# A vertical gradient has one colour per row: 12 rows for 4 bits, 40 for 8.
convert -size 5x3 xc:white -fill magenta -draw 'point 1,1' -type palette BMP3:"$seed/palette1.bmp"
convert -size 3x12 gradient:red-blue -type palette BMP3:"$seed/palette4.bmp"
convert -size 3x40 gradient:red-blue -type palette -compress none BMP3:"$seed/palette8.bmp"
convert -size 3x40 gradient:red-blue -type palette BMP3:"$seed/palette8-rle.bmp"
convert -size 3x40 gradient:red-blue -type palette -compress none BMP:"$seed/palette8-v5.bmp"
convert -size 9x5 gradient:red-blue -type truecolor BMP3:"$seed/rgb24.bmp"
convert -size 9x5 gradient:red-blue -type truecolor BMP:"$seed/rgb24-v5.bmp"
convert -size 9x5 gradient:red-blue -type truecoloralpha BMP:"$seed/rgb32-masks.bmp"
printf 'BM' > "$seed/magic-only"
