#!/usr/bin/env python3
"""Writes image.txt: the minidriver files of the simulated .NET card.

The files follow the card's minidriver layout, written here byte by byte:
  cardcf          version, PIN freshness, containers and files freshness
                  (16 bits each, little endian)
  mscp\\cmapfile   86-byte records: 40 UTF-16LE name units, flags,
                  reserved, signature and key-exchange key sizes (little
                  endian)
  mscp\\uvninfo    the custom data info file (big endian): version 0, PIN
                  update time, a second stamp, then entries of a 2-byte
                  length (counting itself) and tag-length-value items
                  (0x80 object number, 0x81 file name, 0x82 label,
                  0x83 application, 0x85 flags, 0x86 size)
  mscp\\uvn00      the labels object: 0x8F token label, 0x8E manufacturer,
                  0x80.. role labels
Usage: make_dotnet_image.py [PRODUCT_NAME]  (the label of the labels
object is the module's product name).
"""
import struct
import sys
from pathlib import Path

PRODUCT = sys.argv[1] if len(sys.argv) > 1 else "Vexlo"


def record(name, flags, signature_bits, exchange_bits):
    units = name.encode("utf-16-le")
    assert len(units) <= 80
    return units.ljust(80, b"\0") + bytes([flags, 0]) + struct.pack("<HH", signature_bits, exchange_bits)


def item(tag, value):
    assert len(value) < 256
    return bytes([tag, len(value)]) + value


def entry(items):
    body = b"".join(items)
    return struct.pack(">H", len(body) + 2) + body


labels = (item(0x8F, b"Vexlo Test Token") + item(0x8E, b"Vexlo Card Works") + item(0x80, b"User")
          + item(0x81, b"Administrator") + item(0x82, b"Signing"))
info = bytes([0]) + struct.pack(">II", 0, 0) + entry([
    item(0x80, struct.pack(">I", 0x80000001)),
    item(0x81, b"mscp\\uvn00"),
    item(0x82, PRODUCT.encode()),
    item(0x83, b".NET Smart Card Labels"),
    item(0x85, struct.pack(">I", 0x81)),
    item(0x86, struct.pack(">I", len(labels))),
])
# One container with a key-exchange key whose CKA_ID is kept as "0x" hex.
cmap = record("0xA1B2C3", 0x03, 0, 2048)
cardcf = bytes([0, 3]) + struct.pack("<HH", 5, 7)

lines = [
    "# The minidriver files of the simulated .NET card; made by make_dotnet_image.py.",
    "version 7.2.0.4",
    "free 15 60000",
    "file cardcf " + cardcf.hex().upper() + " 060604",
    "file mscp\\cmapfile " + cmap.hex().upper() + " 060604",
    "file mscp\\uvninfo " + info.hex().upper() + " 060604",
    "file mscp\\uvn00 " + labels.hex().upper() + " 060604",
]
Path(__file__).with_name("image.txt").write_text("\n".join(lines) + "\n")
