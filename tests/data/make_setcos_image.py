#!/usr/bin/env python3
"""Writes the PKCS#15 card image of the simulated SetCOS 4.4 card.

The image (setcos/image-44.txt; image-43.txt for the 3.4 and 4.3 cards,
with a 1024-bit key and the PIN reference 01 on the card) lists the card's DFs, EFs, PIN and key in
the form tests/cardsim/CardImage.h reads; the key pair (PEM) lies beside
it.  OpenSSL makes the key and the self-signed certificate, pyasn1 encodes
the PKCS#15 structures (the helpers of make_cardos_pkcs15_image.py):

  3F00 2F00  EF(DIR): the PKCS#15 application template
  3F00 5015  the application DF (AID A0 00 00 00 63 50 4B 43 53 2D 31 35)
       5031  EF(ODF): PrKDF 4402, PuKDF 4404, CDF 4403, AODF 4401
       5032  EF(TokenInfo)
       4401  AODF: the user PIN (local, reference 01: 81 on the card)
       4402  PrKDF: the RSA-2048 key (id 45) in the key file 4B01
       4404  PuKDF: its public key, in 4501
       4403  CDF: its certificate, in 4301
       4B01  the key file of the key (reference 01 in the card)

Run it from anywhere: python3 tests/data/make_setcos_image.py
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_cardos_pkcs15_image as p15  # noqa: E402
from pyasn1.type import char, univ  # noqa: E402

p15.OUT = os.path.join(HERE, "setcos")
AID = bytes.fromhex("A000000063504B43532D3135")
APP = bytes.fromhex("3F005015")
PIN = "1234"
PIN_REFERENCE = 0x01
CARD_PIN_REFERENCE = 0x81
KEY_ID = b"\x45"
KEY_REFERENCE = 0x01
SERIAL = bytes.fromhex("5345544330303144")


def write_image(name, title, pin_reference, ef_dir, files, key_file="rsa-key.pem"):
    with open(os.path.join(p15.OUT, name), "w") as f:
        f.write("# A PKCS#15 image of the simulated %s card; made by ../make_setcos_image.py.\n" % title)
        f.write("ef 3F002F00 %s\n" % ef_dir.hex().upper())
        f.write("df %s %s\n" % (APP.hex().upper(), AID.hex().upper()))
        for fid, content in files:
            f.write("ef %s %s\n" % ((APP + fid).hex().upper(), content.hex().upper()))
        f.write("pin %02X %s\n" % (pin_reference, PIN))
        f.write("key %02X sign,decipher %02X %s\n" % (KEY_REFERENCE, pin_reference, key_file))


def small_key_and_certificate(work):
    """The 1024-bit key of the 3.4 and 4.3 cards (rsa1024-key.pem) and its
    certificate and public key."""
    key = os.path.join(p15.OUT, "rsa1024-key.pem")
    p15.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key)
    cert = os.path.join(work, "rsa1024.der")
    p15.openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=SetCOS Test RSA 1024", "-days", "3650",
                "-sha256", "-outform", "DER", "-out", cert)
    with open(cert, "rb") as f:
        return f.read(), p15.public_key(work, "rsa1024")


def main():
    os.makedirs(p15.OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        cert = p15.make_key_and_certificate(work, "rsa", "RSA", "/CN=SetCOS Test RSA")
        public = p15.public_key(work, "rsa")
        small_cert, small_public = small_key_and_certificate(work)
    write_images(cert, public, small_cert, small_public)


def write_images(cert, public, small_cert, small_public):

    label = b"SetCOS PKI"
    ddo = p15.der(univ.ObjectIdentifier("1.2.840.113549.1.15.2")) + p15.path(b"\x50\x31") + \
        p15.implicit_path(0, b"\x50\x32")
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(label)]) + label + \
        b"\x51" + bytes([len(APP)]) + APP + b"\x73" + bytes([len(ddo)]) + ddo
    ef_dir = b"\x61" + bytes([len(template)]) + template
    token_info = p15.sequence(p15.integer(0), p15.octets(SERIAL), p15.utf8("uvn"),
                              p15.implicit(0, char.UTF8String("SetCOS test card")), p15.bits(1))
    aodf = p15.pin_object("User PIN", (1, 4), b"\x01", PIN_REFERENCE)
    key = p15.sequence(p15.sequence(p15.utf8("RSA key"), p15.bits(0), p15.octets(b"\x01")),
                       p15.sequence(p15.octets(KEY_ID), p15.bits(1, 2, 3, 5, 9), p15.der(univ.Boolean(True)),
                                    p15.bits(0, 2, 3, 4), p15.integer(KEY_REFERENCE)),
                       p15.context(1, p15.sequence(p15.path(APP + b"\x4B\x01"), p15.integer(2048))))
    pub = p15.sequence(p15.sequence(p15.utf8("RSA public key")), p15.sequence(p15.octets(KEY_ID), p15.bits(6)),
                       p15.context(1, p15.sequence(p15.path(APP + b"\x45\x01"), p15.integer(2048))))
    small_key = key.replace(p15.integer(2048), p15.integer(1024))
    small_pub = pub.replace(p15.integer(2048), p15.integer(1024))
    cdf = p15.certificate_object("RSA certificate", KEY_ID, APP + b"\x43\x01")
    odf = b"".join(p15.context(kind, p15.path(APP + fid))
                   for kind, fid in [(0, b"\x44\x02"), (1, b"\x44\x04"), (4, b"\x44\x03"), (8, b"\x44\x01")])
    files = [(b"\x50\x31", odf), (b"\x50\x32", token_info), (b"\x44\x01", aodf), (b"\x44\x02", key),
             (b"\x44\x04", pub), (b"\x45\x01", public), (b"\x44\x03", cdf), (b"\x43\x01", cert),
             (b"\x4B\x01", b"\x00")]
    write_image("image-44.txt", "SetCOS 4.4", CARD_PIN_REFERENCE, ef_dir, files)
    # The 3.4 and 4.3 cards: a 1024-bit key, the PIN by its reference as it
    # stands.
    small = dict(files)
    small[b"\x44\x02"] = small_key
    small[b"\x44\x04"] = small_pub
    small[b"\x45\x01"] = small_public
    small[b"\x43\x01"] = small_cert
    write_image("image-43.txt", "SetCOS 3.4 and 4.3", PIN_REFERENCE, ef_dir, list(small.items()),
                "rsa1024-key.pem")

if __name__ == "__main__":
    main()
