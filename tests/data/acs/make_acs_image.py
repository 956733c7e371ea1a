#!/usr/bin/env python3
"""Makes image.txt, the card image of the simulated ACS card, from the
layout of the card's PKI application: the card information file 00 20, the
public info object 00 30 (one zlib-compressed certificate) and the private
info object 00 31 (one RSA-2048 private key, key number 01, size class 4),
the user PIN 01 "1234" and the key pair itself.

Numbers of the layout are little-endian; an object table entry holds the
object's offset minus 13 and its length.  The key (rsa-key.pem) and its
self-signed certificate (cert.der) are made once with OpenSSL when missing:
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-key.pem
  openssl req -x509 -new -key rsa-key.pem -subj "/CN=ACS Test Card" -days 7300 -outform DER -out cert.der
"""
import os
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
AID = "A0000000300000900781111000 00".replace(" ", "")


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


def ensure_key_and_certificate():
    key = os.path.join(HERE, "rsa-key.pem")
    cert = os.path.join(HERE, "cert.der")
    if not os.path.exists(key):
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
    if not os.path.exists(cert):
        openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=ACS Test Card", "-days", "7300",
                "-outform", "DER", "-out", cert)
    modulus = openssl("rsa", "-in", key, "-noout", "-modulus").decode().strip().split("=", 1)[1]
    return bytes.fromhex(modulus), open(cert, "rb").read()


def card_info(label, version=2):
    """The 42-byte header, four fields of 12, 8, 0 and 16 bits, the label."""
    header = bytearray(42)
    header[4] = version
    header[5] = 0x01  # usage policy
    header[6] = 0x00  # PIN state: normal
    header[8:10] = struct.pack("<H", len(label))
    for at, bits in ((21, 12), (23, 8), (25, 0), (27, 16)):
        header[at] = bits
    fields = bytes(sum((bits + 7) // 8 for bits in (12, 8, 0, 16)))
    return bytes(header) + fields + label


def info_object(objects, first_certificate=0, first_key=0):
    """A header, the object table and the objects one after the other."""
    header = bytearray(15)
    header[2] = first_certificate
    header[4] = first_key
    header[10] = len(objects)
    at = 15 + 6 * len(objects)
    table = b""
    for data in objects:
        table += b"\x00\x00" + struct.pack("<HH", at - 13, len(data))
        at += len(data)
    return bytes(header) + table + b"".join(objects)


def certificate_descriptor(value, label, ident, compression=2, following=0):
    return bytes([following, 0, compression, 0, value, label, ident])


def key_descriptor(label, ident, modulus, exponent, usage=0x06, pin_usage=0, size_class=4, number=1,
                   following=0):
    d = bytearray(18)
    d[0] = following
    d[1:3] = struct.pack("<H", usage)
    d[3] = pin_usage
    d[4] = size_class
    d[5] = number
    d[12] = label
    d[13] = ident
    d[16] = modulus
    d[17] = exponent
    return bytes(d)


def main():
    modulus, cert = ensure_key_and_certificate()
    public = info_object([certificate_descriptor(2, 3, 4), zlib.compress(cert), b"ACS Certificate", b"\x01"],
                         first_certificate=1)
    private = info_object([key_descriptor(2, 3, 4, 5), b"ACS Key", b"\x01", modulus, b"\x00\x01\x00\x01"],
                          first_key=1)
    lines = [
        "# The simulated ACS card (made by make_acs_image.py; do not edit).",
        "df 3F001000 " + AID,
        "ef 3F0010000020 " + card_info(b"ACS Test Card").hex().upper(),
        "ef 3F0010000030 " + public.hex().upper(),
        "ef 3F0010000031 " + private.hex().upper(),
        "pin 01 1234",
        "key 01 sign,decipher 01 rsa-key.pem",
    ]
    with open(os.path.join(HERE, "image.txt"), "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
