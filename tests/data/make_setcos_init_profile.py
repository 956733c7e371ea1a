#!/usr/bin/env python3
"""Writes the profile configuration that initialises a blank SetCOS 4.4
card as a PKCS#15 token (setcos-init/profile.cfg) and the blank card's
image (setcos/image-blank44.txt: an MF and nothing else).

The section "SmartCardProfile setcos" erases the card and creates, in this
order:

  3F00       the MF
  3F00 0080  the administrator key object (its 16 key bytes, FF here, come
             from the SO PIN the initialisation is given)
  3F00 2F00  EF(DIR): the PKCS#15 application (AID A0 00 00 00 63 50 4B 43
             53 2D 31 35, path 3F00 5015)
  3F00 5015  the application DF, named by the AID
       5031  EF(ODF): PrKDF 4402, PuKDF 4404, CDF 4403, AODF 4401
       5032  EF(TokenInfo), 128 bytes; label, manufacturer and serial number
             from the section's Label, Manufacturer and Number
       4401  AODF: the user PIN (local reference 01, 81 on the card, padded
             with 00 to 8 bytes) and the SO PIN (the administrator key)
       4402, 4404, 4403  the empty PrKDF, PuKDF and CDF
       0001  the user PIN object: reference 81, 123456 padded to 8 bytes,
             the PUK field (FF: the section's PUK goes there), 3 tries each

pyasn1 encodes the PKCS#15 structures with the helpers of
make_cardos_pkcs15_image.py.  Run it from anywhere:
python3 tests/data/make_setcos_init_profile.py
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
SECTION = "SmartCardProfile setcos"
PUK = "12345678"
USER_PIN = b"123456".ljust(8, b"\x00")


def main():
    app_label = b"SetCOS PKCS#15"
    ddo = encoder.encode(univ.ObjectIdentifier("1.2.840.113549.1.15.2")) + path(b"\x50\x31") + \
        implicit_path(0, b"\x50\x32")
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(app_label)]) + app_label + \
        b"\x51" + bytes([len(APP)]) + APP + b"\x73" + bytes([len(ddo)]) + ddo
    ef_dir = b"\x61" + bytes([len(template)]) + template
    odf = b"".join(context(kind, path(APP + fid))
                   for kind, fid in [(0, b"\x44\x02"), (1, b"\x44\x04"), (4, b"\x44\x03"), (8, b"\x44\x01")])
    # A TokenInfo whose label, manufacturer and serial number the
    # initialisation replaces; flags loginRequired.
    token_info = sequence(integer(0), octets(b"\x00"), utf8("placeholder"),
                          implicit(0, char.UTF8String("placeholder")), bits(1))
    # PinFlags: local (1), initialized (4), needs-padding (5), soPin (7);
    # ascii-numeric PINs, padChar 00.  The SO PIN is the 16-byte
    # administrator key.
    user = pin_object("User PIN", (1, 4, 5), b"\x01", 0x01)
    so = pin_object("SO PIN", (4, 7), b"\x02", 0x00, kind=2, minimum=16, stored=16, maximum=16)
    aodf = user + so
    # The PIN object: reference, PIN block, PUK field, tries of PIN and PUK.
    pin_content = bytes([0x81]) + USER_PIN + b"\xFF" * 8 + b"\x03\x03"
    # The administrator-key object: a first byte, the 16 key bytes, room.
    admin_content = b"\x00" + b"\xFF" * 16 + b"\x00" * 7

    lines = [
        "[" + SECTION + "]",
        "Erase=1",
        "Label=SetCOS init token",
        "Manufacturer=Vexlo",
        "Number=4711000000000044",
        "PUK=" + PUK,
        "3F00=DF:auto:ALW:SO:SO:SO",
        "3F000080=SEC:auto:ALW:SO:SO:SO:" + admin_content.hex().upper(),
        "3F002F00=EF:auto:ALW:SO:NEV:SO:" + ef_dir.hex().upper(),
        "3F005015=DF:8192:ALW:SO:PIN1:SO:" + AID.hex().upper(),
        "3F0050155031=EF:auto:ALW:SO:NEV:SO:" + odf.hex().upper(),
        "3F0050155032=EF:128:ALW:SO:NEV:SO:" + token_info.hex().upper(),
        "3F0050154401=EF:auto:ALW:SO:NEV:SO:" + aodf.hex().upper(),
        "3F0050154402=EF:480:ALW:PIN1:NEV:SO",
        "3F0050154404=EF:480:ALW:PIN1:NEV:SO",
        "3F0050154403=EF:480:ALW:PIN1:NEV:SO",
        "3F0050150001=SEC:auto:ALW:SO:SO:SO:" + pin_content.hex().upper(),
    ]
    out = os.path.join(HERE, "setcos-init")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "profile.cfg"), "w") as f:
        f.write("; Made by ../make_setcos_init_profile.py: a blank SetCOS 4.4 card as a PKCS#15 token.\n")
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(HERE, "setcos", "image-blank44.txt"), "w") as f:
        f.write("# A blank SetCOS 4.4 card: the MF alone; made by ../make_setcos_init_profile.py.\n")


if __name__ == "__main__":
    main()
