#!/usr/bin/env python3
"""Writes the PKCS#15 card image of the simulated CardOS card.

The image (cardos-pkcs15/image.txt) lists the card's DFs, EFs, PIN and keys
in the form tests/cardsim/CardImage.h reads; the key pairs (PEM) lie beside
it.  OpenSSL makes the keys and the self-signed certificates, pyasn1 encodes
the PKCS#15 structures (ISO/IEC 7816-15 / PKCS#15 v1.1):

  3F00 2F00  EF(DIR): the application template of the PKCS#15 application
  3F00 5015  the application DF (AID A0 00 00 00 63 50 4B 43 53 2D 31 35)
       5031  EF(ODF):  PrKDF 4402, CDF 4403, AODF 4401
       5032  EF(TokenInfo)
       4401  AODF: the user PIN, local reference 81
       4402  PrKDF: RSA-2048 key (reference 01), EC P-256 key (reference 02)
       4403  CDF: one certificate per key, in 4301 and 4302
       4301, 4302  the certificates (DER)

Run it from anywhere: python3 tests/data/make_cardos_pkcs15_image.py
"""
import os
import subprocess
import tempfile

from pyasn1.codec.der import encoder
from pyasn1.type import char, tag, univ

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "cardos-pkcs15")
AID = bytes.fromhex("A000000063504B43532D3135")
APP = bytes.fromhex("3F005015")
PIN = "123456"
PIN_REFERENCE = 0x81


def der(value):
    return encoder.encode(value)


def context(number, inner, constructed=True):
    """An explicitly tagged [number] around encoded bytes."""
    form = tag.tagFormatConstructed if constructed else tag.tagFormatSimple
    tagged = univ.Any.tagSet.tagExplicitly(tag.Tag(tag.tagClassContext, form, number))
    return der(univ.Any(inner, tagSet=tagged))


def sequence(*parts):
    """A SEQUENCE of already encoded components."""
    seq = univ.SequenceOf(componentType=univ.Any())
    for i, part in enumerate(parts):
        seq.setComponentByPosition(i, univ.Any(part))
    return der(seq)


def implicit(number, value):
    return der(value.subtype(implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, number)))


def bits(*positions):
    """A named BIT STRING in DER: the given bits set, no trailing zeros."""
    if not positions:
        return der(univ.BitString(""))
    width = max(positions) + 1
    return der(univ.BitString("".join("1" if i in positions else "0" for i in range(width))))


def octets(data):
    return der(univ.OctetString(data))


def integer(number):
    return der(univ.Integer(number))


def utf8(text):
    return der(char.UTF8String(text))


def path(data):
    return sequence(octets(data))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_key_and_certificate(work, name, algorithm, subject):
    key = os.path.join(OUT, name + "-key.pem")
    if algorithm == "RSA":
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
    else:
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    cert = os.path.join(work, name + ".der")
    openssl("req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "3650", "-sha256",
            "-outform", "DER", "-out", cert)
    with open(cert, "rb") as f:
        return f.read()


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        rsa_cert = make_key_and_certificate(work, "rsa", "RSA", "/CN=CardOS Test RSA")
        ec_cert = make_key_and_certificate(work, "ec", "EC", "/CN=CardOS Test EC")

    auth_id = b"\x01"
    # EF(DIR): application template 61 { AID 4F, label 50, path 51 }.
    app_label = b"CardOS PKCS#15"
    template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(app_label)]) + app_label + \
        b"\x51" + bytes([len(APP)]) + APP
    ef_dir = b"\x61" + bytes([len(template)]) + template

    odf = context(0, path(APP + b"\x44\x02")) + context(4, path(APP + b"\x44\x03")) + \
        context(8, path(APP + b"\x44\x01"))
    # TokenInfo: version 0, serial, manufacturer, [0] label, flags loginRequired.
    token_info = sequence(integer(0), octets(bytes.fromhex("12340012345678")), utf8("Atos"),
                          implicit(0, char.UTF8String("CardOS test token")), bits(1))
    # The PIN: local, initialized, needs-padding off; ASCII numeric, 4 to 8
    # digits, reference 81.
    pin_attributes = sequence(bits(1, 4), der(univ.Enumerated(1)), integer(4), integer(8), integer(8),
                              implicit(0, univ.Integer(PIN_REFERENCE)), octets(b"\x00"))
    aodf = sequence(sequence(utf8("User PIN"), bits(0, 1)), sequence(octets(auth_id)),
                    context(1, pin_attributes))
    # Private keys: common object attributes with the PIN's authId, common
    # key attributes (id, usage, native, access flags, key reference), the
    # type attributes with the key DF path.
    rsa_key = sequence(sequence(utf8("RSA key"), bits(0), octets(auth_id)),
                       sequence(octets(b"\x45"), bits(1, 2, 3, 5, 9), der(univ.Boolean(True)),
                                bits(0, 2, 3, 4), integer(0x01)),
                       context(1, sequence(path(APP), integer(2048))))
    # The EC key is [0] of the key CHOICE, tagged implicitly: A0 in place of
    # the SEQUENCE tag.
    ec_key = sequence(sequence(utf8("EC key"), bits(0), octets(auth_id)),
                      sequence(octets(b"\x46"), bits(2, 8, 9), der(univ.Boolean(True)), bits(0, 2, 3, 4),
                               integer(0x02)),
                      context(1, sequence(path(APP))))
    ec_key = b"\xA0" + ec_key[1:]
    prkdf = rsa_key + ec_key
    cdf = sequence(sequence(utf8("RSA certificate")), sequence(octets(b"\x45")),
                   context(1, sequence(path(APP + b"\x43\x01")))) + \
        sequence(sequence(utf8("EC certificate")), sequence(octets(b"\x46")),
                 context(1, sequence(path(APP + b"\x43\x02"))))

    def hexline(kind, file_path, data):
        return "%s %s %s\n" % (kind, file_path.hex().upper(), data.hex().upper())

    with open(os.path.join(OUT, "image.txt"), "w") as f:
        f.write("# The PKCS#15 image of the simulated CardOS card; made by ../make_cardos_pkcs15_image.py.\n")
        f.write("df %s %s\n" % (APP.hex().upper(), AID.hex().upper()))
        f.write(hexline("ef", b"\x3F\x00\x2F\x00", ef_dir))
        f.write(hexline("ef", APP + b"\x50\x31", odf))
        f.write(hexline("ef", APP + b"\x50\x32", token_info))
        f.write(hexline("ef", APP + b"\x44\x01", aodf))
        f.write(hexline("ef", APP + b"\x44\x02", prkdf))
        f.write(hexline("ef", APP + b"\x44\x03", cdf))
        f.write(hexline("ef", APP + b"\x43\x01", rsa_cert))
        f.write(hexline("ef", APP + b"\x43\x02", ec_cert))
        f.write("pin %02X %s\n" % (PIN_REFERENCE, PIN))
        f.write("key 01 sign,decipher %02X rsa-key.pem\n" % PIN_REFERENCE)
        f.write("key 02 sign,agree %02X ec-key.pem\n" % PIN_REFERENCE)


if __name__ == "__main__":
    main()
