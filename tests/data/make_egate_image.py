#!/usr/bin/env python3
"""Writes the PKCS#15 card image of the simulated eGate card (egate/image.txt)
and its RSA-1024 key pair (egate/rsa-key.pem).

The PKCS#15 files are those of the Cryptoflex image (make_cryptoflex_image.py:
CHV 1 "1234", the key of id 45 in the key file 3F00 5015 0012, key 0), and
the card's own files beside them:

  3F00 0011        the transport key file: one record (length 00 0D, key
                   number 01, algorithm 00, 8 key bytes, tries 03)
  3F00 5015 0012   the private key file: the key's record (length, key
                   number + 1, then p, q, q^-1 mod p, d mod (p-1),
                   d mod (q-1), each of 64 bytes, least significant byte
                   first), a zero end mark and room for a 2048-bit key
  3F00 5015 1012   the public key file: the key's record (length, key
                   number + 1, the modulus least significant byte first, the
                   exponent in 4 bytes the same way round), the end mark and
                   room for more
  PIN 81           CHV 1's unblocking key "87654321"

pyasn1 reads the PKCS#1 key OpenSSL wrote.
Run it from anywhere: python3 tests/data/make_egate_image.py
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_cryptoflex_image as flex  # noqa: E402
from pyasn1.codec.der import decoder  # noqa: E402

APP = flex.APP
TRANSPORT_KEY = bytes.fromhex("0011223344556677")
UNBLOCK = "87654321"
# Room behind the records for a 2048-bit key of each kind.
PRIVATE_ROOM = 643 + 3
PUBLIC_ROOM = 263 + 3


def little(number, width):
    return int(number).to_bytes(width, "little")


def key_files(pem):
    der = subprocess.run(["openssl", "rsa", "-in", pem, "-outform", "DER", "-traditional"], check=True,
                         capture_output=True).stdout
    fields, _ = decoder.decode(der)
    n, e, d, p, q, dp, dq, qinv = (int(fields[i]) for i in range(1, 9))
    size = (n.bit_length() + 7) // 8
    half = size // 2
    number = 0
    private = bytes([number + 1]) + b"".join(little(x, half) for x in (p, q, qinv, dp, dq))
    private = (len(private) + 2).to_bytes(2, "big") + private
    public = bytes([number + 1]) + little(n, size) + little(e, 4)
    public = (len(public) + 2).to_bytes(2, "big") + public
    transport = bytes([0x00, 0x0D, 0x01, 0x00]) + TRANSPORT_KEY + b"\x03"
    files = [(b"\x3F\x00\x00\x11", transport),
             (APP + b"\x00\x12", private + bytes(3 + PRIVATE_ROOM)),
             (APP + b"\x10\x12", public + bytes(3 + PUBLIC_ROOM))]
    return files, ["pin 81 %s" % UNBLOCK]


def main():
    flex.write_image("egate", "eGate test card", APP + flex.KEY_FILE, 0x00, 0x01, "45474154450000A0", False,
                     extra=key_files)


if __name__ == "__main__":
    main()
