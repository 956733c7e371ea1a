#!/usr/bin/env python3
"""Makes idprime-md-files.txt, the card image that gives the simulated
IDPrime MD card (cardsim_server --family idprime-md) the minidriver files
and the applet's control files, each a 2-byte EF under 3F00, laid out from
the descriptions of the records (all numbers big-endian but those of the
cache file and the container map, which are little-endian):

- 0202 cardcf: version, PIN, containers and files freshness;
- 0001 card information (25 bytes): free memory, containers allowed, free;
- 0002 key information, 11 bytes a container;
- 0005 key map, 8 bytes a key slot (the card is of the key-map variant);
- 0004 PIN policies (14 bytes) and 0003 credentials (13 bytes): PIN1,
  PIN2 (a signature PIN given for every use), the PUK and the
  administrator key;
- 0012 and 0102, read and not used;
- 0101 the file list: a count, then 21 bytes a file (id, size, name and
  directory of 8 characters, flags 1 public / 17 private);
- 0204 mscp\\cmapfile: 86 bytes a container (UTF-16 name, flags, sizes);
- C000 mscp\\kxc00: the certificate of container 0, compressed (01 00,
  its length, a zlib stream);
- D000 Vexlo\\dat00: a public data record (a SEQUENCE of [0]..[5]);
- D101 Vexlo\\sec01: a private data record (listed after the PIN);
- 0110 p11\\tinfo: the stored token label;
- A000 Vexlo\\labels: a SEQUENCE a container of its index (OCTET STRING)
  and its labels: [0] private key, [1] public key, [2] certificate.

The card is of the key-map variant, whose PINs are kept padded to 16
bytes with zeros: PIN1 "1234" (reference 11), PIN2 "567890" (83).
Container 0 holds the key-exchange key 01 (rsa-key.pem, the family's key)
with its certificate, its name the id in Base64 behind "Vexlo-1-";
container 1 the signature key 02 of PIN2 (rsa-sign-key.pem), named by the
printable id "sign" behind "Vexlo-0-", with no certificate.  The key and
certificate files are made once with OpenSSL when missing:
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-sign-key.pem
  openssl req -x509 -new -key rsa-key.pem -subj "/CN=IDPrime MD Test" -days 7300 -outform DER -out idprime-md-cert.der
"""
import base64
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
# The id of container 0: twenty bytes, some not printable.
CONTAINER0_ID = bytes(range(0xA0, 0xB4))


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


def ensure_keys():
    sign = os.path.join(HERE, "rsa-sign-key.pem")
    cert = os.path.join(HERE, "idprime-md-cert.der")
    if not os.path.exists(sign):
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", sign)
    if not os.path.exists(cert):
        openssl("req", "-x509", "-new", "-key", os.path.join(HERE, "rsa-key.pem"), "-subj",
                "/CN=IDPrime MD Test", "-days", "7300", "-outform", "DER", "-out", cert)
    return open(cert, "rb").read()


def name8(text):
    raw = text.encode("ascii")
    assert len(raw) <= 8
    return raw + bytes(8 - len(raw))


def file_entry(fid, size, name, directory, flags):
    return struct.pack(">HH", fid, size) + name8(name) + name8(directory) + bytes([flags])


def container(name, flags, signature_bits, exchange_bits):
    utf16 = name.encode("utf-16-le")
    assert len(utf16) <= 80
    return utf16 + bytes(80 - len(utf16)) + bytes([flags, 0]) + struct.pack("<HH", signature_bits,
                                                                              exchange_bits)


def key_info(credential_mask, exchange_bits, signature_bits, exchange_kind, signature_kind, generated):
    record = bytearray(11)
    record[0] = 1
    record[1] = credential_mask
    record[2] = 1 if generated and signature_bits else 0
    record[3] = 1 if generated and exchange_bits else 0
    record[4:6] = struct.pack(">H", signature_bits)
    record[6:8] = struct.pack(">H", exchange_bits)
    record[8] = signature_kind
    record[9] = exchange_kind
    return bytes(record)


def key_map_entry(kind, reference, container_index, purpose, bits, pin):
    return bytes([kind, reference, container_index, 0, purpose]) + struct.pack(">H", bits) + bytes([pin])


def credential(kind, unblock_mask, use_mode=0):
    record = bytearray(13)
    record[0] = 1
    record[2] = kind
    record[3] = unblock_mask
    record[4] = use_mode
    return bytes(record)


def policy(minimum, maximum, charset, unblock=1):
    record = bytearray(14)
    record[1] = minimum
    record[2] = maximum
    record[3] = charset
    record[12] = unblock
    return bytes(record)


def der(tag, value):
    assert len(value) < 0x10000
    if len(value) < 0x80:
        return bytes([tag, len(value)]) + value
    if len(value) < 0x100:
        return bytes([tag, 0x81, len(value)]) + value
    return bytes([tag, 0x82]) + struct.pack(">H", len(value)) + value


def number(value):
    raw = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    return b"\x00" + raw if raw[0] & 0x80 else raw


def data_record(object_number, flags, application, object_id, label, value):
    items = (der(0x80, number(object_number)) + der(0x81, number(flags)) + der(0x82, application) +
             der(0x83, object_id) + der(0x84, label) + der(0x85, value))
    return der(0x30, items)


