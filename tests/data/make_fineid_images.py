#!/usr/bin/env python3
"""Writes the images of the simulated FINEID and MyEID cards and their keys:

  myeid/blank.txt       a MyEID applet before initialisation: the MF alone
  fineid/image-v2.txt   a FINEID v2 card: 3F00 5015 with the RSA-2048 key
                        of reference 1 in 4B01 behind PIN 01 "1234", and
                        the PKCS#15 files below for it (the key by its file)
  fineid/image-v3.txt   the same for a version 3 card, and the EC P-256 key
                        of reference 2 in 4B02, with the PKCS#15 files that
                        show both: EF(DIR), ODF, TokenInfo, the AODF (PIN
                        reference 01), the PrKDF (ids 45 and 46, the keys by
                        their references in 3F00 5015) and the PuKDF with
                        the public keys in 4501 and 4502
  fineid/rsa-key.pem, fineid/ec-key.pem   the key pairs, made by OpenSSL

Run it from anywhere: python3 tests/data/make_fineid_images.py
"""
import os
import subprocess
import sys

HERE0 = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE0)

from pyasn1.codec.der import encoder  # noqa: E402
from pyasn1.type import char, univ  # noqa: E402

from make_cardos_pkcs15_image import (bits, context, der, implicit, implicit_path, integer, octets,  # noqa: E402
                                      path, pin_object, sequence, utf8)

AID = bytes.fromhex("A000000063504B43532D3135")
APP = bytes.fromhex("3F005015")

HERE = os.path.dirname(os.path.abspath(__file__))


def key(path, *args):
    if not os.path.exists(path):
        subprocess.run(["openssl", "genpkey", "-out", path, *args], check=True)


def spki(pem):
    return subprocess.run(["openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                          capture_output=True).stdout


def pkcs15_lines(v3):
    """The PKCS#15 files of an image: version 3 names its keys by reference
    in the application, v2 its RSA key by its key file."""
    app_label = b"FINEID v3" if v3 else b"FINEID v2"
    ddo = encoder.encode(univ.ObjectIdentifier("1.2.840.113549.1.15.2")) + path(b"\x50\x31") + \
        implicit_path(0, b"\x50\x32")
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(app_label)]) + app_label + \
        b"\x51" + bytes([len(APP)]) + APP + b"\x73" + bytes([len(ddo)]) + ddo
    ef_dir = b"\x61" + bytes([len(template)]) + template
    odf = b"".join(context(kind, path(APP + fid))
                   for kind, fid in [(0, b"\x44\x02"), (1, b"\x44\x04"), (8, b"\x44\x01")])
    token_info = sequence(integer(0), octets(bytes.fromhex("3106000000000003")), utf8("VRK"),
                          implicit(0, char.UTF8String("FINEID v%d test card" % (3 if v3 else 2))), bits(1))
    aodf = pin_object("User PIN", (4,), b"\x01", 0x01)
    rsa_key = sequence(sequence(utf8("RSA key"), bits(0), octets(b"\x01")),
                       sequence(octets(b"\x45"), bits(1, 2, 3, 5, 9), der(univ.Boolean(True)),
                                bits(0, 2, 3, 4), integer(0x01)),
                       context(1, sequence(path(APP if v3 else APP + b"\x4B\x01"), integer(2048))))
    ec_key = sequence(sequence(utf8("EC key"), bits(0), octets(b"\x01")),
                      sequence(octets(b"\x46"), bits(2, 9), der(univ.Boolean(True)), bits(0, 2, 3, 4),
                               integer(0x02)),
                      context(1, sequence(path(APP))))
    ec_key = b"\xA0" + ec_key[1:]
    rsa_pub = sequence(sequence(utf8("RSA public key")), sequence(octets(b"\x45"), bits(6)),
                       context(1, sequence(path(APP + b"\x45\x01"), integer(2048))))
    ec_pub = sequence(sequence(utf8("EC public key")), sequence(octets(b"\x46"), bits(6)),
                      context(1, sequence(path(APP + b"\x45\x02"))))
    ec_pub = b"\xA0" + ec_pub[1:]
    files = [(b"\x3F\x00\x2F\x00", ef_dir), (APP + b"\x50\x31", odf), (APP + b"\x50\x32", token_info),
             (APP + b"\x44\x01", aodf), (APP + b"\x44\x02", rsa_key + (ec_key if v3 else b"")),
             (APP + b"\x44\x04", rsa_pub + (ec_pub if v3 else b"")),
             (APP + b"\x45\x01", spki(os.path.join(HERE, "fineid", "rsa-key.pem"))),
             (APP + b"\x45\x02", spki(os.path.join(HERE, "fineid", "ec-key.pem")))]
    return ["ef %s %s" % (p.hex().upper(), c.hex().upper()) for p, c in files]


def main():
    os.makedirs(os.path.join(HERE, "myeid"), exist_ok=True)
    os.makedirs(os.path.join(HERE, "fineid"), exist_ok=True)
    key(os.path.join(HERE, "fineid", "rsa-key.pem"), "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
    key(os.path.join(HERE, "fineid", "ec-key.pem"), "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
    with open(os.path.join(HERE, "myeid", "blank.txt"), "w") as out:
        out.write("# A MyEID applet before initialisation: the MF alone; made by ../make_fineid_images.py.\n")
    common = [
        "df 3F005015 A000000063504B43532D3135",
        "ef 3F0050154B01 00",
        "pin 01 1234",
        "key 01 sign,decipher 01 rsa-key.pem",
    ]
    v3 = ["ef 3F0050154B02 00", "key 02 sign 01 ec-key.pem"] + pkcs15_lines(True)
    for name, extra in (("image-v2.txt", pkcs15_lines(False)), ("image-v3.txt", v3)):
        with open(os.path.join(HERE, "fineid", name), "w") as out:
            out.write("# A FINEID card with its keys; made by ../make_fineid_images.py.\n")
            out.write("\n".join(common + extra) + "\n")


if __name__ == "__main__":
    main()
