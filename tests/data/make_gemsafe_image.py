#!/usr/bin/env python3
"""Writes the GemSAFE card image (gemsafe/image.txt) for the simulated
Gemplus cards ("gemxpresso": the layout of the later cards).

OpenSSL makes two RSA-2048 keys (gemsafe/key-3.pem, key-4.pem: the card's
key numbers 3 and 4) and a self-signed certificate for each (key-3.der,
key-4.der), and a third certificate (private.der) of key 3 whose entry has
no key entry of its own.  The object tables are written here
in their compact format:

  3F00 1600        the application DF, named A0 00 00 00 18 0A 00 00 01 63 42 00
       0003        card information: the 32-byte label, then the tags 07
                   (PIN change allowed) and 02 (PIN format 2)
       0004        public table: two header bytes; the directory (entry type,
                   2-byte attribute mask, key set, key number; end byte 00);
                   records of a length (1 byte, or 2 with bit 15 set), the
                   object number and the value, in object order
       0002        private table, the same format
  PIN 01 "1234", stored as 8 bytes padded with zeros.

Public table objects: 0 the certificate of key 3 with ID 45 ("Signing
key", sign), 1 the certificate of key 4 without ID ("Deciphering key",
sign and decipher), 2 the private key 3 with ID 45.  A public-key entry
whose mask has no attribute bits (no key-set byte, no object) stands
between them.  Private table: 0 the private key 4 without ID (paired through
the digest identifier of its certificate), 1 a certificate with ID 47 and
no key ("Private certificate").

gemsafe/image-gpk.txt holds the same tables in the GPK layout (card type
13): the application DF 3F00 0200 named A0 00 00 00 18 0F 00 00 01 63 00 01
04, the tables 0004 and 0002 without the two header bytes in files of 4096
bytes (zero-filled), no card
information, the keys under PIN 00.

Run it from anywhere: python3 tests/data/make_gemsafe_image.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_cardos_pkcs15_image as p15  # noqa: E402

OUT = os.path.join(HERE, "gemsafe")
AID = bytes.fromhex("A0000000180A000001634200")
BASE = "3F001600"
GPK_AID = bytes.fromhex("A0000000180F00000163000104")
GPK_BASE = "3F000200"

APPLICATION, ID, ISSUER, LABEL, SERIAL, SUBJECT, VALUE, PARAM, KEY_NUMBER, KEYSET = (
    0x001, 0x004, 0x008, 0x010, 0x020, 0x080, 0x100, 0x200, 0x400, 0x800)
ORDER = [APPLICATION, ID, ISSUER, LABEL, SERIAL, SUBJECT, VALUE, PARAM, KEY_NUMBER, KEYSET]
SIGN, DECIPHER = 0x1000, 0x2000


def key_and_certificate(folder, name, subject, key=None):
    """A new RSA-2048 key <name>.pem (or the given one) and its self-signed
    certificate <name>.der in the folder; the certificate's bytes."""
    if key is None:
        key = os.path.join(folder, name + ".pem")
        p15.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
    cert = os.path.join(folder, name + ".der")
    p15.openssl("req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "3650", "-sha256",
                "-outform", "DER", "-out", cert)
    with open(cert, "rb") as f:
        return f.read()


def record(number, value):
    """One data record: the length (two bytes from 0x80 on), the object
    number, the value."""
    if len(value) < 0x80:
        head = bytes([len(value)])
    else:
        head = (0x8000 | len(value)).to_bytes(2, "big")
    return head + bytes([number]) + value


def table(entries, header=True):
    """entries: (type, mask, key set, key number, {attribute: value}) or raw
    directory bytes (entries that are no objects); the later layout begins
    with two bytes (the length of the rest), the GPK layout does not."""
    directory = b""
    data = b""
    number = 0
    for entry in entries:
        if isinstance(entry, bytes):
            directory += entry
            continue
        kind, mask, key_set, key_number, values = entry
        directory += bytes([kind]) + mask.to_bytes(2, "big") + bytes([key_set, key_number])
        for bit in ORDER:
            if mask & bit:
                data += record(number, values[bit])
        number += 1
    body = directory + b"\x00" + data
    return len(body).to_bytes(2, "big") + body if header else body


def main():
    os.makedirs(OUT, exist_ok=True)
    cert3 = key_and_certificate(OUT, "key-3", "/CN=GemSAFE Signing")
    cert4 = key_and_certificate(OUT, "key-4", "/CN=GemSAFE Deciphering")
    cert_private = key_and_certificate(OUT, "private", "/CN=GemSAFE Private", key=os.path.join(OUT, "key-3.pem"))
    public_entries = [
        (0x05, ID | LABEL | VALUE | SIGN, 1, 3, {ID: b"\x45", LABEL: b"Signing key", VALUE: cert3}),
        # A public key without attributes: no key-set byte, no object.
        bytes([0x01, 0x10, 0x00, 0x07]),
        (0x05, LABEL | VALUE | DECIPHER, 2, 4, {LABEL: b"Deciphering key", VALUE: cert4}),
        (0x03, ID | LABEL | KEY_NUMBER | SIGN, 1, 3, {ID: b"\x45", LABEL: b"Signing key", KEY_NUMBER: b"\x03"}),
    ]
    private_entries = [
        (0x03, LABEL | KEY_NUMBER | DECIPHER, 2, 4, {LABEL: b"Deciphering key", KEY_NUMBER: b"\x04"}),
        (0x05, ID | LABEL | VALUE, 3, 5, {ID: b"\x47", LABEL: b"Private certificate", VALUE: cert_private}),
    ]
    public, private = table(public_entries), table(private_entries)
    label = b"GemSAFE Test Card"
    information = label + b"\x00" * (32 - len(label)) + b"\x07\x02"
    with open(os.path.join(OUT, "image.txt"), "w") as f:
        f.write("# The GemSAFE application of a simulated Gemplus card; made by ../make_gemsafe_image.py.\n")
        f.write("df %s %s\n" % (BASE, AID.hex().upper()))
        for fid, content in [("0003", information), ("0004", public), ("0002", private)]:
            f.write("ef %s%s %s\n" % (BASE, fid, content.hex().upper()))
        f.write("pin 01 1234 8 00\n")
        f.write("key 03 sign,decipher 01 key-3.pem\n")
        f.write("key 04 sign,decipher 01 key-4.pem\n")
    # The GPK layout (card type 13): the application named by its AID below
    # the MF, the tables from byte 0, no card information, PIN reference 00
    # (format 4: zero-terminated and padded with FF, which a card image
    # cannot write: the tests store it).
    with open(os.path.join(OUT, "image-gpk.txt"), "w") as f:
        f.write("# The GemSAFE application of a simulated GPK card; made by ../make_gemsafe_image.py.\n")
        f.write("df %s %s\n" % (GPK_BASE, GPK_AID.hex().upper()))
        for fid, content in [("0004", table(public_entries, False)), ("0002", table(private_entries, False))]:
            # A GPK's files are of 4096 bytes.
            content += bytes(4096 - len(content))
            f.write("ef %s%s %s\n" % (GPK_BASE, fid, content.hex().upper()))
        f.write("key 03 sign,decipher 00 key-3.pem\n")
        f.write("key 04 sign,decipher 00 key-4.pem\n")


if __name__ == "__main__":
    main()
