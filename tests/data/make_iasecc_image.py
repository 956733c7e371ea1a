#!/usr/bin/env python3
"""Writes the ISO/IEC 7816-15 card image of the simulated IAS ECC card.

The image (iasecc/image.txt) lists the card's DFs, EFs, PIN and keys in the
form tests/cardsim/CardImage.h reads; the key pairs (PEM) lie beside it.
OpenSSL makes the keys and the self-signed certificates, pyasn1 encodes the
ISO/IEC 7816-15 structures (the helpers of make_cardos_pkcs15_image.py):

  3F00 D003  EF(SN.ICC): 5A 0A and the card's serial number
  3F00 2F01  EF(ATR/INFO): card capabilities (47) and the extended length
             information (7F66) of ISO 7816-4
  3F00 2F00  EF(DIR): the application template of the ISO 7816-15
             application, with a DDO naming EF(ODF) 5031 and EF(TokenInfo)
             5032
  3F00 5000  the application DF (AID E8 28 BD 08 0F, the ISO 7816-15
             application prefix, and "uvn-PKI")
       5031  EF(ODF):  PrKDF 4402, PuKDF 4404, CDF 4403, AODF 4401
       5032  EF(TokenInfo)
       4401  AODF: the user PIN (local reference 81, authId 01)
       4402  PrKDF: RSA-2048 key (id 01, key reference 01), EC P-256 key
             (id 02, key reference 02), both in the application DF
       4404  PuKDF: the two public keys, in 4501 and 4502
       4403  CDF: one certificate per key, in 4301 and 4302

Run it from anywhere: python3 tests/data/make_iasecc_image.py
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_cardos_pkcs15_image as p15  # noqa: E402
from pyasn1.type import char, univ  # noqa: E402

p15.OUT = os.path.join(HERE, "iasecc")
AID = bytes.fromhex("E828BD080F") + b"uvn-PKI"
APP = bytes.fromhex("3F005000")
PIN = "1234"
PIN_REFERENCE = 0x81
# Card capabilities: selection by full and partial DF name, by path and by
# file identifier; data units of one byte; command chaining, no extended
# Lc/Le.  Extended length information: 255 bytes sent, 256 received.
ATR_INFO = bytes.fromhex("4703F4010080") + bytes.fromhex("7F6608020200FF02020100")
SERIAL = bytes.fromhex("0102030405060708090F")


def main():
    os.makedirs(p15.OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        rsa_cert = p15.make_key_and_certificate(work, "rsa", "RSA", "/CN=IAS ECC Test RSA")
        ec_cert = p15.make_key_and_certificate(work, "ec", "EC", "/CN=IAS ECC Test EC")
        rsa_public = p15.public_key(work, "rsa")
        ec_public = p15.public_key(work, "ec")

    label = b"IAS ECC PKI"
    ddo = p15.der(univ.ObjectIdentifier("1.2.840.113549.1.15.2")) + p15.path(b"\x50\x31") + \
        p15.implicit_path(0, b"\x50\x32")
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(label)]) + label + \
        b"\x51" + bytes([len(APP)]) + APP + b"\x73" + bytes([len(ddo)]) + ddo
    ef_dir = b"\x61" + bytes([len(template)]) + template
    token_info = p15.sequence(p15.integer(0), p15.octets(SERIAL), p15.utf8("uvn"),
                              p15.implicit(0, char.UTF8String("IAS ECC test card")), p15.bits(1))
    aodf = p15.pin_object("User PIN", (1, 4), b"\x01", PIN_REFERENCE)
    rsa_key = p15.sequence(p15.sequence(p15.utf8("RSA key"), p15.bits(0), p15.octets(b"\x01")),
                           p15.sequence(p15.octets(b"\x01"), p15.bits(1, 2, 3, 5, 9), p15.der(univ.Boolean(True)),
                                        p15.bits(0, 2, 3, 4), p15.integer(0x01)),
                           p15.context(1, p15.sequence(p15.path(APP), p15.integer(2048))))
    ec_key = p15.sequence(p15.sequence(p15.utf8("EC key"), p15.bits(0), p15.octets(b"\x01")),
                          p15.sequence(p15.octets(b"\x02"), p15.bits(2, 8, 9), p15.der(univ.Boolean(True)),
                                       p15.bits(0, 2, 3, 4), p15.integer(0x02)),
                          p15.context(1, p15.sequence(p15.path(APP))))
    ec_key = b"\xA0" + ec_key[1:]
    rsa_pub = p15.sequence(p15.sequence(p15.utf8("RSA public key")), p15.sequence(p15.octets(b"\x01"), p15.bits(6)),
                           p15.context(1, p15.sequence(p15.path(APP + b"\x45\x01"), p15.integer(2048))))
    ec_pub = p15.sequence(p15.sequence(p15.utf8("EC public key")), p15.sequence(p15.octets(b"\x02"), p15.bits(6)),
                          p15.context(1, p15.sequence(p15.path(APP + b"\x45\x02"))))
    ec_pub = b"\xA0" + ec_pub[1:]
    cdf = p15.certificate_object("RSA certificate", b"\x01", APP + b"\x43\x01") + \
        p15.certificate_object("EC certificate", b"\x02", APP + b"\x43\x02")
    odf = b"".join(p15.context(kind, p15.path(APP + fid))
                   for kind, fid in [(0, b"\x44\x02"), (1, b"\x44\x04"), (4, b"\x44\x03"), (8, b"\x44\x01")])
    files = [(b"\x50\x31", odf), (b"\x50\x32", token_info), (b"\x44\x01", aodf), (b"\x44\x02", rsa_key + ec_key),
             (b"\x44\x04", rsa_pub + ec_pub), (b"\x45\x01", rsa_public), (b"\x45\x02", ec_public),
             (b"\x44\x03", cdf), (b"\x43\x01", rsa_cert), (b"\x43\x02", ec_cert)]
    with open(os.path.join(p15.OUT, "image.txt"), "w") as f:
        f.write("# An ISO 7816-15 image of the simulated IAS ECC card; made by ../make_iasecc_image.py.\n")
        f.write("ef 3F00D003 %s\n" % (b"\x5A" + bytes([len(SERIAL)]) + SERIAL).hex().upper())
        f.write("ef 3F002F01 %s\n" % ATR_INFO.hex().upper())
        f.write("ef 3F002F00 %s\n" % ef_dir.hex().upper())
        f.write("df %s %s\n" % (APP.hex().upper(), AID.hex().upper()))
        for fid, content in files:
            f.write("ef %s %s\n" % ((APP + fid).hex().upper(), content.hex().upper()))
        f.write("pin %02X %s\n" % (PIN_REFERENCE, PIN))
        f.write("key 01 sign,decipher %02X rsa-key.pem\n" % PIN_REFERENCE)
        f.write("key 02 sign,agree %02X ec-key.pem\n" % PIN_REFERENCE)


if __name__ == "__main__":
    main()
