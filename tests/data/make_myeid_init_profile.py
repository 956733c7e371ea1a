#!/usr/bin/env python3
"""Writes the profile configuration that initialises a blank MyEID applet as
a PKCS#15 token (myeid-init/profile.cfg).

The section "SmartCardProfile myeid" erases the applet (it is initialised
again) and creates, in this order:

  3F00       the MF: INITIALIZE APPLET with the size and access bytes
  3F00 5015  the application the applet makes itself, named by the AID
  3F00 5015 0003  the SO PIN object: reference 3, its PIN from the SO PIN
             the initialisation is given, the PUK field (FF: the section's
             PUK goes there), then the tries
  3F00 2F00  EF(DIR): the PKCS#15 application
       5031  EF(ODF), 5032 EF(TokenInfo), 4401 AODF (user PIN reference 1,
             SO PIN reference 3, both padded with 00 to 8 bytes), the empty
             PrKDF 4402, PuKDF 4404 and CDF 4403
       0001  the user PIN object: reference 1, 123456 padded with 00

pyasn1 encodes the PKCS#15 structures with the helpers of
make_cardos_pkcs15_image.py.  Run it from anywhere:
python3 tests/data/make_myeid_init_profile.py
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
SECTION = "SmartCardProfile myeid"
PUK = "12345678"
USER_PIN = b"123456".ljust(8, b"\x00")


def main():
    app_label = b"MyEID PKCS#15"
    ddo = encoder.encode(univ.ObjectIdentifier("1.2.840.113549.1.15.2")) + path(b"\x50\x31") + \
        implicit_path(0, b"\x50\x32")
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(app_label)]) + app_label + \
        b"\x51" + bytes([len(APP)]) + APP + b"\x73" + bytes([len(ddo)]) + ddo
    ef_dir = b"\x61" + bytes([len(template)]) + template
    odf = b"".join(context(kind, path(APP + fid))
                   for kind, fid in [(0, b"\x44\x02"), (1, b"\x44\x04"), (4, b"\x44\x03"), (8, b"\x44\x01")])
    token_info = sequence(integer(0), octets(b"\x00"), utf8("placeholder"),
                          implicit(0, char.UTF8String("placeholder")), bits(1))
    # PinFlags: initialized (4), needs-padding (5), soPin (7); ascii-numeric
    # PINs, padChar 00.
    user = pin_object("User PIN", (4, 5), b"\x01", 0x01)
    so = pin_object("SO PIN", (4, 5, 7), b"\x02", 0x03)
    aodf = user + so
    # The PIN objects: PIN block, PUK field, then the tries of PIN and PUK
    # and a byte the applet keeps.
    user_content = USER_PIN + b"\xFF" * 8 + b"\x03\x03\x00"
    so_content = b"\x00" * 8 + b"\xFF" * 8 + b"\x03\x03\x00"

    lines = [
        "[" + SECTION + "]",
        "Erase=1",
        "Label=MyEID init token",
        "Manufacturer=Vexlo",
        "Number=4711000000000106",
        "PUK=" + PUK,
        "3F00=DF:8192:ALW:ALW:SO:SO",
        "3F005015=DF:auto:ALW:SO:PIN1:SO:" + AID.hex().upper(),
        "3F0050150003=SEC:auto:ALW:SO:SO:SO:" + so_content.hex().upper(),
        "3F002F00=EF:auto:ALW:SO:NEV:SO:" + ef_dir.hex().upper(),
        "3F0050155031=EF:auto:ALW:SO:NEV:SO:" + odf.hex().upper(),
        "3F0050155032=EF:128:ALW:SO:NEV:SO:" + token_info.hex().upper(),
        "3F0050154401=EF:auto:ALW:SO:NEV:SO:" + aodf.hex().upper(),
        "3F0050154402=EF:480:ALW:PIN1:NEV:SO",
        "3F0050154404=EF:480:ALW:PIN1:NEV:SO",
        "3F0050154403=EF:480:ALW:PIN1:NEV:SO",
        "3F0050150001=SEC:auto:ALW:PIN1:SO:SO:" + user_content.hex().upper(),
    ]
    out = os.path.join(HERE, "myeid-init")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "profile.cfg"), "w") as f:
        f.write("; Made by ../make_myeid_init_profile.py: a blank MyEID applet as a PKCS#15 token.\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
