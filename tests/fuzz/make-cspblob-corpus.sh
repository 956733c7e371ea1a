#!/bin/sh
# Seed corpus of the provider token's readers, made with the openssl command
# and python3 (each seed starts with the byte that chooses the reader):
#   make-cspblob-corpus.sh <folder>
# writes <folder>/CspBlob/: container files as the CryptoAPI stand-in writes
# them (a key-exchange and a signature record, with certificates), the
# PUBLICKEYBLOBs of fresh RSA keys of 512 and 1024 bits, and encoded data
# objects.  Keys are made fresh and never kept in the source tree.
set -eu
out=${1:?usage: make-cspblob-corpus.sh <folder>}
seed="$out/CspBlob"
work="$out/cspblob-work"
rm -rf "$seed" "$work"
mkdir -p "$seed" "$work"
for bits in 512 1024; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$work/rsa$bits.pem" 2>/dev/null
    openssl rsa -in "$work/rsa$bits.pem" -noout -modulus 2>/dev/null | cut -d= -f2 > "$work/rsa$bits.modulus"
done
openssl req -x509 -new -key "$work/rsa512.pem" -subj /CN=Seed -days 1 -outform DER -out "$work/cert.der" 2>/dev/null
python3 - "$seed" "$work" <<'PY'
import os, struct, sys
seed, work = sys.argv[1], sys.argv[2]
def write(name, data):
    open(os.path.join(seed, name), "wb").write(data)
cert = open(os.path.join(work, "cert.der"), "rb").read()
def record(kind, data):
    return bytes([kind]) + struct.pack("<I", len(data)) + data
sealed = b"UVP1" + bytes(12) + bytes(range(64)) + bytes(16)
write("container-keyx", b"\x00UVK1" + record(0x01, sealed) + record(0x11, cert))
write("container-both", b"\x00UVK1" + record(0x01, sealed) + record(0x02, sealed) + record(0x12, cert))
write("container-empty", b"\x00")
for bits in (512, 1024):
    modulus = bytes.fromhex(open(os.path.join(work, "rsa%d.modulus" % bits)).read().strip())
    for alg in (0xA400, 0x2400):
        head = struct.pack("<BBHI", 6, 2, 0, alg) + b"RSA1" + struct.pack("<II", bits, 65537)
        write("blob-%d-%x" % (bits, alg), b"\x01" + head + modulus[::-1])
def tlv(tag, data):
    assert len(data) < 128
    return bytes([tag, len(data)]) + data
body = tlv(0x80, b"app") + tlv(0x81, b"label") + tlv(0x82, b"") + tlv(0x04, b"value")
write("data-full", b"\x02" + tlv(0x30, body))
write("data-no-application", b"\x02" + tlv(0x30, tlv(0x81, b"label") + tlv(0x04, b"v")))
PY
rm -rf "$work"
