#!/usr/bin/env python3
"""Writes the card images of the simulated SND (CosmopolIC) card and of the
Proton / Prisma EP card, in the form tests/cardsim/CardImage.h reads, with
their RSA-1024 key pairs (PEM, made by OpenSSL) beside them.

snd/image.txt, a PKCS#15 application whose private keys are listed in the
card's own key directory rather than in a PKCS#15 PrKDF:
  3F00 2F00  EF(DIR): the PKCS#15 application template, path 3F00 5015
  3F00 5015  the application DF
       5031  EF(ODF): PrKDF 4401, CDF 4403, AODF 4402 (paths in the DF)
       5032  EF(TokenInfo), serial "534E44000001"
       4401  the card's key directory: 164 bytes, the identifiers of its
             two keys (SHA-1 of the modulus) at bytes 30-49 and 121-140
       4402  AODF: PIN 1 "1234" (authId 01, reference 01) and PIN 2 "5678"
             (authId 02, reference 02)
       4403  CDF: the two keys' certificates, in 4301 and 4302
       4B01  key file of key 01 (PIN 1), 4B02 of key 02 (PIN 2)
proton/image.txt: a serial file 3F00 0002, the application DF 3F00 4D50
(named A0 00 00 00 18 50 52 49 53 41) with a data file 0101, PIN 1 "1234"
and key 01.

Run it from anywhere: python3 tests/data/make_snd_image.py
"""
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_cardos_pkcs15_image as p15  # noqa: E402

AID = bytes.fromhex("A000000063504B43532D3135")
APP = bytes.fromhex("3F005015")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def key_and_certificate(folder, work, name, subject):
    key = os.path.join(folder, name + ".pem")
    cert = os.path.join(work, name + ".der")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key)
    openssl("req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "3650", "-sha256", "-outform", "DER",
            "-out", cert)
    modulus = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-modulus"], check=True,
                             capture_output=True, text=True).stdout.strip().split("=")[1]
    with open(cert, "rb") as f:
        return f.read(), hashlib.sha1(bytes.fromhex(modulus)).digest()


def key_directory(first, second):
    """The card's own directory: a record per key with the identifier at
    bytes 30-49 and 121-140, the rest the card's own bookkeeping."""
    data = bytearray(range(164))
    data[30:50] = first
    data[121:141] = second
    return bytes(data)


def write_snd():
    folder = os.path.join(HERE, "snd")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        cert1, id1 = key_and_certificate(folder, work, "key-aut", "/CN=SND Test Authentication")
        cert2, id2 = key_and_certificate(folder, work, "key-sign", "/CN=SND Test Signature")
    label = b"SND PKI"
    ddo = p15.path(b"\x50\x31") + p15.implicit_path(0, b"\x50\x32")
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(label)]) + label + \
        b"\x51" + bytes([len(APP)]) + APP + b"\x73" + bytes([len(ddo)]) + ddo
    ef_dir = b"\x61" + bytes([len(template)]) + template
    from pyasn1.type import char  # noqa: E402
    token_info = p15.sequence(p15.integer(0), p15.octets(bytes.fromhex("534E44000001")), p15.utf8("uvn"),
                              p15.implicit(0, char.UTF8String("SND test card")), p15.bits(1))
    aodf = p15.pin_object("PIN 1", (1, 4), b"\x01", 0x01) + p15.pin_object("PIN 2", (1, 4), b"\x02", 0x02)
    cdf = p15.certificate_object("Authentication certificate", id1, b"\x43\x01") + \
        p15.certificate_object("Signature certificate", id2, b"\x43\x02")
    odf = b"".join(p15.context(kind, p15.path(fid))
                   for kind, fid in [(0, b"\x44\x01"), (4, b"\x44\x03"), (8, b"\x44\x02")])
    files = [(b"\x50\x31", odf), (b"\x50\x32", token_info), (b"\x44\x01", key_directory(id1, id2)),
             (b"\x44\x02", aodf), (b"\x44\x03", cdf), (b"\x43\x01", cert1), (b"\x43\x02", cert2),
             (b"\x4B\x01", bytes(4)), (b"\x4B\x02", bytes(4))]
    with open(os.path.join(folder, "image.txt"), "w") as f:
        f.write("# The simulated SND card; made by ../make_snd_image.py.\n")
        f.write("ef 3F002F00 %s\n" % ef_dir.hex().upper())
        f.write("df %s %s\n" % (APP.hex().upper(), AID.hex().upper()))
        for fid, content in files:
            f.write("ef %s %s\n" % ((APP + fid).hex().upper(), content.hex().upper()))
        f.write("pin 01 1234\n")
        f.write("pin 02 5678\n")
        f.write("key 01 sign,decipher 01 key-aut.pem\n")
        f.write("key 02 sign 02 key-sign.pem\n")


def write_proton():
    folder = os.path.join(HERE, "proton")
    os.makedirs(folder, exist_ok=True)
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
            os.path.join(folder, "rsa-key.pem"))
    with open(os.path.join(folder, "image.txt"), "w") as f:
        f.write("# The simulated Proton card; made by ../make_snd_image.py.\n")
        f.write("ef 3F000002 0000303900070000\n")
        f.write("df 3F004D50 A0000000185052495341\n")
        f.write("ef 3F004D500101 %s\n" % bytes(range(40)).hex().upper())
        f.write("pin 01 1234\n")
        f.write("key 01 sign,decipher 01 rsa-key.pem\n")


def main():
    write_snd()
    write_proton()


if __name__ == "__main__":
    main()
