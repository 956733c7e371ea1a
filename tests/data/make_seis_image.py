#!/usr/bin/env python3
"""Writes the SEIS card image (seis/image.txt) for the simulated SetCOS 4.4
card (tests/cardsim/setcos/SeisCard.h).

OpenSSL makes two RSA-2048 keys (seis/key-1.pem, key-2.pem) and a
self-signed certificate for each (key-1.der, key-2.der).  The files:

  3F00 2F00        EF(DIR): the application template of the SEIS AID
                   A0 00 00 00 37 45 49 44 2D 30 31
  3F00 1000        the card number: 5A, the length, the BCD digit count 16,
                   then the digits two per byte
  3F00 5E15 5E03   the key file of the first key (card key reference 03)
            5E04   its certificate ("Digital Signature")
            5E01   the key file of the second key (card key reference 01)
            5E05   its certificate ("Non Repudiation")
  PIN 01 "1234", stored as 8 bytes padded with zeros.

Run it from anywhere: python3 tests/data/make_seis_image.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from make_gemsafe_image import key_and_certificate  # noqa: E402

OUT = os.path.join(HERE, "seis")
AID = bytes.fromhex("A0000000374549442D3031")
NUMBER = "4600123456789012"


def main():
    os.makedirs(OUT, exist_ok=True)
    first = key_and_certificate(OUT, "key-1", "/CN=SEIS Digital Signature")
    second = key_and_certificate(OUT, "key-2", "/CN=SEIS Non Repudiation")
    label = b"SEIS"
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(label)]) + label
    ef_dir = b"\x61" + bytes([len(template)]) + template
    digits = bytes.fromhex(NUMBER)
    number = b"\x5A" + bytes([len(digits) + 1, 0x16]) + digits
    files = [("3F002F00", ef_dir), ("3F001000", number), ("3F005E155E03", b"\x00"),
             ("3F005E155E04", first), ("3F005E155E01", b"\x00"), ("3F005E155E05", second)]
    with open(os.path.join(OUT, "image.txt"), "w") as f:
        f.write("# The SEIS layout of a simulated SetCOS 4.4 card; made by ../make_seis_image.py.\n")
        for path, content in files:
            f.write("ef %s %s\n" % (path, content.hex().upper()))
        f.write("pin 01 1234 8 00\n")
        f.write("key 03 sign,decipher 01 key-1.pem\n")
        f.write("key 01 sign 01 key-2.pem\n")


if __name__ == "__main__":
    main()
