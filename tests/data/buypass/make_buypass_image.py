#!/usr/bin/env python3
"""Makes the card image of the simulated Buypass card with OpenSSL.

Three pockets under UPINO: pocket 0 active (pocket0-key.pem and its
certificate logon-cert.der, issued by a test CA made here and thrown away,
with the client-authentication and smart-card logon purposes and an e-mail
address), pocket 1 with a key and no certificate (pocket1-key.pem), pocket 2
empty.  The image holds the application DF, its pocket table, the pockets'
directory records, the key and certificate files, the pocket command and
default pocket files, the card user file and the card status file; EF(DIR),
the second application and the PINs come with the personality
(tests/cardsim/buypass).  The keys were made once with
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out pocketN-key.pem
"""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
APP = "3F00B000"
AID = "A0000000881022010500" + "01"

COMMON_NAME = "Buypass Test Logon"
# Key usage digitalSignature + keyEncipherment: the bit string's one byte.
KEY_USAGE_LAST, KEY_USAGE_BEFORE = 0xA0, 0x00
# clientAuth (0x0001) and smart-card logon (0x0080).
PURPOSES = 0x0081


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_certificate(tmp):
    ca_key, ca = os.path.join(tmp, "ca-key.pem"), os.path.join(tmp, "ca.pem")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "3650", "-subj", "/C=NO/O=Test CA/CN=Test Buypass CA")
    req = os.path.join(tmp, "req.pem")
    run("openssl", "req", "-new", "-key", os.path.join(HERE, "pocket0-key.pem"),
        "-subj", "/C=NO/O=Buypass Test/CN=" + COMMON_NAME, "-out", req)
    ext = os.path.join(tmp, "ext.cnf")
    with open(ext, "w") as f:
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2\n"
                "subjectAltName=email:test.user@example.com\n")
    out = os.path.join(HERE, "logon-cert.der")
    run("openssl", "x509", "-req", "-in", req, "-CA", ca, "-CAkey", ca_key, "-set_serial", "4242",
        "-days", "3650", "-sha256", "-extfile", ext, "-outform", "DER", "-out", out)
    with open(out, "rb") as f:
        return f.read()


def directory_record(label, last, before, purposes):
    """The 29-byte directory record of a pocket with a certificate."""
    name = label.encode()[:16].ljust(16, b"\0")
    kind = 2 if last & 0x40 else 1
    return name + bytes([last, before, 0x20, purposes & 0xFF, purposes >> 8, kind]) + bytes(7)


def tlv(tag, value):
    return bytes([tag, len(value)]) + value


def entry(state, role):
    return bytes([state, 0, 0, role]) + bytes(10)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        certificate = make_certificate(tmp)
    records = [directory_record(COMMON_NAME, KEY_USAGE_LAST, KEY_USAGE_BEFORE, PURPOSES), bytes(29), bytes(29)]
    table = bytes([3]) + entry(5, 1) + entry(4, 1) + entry(0, 1) + bytes([0])
    status = bytes([0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02])
    # The public data record: the product name and an old change date of
    # PIN type 1, zero-filled to 100 bytes.
    elements = tlv(0x13, b"Vexlo") + tlv(0x80, b"20200101000000Z")
    public = (tlv(0x30, elements) + bytes(100))[:100]
    lines = [
        "# The application of the simulated Buypass card; made by make_buypass_image.py.",
        "df %s %s" % (APP, AID),
        "ef %s1400 %s" % (APP, table.hex().upper()),
        "ef %s1401 %s" % (APP, b"".join(records).hex().upper()),
    ]
    for i, record in enumerate(records):
        lines.append("ef %s141%d %s" % (APP, i, record.hex().upper()))
    for i in range(3):
        lines.append("ef %s120%d" % (APP, i))
    lines.append("ef %s1300 %s" % (APP, certificate.hex().upper()))
    lines += ["ef %s1301" % APP, "ef %s1302" % APP]
    lines += ["ef %s2010 00000000" % APP, "ef %s2030 00" % APP, "ef %s3013" % APP,
              "ef %s3010 %s" % (APP, public.hex().upper()),
              "ef %s3020 %s" % (APP, status.hex().upper())]
    lines += ["key 00 sign,decipher 80 pocket0-key.pem", "key 01 sign,decipher 80 pocket1-key.pem"]
    with open(os.path.join(HERE, "image.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