def main():
    certificate = ensure_keys()
    compressed = b"\x01\x00" + struct.pack("<H", len(certificate)) + zlib.compress(certificate, 9)
    cardcf = bytes([0x00, 0x01]) + struct.pack("<HH", 2, 3)
    card_info = struct.pack(">I", 0x10000) + bytes([15, 13]) + bytes(19)
    key_information = (key_info(0x01, 2048, 0, 1, 0, True) + key_info(0x02, 0, 2048, 0, 2, False))
    key_map = (key_map_entry(1, 0x01, 0, 2, 2048, 1) + key_map_entry(2, 0x02, 1, 1, 2048, 4) +
               key_map_entry(0, 0x03, 0, 2, 2048, 1))
    credentials = (credential(1, 0x0C) + credential(1, 0x0C, 3) + credential(6, 0x08) + credential(4, 0))
    policies = (policy(4, 16, 1) + policy(6, 16, 1) + policy(8, 16, 1) + policy(24, 24, 31))
    cmap = (container("Vexlo-1-" + base64.b64encode(CONTAINER0_ID).decode(), 3, 0, 2048) +
            container("Vexlo-0-sign", 1, 2048, 0))
    record = data_record(0x80000001, 1, b"IDPrime test", b"", b"Card note", b"a note kept on the card")
    secret = data_record(0x80000001, 0, b"IDPrime test", bytes.fromhex("06032A0304"), b"Private note",
                         b"kept behind PIN1")
    label = b"\x01\x20" + b"IDPrime MD test card".ljust(32)
    labels = (der(0x30, der(0x04, b"\x00") + der(0x80, b"Exchange key") + der(0x81, b"Exchange public key") +
                  der(0x82, b"Exchange certificate")) +
              der(0x30, der(0x04, b"\x01") + der(0x80, b"Signature key")))
    files = [
        (0x0202, "cardcf", "", 1, cardcf),
        (0x0204, "cmapfile", "mscp", 1, cmap),
        (0xC000, "kxc00", "mscp", 1, compressed),
        (0xD000, "dat00", "Vexlo", 1, record),
        (0xD101, "sec01", "Vexlo", 17, secret),
        (0x0110, "tinfo", "p11", 1, label),
        (0xA000, "labels", "Vexlo", 1, labels),
    ]
    controls = [(0x0001, card_info), (0x0002, key_information), (0x0003, credentials),
                (0x0004, policies), (0x0005, key_map)]
    write_image("idprime-md-files.txt", ["# The minidriver and control files of the simulated IDPrime MD card;",
                                         "# made by make-idprime-md-files.py.",
                                         "pin 11 1234 16 00",
                                         "pin 83 567890 16 00",
                                         "key 02 sign 83 rsa-sign-key.pem"], controls, files, 8)
    write_room(certificate, compressed, cardcf, credentials, policies, cmap[:86])


def write_room(certificate, compressed, cardcf, credentials, policies, container0):
    """idprime-md-room.txt: a card with room to write.  Six containers, of
    which container 0 alone is in use and protected (bit 7 of its key
    flags): its key-exchange key 01 and compressed certificate; five free
    key slots of 2048 bits (four key exchange of PIN1, one signature of
    PIN2); a file list of 16 entries; no labels file."""
    card_info = struct.pack(">I", 0x10000) + bytes([6, 5]) + bytes(19)
    protected = bytearray(key_info(0x01, 2048, 0, 1, 0, True))
    protected[3] |= 0x80
    key_information = bytes(protected) + bytes(11 * 5)
    key_map = (key_map_entry(1, 0x01, 0, 2, 2048, 1) + key_map_entry(0, 0x03, 0, 2, 2048, 1) +
               key_map_entry(0, 0x04, 0, 2, 2048, 1) + key_map_entry(0, 0x05, 0, 2, 2048, 1) +
               key_map_entry(0, 0x06, 0, 2, 2048, 1) + key_map_entry(0, 0x07, 0, 1, 2048, 4))
    cmap = container0 + bytes(86 * 5)
    files = [
        (0x0202, "cardcf", "", 1, cardcf),
        (0x0204, "cmapfile", "mscp", 1, cmap),
        (0xC000, "kxc00", "mscp", 1, compressed),
    ]
    controls = [(0x0001, card_info), (0x0002, key_information), (0x0003, credentials),
                (0x0004, policies), (0x0005, key_map)]
    write_image("idprime-md-room.txt", ["# The simulated IDPrime MD card with room to write; made by",
                                        "# make-idprime-md-files.py.",
                                        "pin 11 1234 16 00",
                                        "pin 83 567890 16 00"], controls, files, 16)


def write_image(name, header, controls, files, capacity):
    """The image: the header lines, then every EF (the control files, the
    file list of capacity entries naming the files, 0012, 0102 and the
    files) in the order of its id."""
    file_list = bytes([len(files)])
    for fid, entry_name, directory, flags, content in files:
        file_list += file_entry(fid, len(content), entry_name, directory, flags)
    file_list += bytes(21 * (capacity - len(files)))
    efs = controls + [
        (0x0012, bytes.fromhex("0102030405060708")),
        (0x0101, file_list),
        (0x0102, bytes(16)),
    ] + [(fid, content) for fid, _, _, _, content in files]
    lines = list(header)
    for fid, content in sorted(efs):
        lines.append("ef 3F00%04X %s" % (fid, content.hex().upper()))
    with open(os.path.join(HERE, name), "w") as out:
        out.write("\n".join(lines) + "\n")

if __name__ == "__main__":
    main()
