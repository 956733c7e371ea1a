#!/usr/bin/env python3
"""Writes the PKCS#15 card image of the simulated CardOS card.

The image (cardos-pkcs15/image.txt) lists the card's DFs, EFs, PIN and keys
in the form tests/cardsim/CardImage.h reads; the key pairs (PEM) lie beside
it.  OpenSSL makes the keys and the self-signed certificates, pyasn1 encodes
the PKCS#15 structures (ISO/IEC 7816-15 / PKCS#15 v1.1):

  3F00 2F00  EF(DIR): the application template of the PKCS#15 application,
             with a DDO naming EF(ODF) 5031 and EF(TokenInfo) 5032
  3F00 5015  the application DF (AID A0 00 00 00 63 50 4B 43 53 2D 31 35)
       5031  EF(ODF):  PrKDF 4402, PuKDF 4404, CDF 4403, DODF 4405, AODF 4401
       5032  EF(TokenInfo)
       4401  AODF: user PIN (local reference 81, authId 01), its PUK
             (reference 82), the SO PIN (reference 83) and a second user
             PIN "Signature PIN" (reference 84, authId 04)
       4402  PrKDF: RSA-2048 key (reference 01), EC P-256 key (reference 02)
       4404  PuKDF: the two public keys, in 4501 and 4502 (SubjectPublicKeyInfo)
       4403  CDF: one certificate per key, in 4301 and 4302
       4405  DODF: a public opaque object "Test data" (4601), a private one
             under the second user PIN (4602), and the card update object
             ("UpdateCount" of application "Vexlo", 4603: two INTEGERs)
       4301, 4302  the certificates (DER)

Beside image.txt it writes the variants the tests use:
  image-no-ddo.txt  EF(DIR) without DDO, no PuKDF, no update object
  image-so-puk.txt  an AODF with only the SO PIN and a PUK
  image-20.txt      twenty certificates in the CDF and the DODF (the bench
                    card)
  image-128.txt     128 data objects with long labels in twelve DODFs, so
                    that the profile's attribute arena must grow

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
PUK = "12345678"
PUK_REFERENCE = 0x82
SO_PIN = "87654321"
SO_REFERENCE = 0x83
PIN2 = "654321"
PIN2_REFERENCE = 0x84
PRODUCT = "Vexlo"
# The card update object: content changed at 2026-01-01 00:00:00 UTC, the
# PIN changed at 2025-12-01 00:00:00 UTC.
UPDATE_TIME = 1767225600
PIN_CHANGE_TIME = 1764547200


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


def pin_object(label, flags, auth_id, reference, kind=1, minimum=4, stored=8, maximum=8, own_auth=None):
    """An AODF PIN object; own_auth is the authId of the PIN that protects
    this one (the PUK's authId for a user PIN)."""
    common = [utf8(label), bits(*flags)] if own_auth is None else [utf8(label), bits(*flags), octets(own_auth)]
    attributes = sequence(bits(*kind_flags(flags)), der(univ.Enumerated(kind)), integer(minimum), integer(stored),
                          integer(maximum), implicit(0, univ.Integer(reference)), octets(b"\x00"))
    return sequence(sequence(*common), sequence(octets(auth_id)), context(1, attributes))


def kind_flags(flags):
    return flags


def data_object(label, application, file_path, auth_id=None, private=False):
    common = [utf8(label), bits(0) if private else bits()]
    if auth_id is not None:
        common.append(octets(auth_id))
    return sequence(sequence(*common), sequence(utf8(application)), context(1, path(file_path)))


def certificate_object(label, key_id, file_path):
    return sequence(sequence(utf8(label)), sequence(octets(key_id)), context(1, sequence(path(file_path))))


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        rsa_cert = make_key_and_certificate(work, "rsa", "RSA", "/CN=CardOS Test RSA")
        ec_cert = make_key_and_certificate(work, "ec", "EC", "/CN=CardOS Test EC")
        rsa_public = public_key(work, "rsa")
        ec_public = public_key(work, "ec")
        extra_certs = []
        for n in range(18):
            cert = os.path.join(work, "extra%d.der" % n)
            openssl("req", "-x509", "-new", "-key", os.path.join(OUT, "rsa-key.pem"), "-subj",
                    "/CN=CardOS Test %d" % n, "-days", "3650", "-sha256", "-outform", "DER", "-out", cert)
            with open(cert, "rb") as f:
                extra_certs.append(f.read())

    auth_id = b"\x01"
    # EF(DIR): application template 61 { AID 4F, label 50, path 51, DDO 73 }.
    app_label = b"CardOS PKCS#15"
    ddo = der(univ.ObjectIdentifier("1.2.840.113549.1.15.2")) + path(b"\x50\x31") + \
        implicit_path(0, b"\x50\x32")

    def ef_dir(with_ddo):
        template = b"\x4F" + bytes([len(AID)]) + AID + b"\x50" + bytes([len(app_label)]) + app_label + \
            b"\x51" + bytes([len(APP)]) + APP
        if with_ddo:
            template += b"\x73" + bytes([len(ddo)]) + ddo
        return b"\x61" + bytes([len(template)]) + template

    # TokenInfo: version 0, serial, manufacturer, [0] label, flags loginRequired.
    token_info = sequence(integer(0), octets(bytes.fromhex("12340012345678")), utf8("Atos"),
                          implicit(0, char.UTF8String("CardOS test token")), bits(1))
    # The PINs: user PIN local, initialized, ASCII numeric, 4 to 8 digits,
    # protected by the PUK (authId 02); the PUK unblockingPin; the SO PIN
    # soPin; the second user PIN.
    user_pin = pin_object("User PIN", (1, 4), auth_id, PIN_REFERENCE, own_auth=b"\x02")
    puk = pin_object("PUK", (1, 4, 6), b"\x02", PUK_REFERENCE, minimum=8)
    so_pin = pin_object("SO PIN", (1, 4, 7), b"\x03", SO_REFERENCE, minimum=8)
    pin2 = pin_object("Signature PIN", (1, 4), b"\x04", PIN2_REFERENCE)
    aodf = user_pin + puk + so_pin + pin2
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
    # Public keys: the SubjectPublicKeyInfo files.
    rsa_pub = sequence(sequence(utf8("RSA public key")), sequence(octets(b"\x45"), bits(6)),
                       context(1, sequence(path(APP + b"\x45\x01"), integer(2048))))
    ec_pub = sequence(sequence(utf8("EC public key")), sequence(octets(b"\x46"), bits(6)),
                      context(1, sequence(path(APP + b"\x45\x02"))))
    ec_pub = b"\xA0" + ec_pub[1:]
    pukdf = rsa_pub + ec_pub
    cdf = certificate_object("RSA certificate", b"\x45", APP + b"\x43\x01") + \
        certificate_object("EC certificate", b"\x46", APP + b"\x43\x02")
    update_value = integer4(UPDATE_TIME) + integer4(PIN_CHANGE_TIME)
    dodf = data_object("Test data", "Test application", APP + b"\x46\x01") + \
        data_object("Signature data", "Test application", APP + b"\x46\x02", auth_id=b"\x04", private=True) + \
        data_object("UpdateCount", PRODUCT, APP + b"\x46\x03", auth_id=auth_id)

    def odf(entries):
        return b"".join(context(kind, path(APP + fid)) for kind, fid in entries)

    def hexline(kind, file_path, data):
        return "%s %s %s\n" % (kind, file_path.hex().upper(), data.hex().upper())

    def write(name, dir_record, odf_entries, files, pins):
        with open(os.path.join(OUT, name), "w") as f:
            f.write("# A PKCS#15 image of the simulated CardOS card; made by ../make_cardos_pkcs15_image.py.\n")
            f.write("df %s %s\n" % (APP.hex().upper(), AID.hex().upper()))
            f.write(hexline("ef", b"\x3F\x00\x2F\x00", dir_record))
            f.write(hexline("ef", APP + b"\x50\x31", odf(odf_entries)))
            f.write(hexline("ef", APP + b"\x50\x32", token_info))
            for fid, content in files:
                f.write(hexline("ef", APP + fid, content))
            for reference, value in pins:
                f.write("pin %02X %s\n" % (reference, value))
            f.write("key 01 sign,decipher %02X rsa-key.pem\n" % PIN_REFERENCE)
            f.write("key 02 sign,agree %02X ec-key.pem\n" % PIN_REFERENCE)

    all_pins = [(PIN_REFERENCE, PIN), (PUK_REFERENCE, PUK), (SO_REFERENCE, SO_PIN), (PIN2_REFERENCE, PIN2)]
    common_files = [(b"\x44\x01", aodf), (b"\x44\x02", prkdf), (b"\x44\x03", cdf), (b"\x43\x01", rsa_cert),
                    (b"\x43\x02", ec_cert)]
    data_files = [(b"\x44\x05", dodf), (b"\x46\x01", b"test data object"), (b"\x46\x02", b"signature data"),
                  (b"\x46\x03", update_value)]
    write("image.txt", ef_dir(True),
          [(0, b"\x44\x02"), (1, b"\x44\x04"), (4, b"\x44\x03"), (7, b"\x44\x05"), (8, b"\x44\x01")],
          common_files + [(b"\x44\x04", pukdf), (b"\x45\x01", rsa_public), (b"\x45\x02", ec_public)] + data_files,
          all_pins)
    write("image-no-ddo.txt", ef_dir(False), [(0, b"\x44\x02"), (4, b"\x44\x03"), (8, b"\x44\x01")], common_files,
          all_pins)
    write("image-so-puk.txt", ef_dir(False), [(0, b"\x44\x02"), (4, b"\x44\x03"), (8, b"\x44\x01")],
          [(b"\x44\x01", puk + so_pin)] + common_files[1:], all_pins)
    # Twenty certificates: the two of the keys and eighteen more.
    many_cdf = cdf + b"".join(certificate_object("Certificate %d" % n, bytes([0x50 + n]),
                                                 APP + bytes([0x43, 0x10 + n])) for n in range(18))
    write("image-20.txt", ef_dir(True), [(0, b"\x44\x02"), (4, b"\x44\x03"), (7, b"\x44\x05"), (8, b"\x44\x01")],
          [(b"\x44\x01", aodf), (b"\x44\x02", prkdf), (b"\x44\x03", many_cdf), (b"\x43\x01", rsa_cert),
           (b"\x43\x02", ec_cert)] + [(bytes([0x43, 0x10 + n]), c) for n, c in enumerate(extra_certs)] +
          data_files, all_pins)
    # 128 data objects with 1200-character labels, eleven or twelve to a
    # DODF (a file stays under 16 KiB): more than the arena's first size.
    big_files = []
    entries = [(0, b"\x44\x02"), (4, b"\x44\x03"), (8, b"\x44\x01")]
    objects = [data_object("Object %03d " % n + "x" * 1200, "Many", APP + b"\x47\x00") for n in range(128)]
    for f in range(12):
        fid = bytes([0x48, f])
        big_files.append((fid, b"".join(objects[f * 11:(f + 1) * 11] if f < 11 else objects[121:])))
        entries.append((7, fid))
    write("image-128.txt", ef_dir(False), entries, common_files + big_files + [(b"\x47\x00", b"many")], all_pins)


def integer4(number):
    """An INTEGER of exactly four content bytes (02 04 ...)."""
    return b"\x02\x04" + number.to_bytes(4, "big")


def implicit_path(number, data):
    """A Path SEQUENCE tagged [number] implicitly (A0 in place of 30)."""
    encoded = path(data)
    return bytes([0xA0 | number]) + encoded[1:]


def public_key(work, name):
    out = os.path.join(work, name + "-pub.der")
    openssl("pkey", "-in", os.path.join(OUT, name + "-key.pem"), "-pubout", "-outform", "DER", "-out", out)
    with open(out, "rb") as f:
        return f.read()


if __name__ == "__main__":
    main()
