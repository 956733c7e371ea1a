#!/usr/bin/env python3
"""Writes the profile configuration that initialises a factory CardOS 4.3
card as a PKCS#15 token (cardos-init/profile.cfg).

The section "SmartCardProfile CardOS Test" erases the card, formats it
with an MF and creates, in this order:

  3F00 2F00  EF(DIR): the PKCS#15 application (AID A0 00 00 00 63 50 4B 43
             53 2D 31 35, path 3F00 5015, DDO naming ODF 5031 and TokenInfo
             5032)
  3F00 5015  the application DF, named by the AID
       5031  EF(ODF): AODF 4401
       5032  EF(TokenInfo), 128 bytes; its label, manufacturer and serial
             number are replaced from the section's Label, Manufacturer and
             Number
       4401  AODF: the user PIN (local reference 81, padded with 00 to 8
             bytes), the PUK (local reference C0) and the SO PIN (the SO
             object, local reference CF)
       0040  the PUK object (its value is the section's PUK)
       0001  the user PIN object, 123456 padded to 8 bytes
       004F  the SO object (its value comes from the SO's start key)

pyasn1 encodes the PKCS#15 structures with the helpers of
make_cardos_pkcs15_image.py.  Run it from anywhere:
python3 tests/data/make_cardos_init_profile.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from pyasn1.codec.der import encoder  # noqa: E402
from pyasn1.type import char, univ  # noqa: E402

from make_cardos_pkcs15_image import (bits, context, implicit, implicit_path, integer, octets,  # noqa: E402
                                      path, pin_object, sequence, utf8)

AID = bytes.fromhex("A000000063504B43532D3135")
APP = bytes.fromhex("3F005015")
SECTION = "SmartCardProfile CardOS Test"
PUK = "12345678"
USER_PIN = b"123456".ljust(8, b"\x00")


def main():
    app_label = b"CardOS PKCS#15"
    ddo = encoder.encode(univ.ObjectIdentifier("1.2.840.113549.1.15.2")) + path(b"\x50\x31") + \
        implicit_path(0, b"\x50\x32")
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(app_label)]) + app_label + \
        b"\x51" + bytes([len(APP)]) + APP + b"\x73" + bytes([len(ddo)]) + ddo
    ef_dir = b"\x61" + bytes([len(template)]) + template
    odf = context(8, path(APP + b"\x44\x01"))
    # A TokenInfo whose label, manufacturer and serial number the
    # initialisation replaces; flags loginRequired.
    token_info = sequence(integer(0), octets(b"\x00"), utf8("placeholder"),
                          implicit(0, char.UTF8String("placeholder")), bits(1))
    # PinFlags: local (1), initialized (4), needs-padding (5), unblockingPin
    # (6), soPin (7); ascii-numeric PINs, padChar 00.
    user = pin_object("User PIN", (1, 4, 5), b"\x01", 0x81, own_auth=b"\x02")
    puk = pin_object("PUK", (1, 4, 5, 6), b"\x02", 0xC0, minimum=8)
    so = pin_object("SO PIN", (1, 4, 5, 7), b"\x03", 0xCF, minimum=8)
    aodf = user + puk + so

    lines = [
        "[" + SECTION + "]",
        "Erase=1",
        "Label=CardOS init token",
        "Manufacturer=Vexlo",
        "Number=4711000000000001",
        "PUK=" + PUK,
        "3F00=DF:auto:ALW:SO:SO:SO",
        "3F002F00=EF:auto:ALW:SO:NEV:SO:" + ef_dir.hex().upper(),
        "3F005015=DF:4096:ALW:SO:SO:SO:" + AID.hex().upper(),
        "3F0050155031=EF:auto:ALW:SO:NEV:SO:" + odf.hex().upper(),
        "3F0050155032=EF:128:ALW:SO:NEV:SO:" + token_info.hex().upper(),
        "3F0050154401=EF:auto:ALW:SO:NEV:SO:" + aodf.hex().upper(),
        "3F0050150040=SEC:8:ALW:SO:SO:SO",
        "3F0050150001=SEC:8:ALW:SO:PIN1:SO:" + USER_PIN.hex().upper(),
        "3F005015004F=SEC:8:ALW:SO:SO:SO",
    ]
    out = os.path.join(HERE, "cardos-init")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "profile.cfg"), "w") as f:
        f.write("; Made by ../make_cardos_init_profile.py: a factory CardOS 4.3 card as a PKCS#15 token.\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
