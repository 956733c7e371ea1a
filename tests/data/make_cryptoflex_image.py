#!/usr/bin/env python3
"""Writes the PKCS#15 card images of the simulated Cryptoflex card and of
the Bull TBC80 card, a card of the same family.

Each image (cryptoflex/image.txt, bull/image.txt) lists the card's DFs,
EFs, PIN and key in the form tests/cardsim/CardImage.h reads; its RSA-1024
key pair (PEM) lies beside it.  OpenSSL makes the key and the self-signed certificate, pyasn1
encodes the PKCS#15 structures (the helpers of make_cardos_pkcs15_image.py):

  3F00 2F00  EF(DIR): the PKCS#15 application template, path 3F00 5015
  3F00 5015  the application DF
       5031  EF(ODF): PrKDF 4402, PuKDF 4404, CDF 4403, AODF 4401
       5032  EF(TokenInfo)
       4401  AODF: CHV 1 (reference 01, authId 01), PIN "1234"
       4402  PrKDF: the RSA-1024 key (id 45) in the key file 0012, key 0
       4404  PuKDF: its public key, in 4501
       4403  CDF: its certificate, in 4301
       0012  the DF's private key file (the card keeps the key; the file
             cannot be read)
The Bull card has no key file: its key (number 01 of its first PIN) is
selected by the PIN it belongs to, its PrKDF names the DF 3F00 5015, and
every file is 8 bytes plus whole words long (zero bytes added).

Run it from anywhere: python3 tests/data/make_cryptoflex_image.py
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_cardos_pkcs15_image as p15  # noqa: E402
from pyasn1.type import char, univ  # noqa: E402

AID = bytes.fromhex("A000000063504B43532D3135")
APP = bytes.fromhex("3F005015")
KEY_FILE = b"\x00\x12"
PIN = "1234"
KEY_ID = b"\x45"
# folder, token label, key path, key number, PIN reference, serial number,
# files in words
FAMILIES = [
    ("cryptoflex", "Cryptoflex test card", APP + KEY_FILE, 0x00, 0x01, "43464C5800001180", False),
    ("bull", "Bull TBC80 test card", APP, 0x01, 0x01, "42554C4C00000080", True),
]


def make_key_and_certificate(work):
    key = os.path.join(p15.OUT, "rsa-key.pem")
    cert = os.path.join(work, "rsa.der")
    for args in (["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key],
                 ["req", "-x509", "-new", "-key", key, "-subj", "/CN=Cryptoflex Test RSA", "-days", "3650",
                  "-sha256", "-outform", "DER", "-out", cert]):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert, "rb") as f:
        return f.read()


def in_words(content):
    """8 bytes and whole 4-byte words."""
    missing = (4 - (len(content) - 8) % 4) % 4 if len(content) >= 8 else 8 - len(content)
    return content + bytes(missing)


def write_image(folder, token_label, key_path, key_number, pin_reference, serial, words, extra=None):
    """extra, when given, takes the key's PEM file and gives the further
    (path, content) files and image lines of the card."""
    p15.OUT = os.path.join(HERE, folder)
    os.makedirs(p15.OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        cert = make_key_and_certificate(work)
        public = p15.public_key(work, "rsa")

    label = b"Cryptoflex PKI"
    ddo = p15.der(univ.ObjectIdentifier("1.2.840.113549.1.15.2")) + p15.path(b"\x50\x31") + \
        p15.implicit_path(0, b"\x50\x32")
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(label)]) + label + \
        b"\x51" + bytes([len(APP)]) + APP + b"\x73" + bytes([len(ddo)]) + ddo
    ef_dir = b"\x61" + bytes([len(template)]) + template
    token_info = p15.sequence(p15.integer(0), p15.octets(bytes.fromhex(serial)), p15.utf8("uvn"),
                              p15.implicit(0, char.UTF8String(token_label)), p15.bits(1))
    aodf = p15.pin_object("User PIN", (1, 4), b"\x01", pin_reference)
    key = p15.sequence(p15.sequence(p15.utf8("RSA key"), p15.bits(0), p15.octets(b"\x01")),
                       p15.sequence(p15.octets(KEY_ID), p15.bits(1, 2, 3, 5, 9), p15.der(univ.Boolean(True)),
                                    p15.bits(0, 2, 3, 4), p15.integer(key_number)),
                       p15.context(1, p15.sequence(p15.path(key_path), p15.integer(1024))))
    pub = p15.sequence(p15.sequence(p15.utf8("RSA public key")), p15.sequence(p15.octets(KEY_ID), p15.bits(6)),
                       p15.context(1, p15.sequence(p15.path(APP + b"\x45\x01"), p15.integer(1024))))
    cdf = p15.certificate_object("RSA certificate", KEY_ID, APP + b"\x43\x01")
    odf = b"".join(p15.context(kind, p15.path(APP + fid))
                   for kind, fid in [(0, b"\x44\x02"), (1, b"\x44\x04"), (4, b"\x44\x03"), (8, b"\x44\x01")])
    files = [(b"\x50\x31", odf), (b"\x50\x32", token_info), (b"\x44\x01", aodf), (b"\x44\x02", key),
             (b"\x44\x04", pub), (b"\x45\x01", public), (b"\x44\x03", cdf), (b"\x43\x01", cert),
             ]
    more_files, more_lines = extra(os.path.join(p15.OUT, "rsa-key.pem")) if extra else ([], [])
    if not words:
        if not extra:
            files.append((KEY_FILE, bytes(2)))
    else:
        files = [(fid, in_words(content)) for fid, content in files]
        ef_dir = in_words(ef_dir)
    with open(os.path.join(p15.OUT, "image.txt"), "w") as f:
        f.write("# A PKCS#15 image of the simulated %s card; made by ../%s.\n" % (folder, os.path.basename(sys.argv[0])))
        f.write("ef 3F002F00 %s\n" % ef_dir.hex().upper())
        f.write("df %s %s\n" % (APP.hex().upper(), AID.hex().upper()))
        for fid, content in files:
            f.write("ef %s %s\n" % ((APP + fid).hex().upper(), content.hex().upper()))
        for path, content in more_files:
            f.write("ef %s %s\n" % (path.hex().upper(), content.hex().upper()))
        for line in more_lines:
            f.write(line + "\n")
        f.write("pin %02X %s\n" % (pin_reference, PIN))
        f.write("key %02X sign,decipher %02X rsa-key.pem\n" % (key_number, pin_reference))


def main():
    for family in FAMILIES:
        write_image(*family)


if __name__ == "__main__":
    main()
