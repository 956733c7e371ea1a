#!/usr/bin/env python3
"""Writes iasecc/image-room.txt: the simulated IAS ECC card's image
(iasecc/image.txt) with room for new objects: its directory files PrKDF
4402, CDF 4403 and PuKDF 4404 padded with zero bytes to 1024 bytes, so that
a profile can add the records of new keys and certificates.

Run it from anywhere: python3 tests/data/make_iasecc_room_image.py
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ROOM = 1024
DIRECTORIES = ("3F0050004402", "3F0050004403", "3F0050004404")


def main():
    with open(os.path.join(HERE, "iasecc", "image.txt")) as f:
        lines = f.read().splitlines()
    out = ["# The IAS ECC image with room in its directory files; made by ../make_iasecc_room_image.py."]
    for line in lines:
        if line.startswith("#"):
            continue
        parts = line.split()
        if parts[:1] == ["ef"] and parts[1] in DIRECTORIES:
            content = bytes.fromhex(parts[2])
            line = "ef %s %s" % (parts[1], (content + bytes(ROOM - len(content))).hex().upper())
        out.append(line)
    with open(os.path.join(HERE, "iasecc", "image-room.txt"), "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
