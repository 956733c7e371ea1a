#!/bin/sh
# Seed corpus of the virtual-card token's file readers, made with the
# openssl command and python3 in the layouts the test minidriver's cards
# use (each seed starts with the byte that chooses the reader):
#   make-minidriver-corpus.sh <folder>
# writes <folder>/MinidriverFiles/: container maps (free, key-exchange,
# signature and two-key records), cache files, certificate files plain,
# in the 01 00 form, as a bare zlib stream and as gzip, and the seed key as
# PKCS#8 DER to import.
set -eu
out=${1:?usage: make-minidriver-corpus.sh <folder>}
seed="$out/MinidriverFiles"
work="$out/minidriver-work"
rm -rf "$seed" "$work"
mkdir -p "$seed" "$work"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/key.pem" -subj /CN=Seed -days 1 -outform DER \
    -out "$work/cert.der" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null
python3 - "$seed" "$work" <<'PY'
import gzip, os, struct, sys, zlib
seed, work = sys.argv[1], sys.argv[2]
def write(name, data):
    open(os.path.join(seed, name), "wb").write(data)
def record(name, flags, sig, kx):
    wide = name.encode("utf-16-le")[:78]
    return wide + bytes(80 - len(wide)) + struct.pack("<BBHH", flags, 0, sig, kx)
write("map-one", b"\x00" + record("exchange", 3, 0, 2048))
write("map-mixed", b"\x00" + record("", 0, 0, 0) + record("both", 1, 1024, 2048) + record("x" * 39, 0, 1024, 0))
write("map-cut", b"\x00" + record("cut", 1, 0, 1024)[:50])
write("cardcf", b"\x01" + bytes([0, 7, 1, 0, 2, 0]))
write("cardcf-short", b"\x01" + bytes([0, 7, 1]))
cert = open(os.path.join(work, "cert.der"), "rb").read()
write("cert-plain", b"\x02" + cert)
write("cert-packed", b"\x02" + b"\x01\x00" + struct.pack("<H", len(cert)) + zlib.compress(cert, 9))
write("cert-zlib", b"\x02" + zlib.compress(cert, 9))
write("cert-gzip", b"\x02" + gzip.compress(cert))
key = open(os.path.join(work, "key.der"), "rb").read()
write("key-import", b"\x03" + key)
write("key-import-cut", b"\x03" + key[:200])
PY
rm -rf "$work"
