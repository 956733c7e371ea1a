#!/usr/bin/env python3
"""Writes two variants of the PKCS#15 CardOS card of cardos-pkcs15/image.txt
(made by make_cardos_pkcs15_image.py), with the same files, PINs and keys
but for what is said here.

image-pin-padded.txt: the PINs stored as a CardOS card's PIN objects hold
them, padded with zero bytes to the 8 bytes that the AODF gives as their
storedLength, and the AODF's PIN flags with needsPadding set (so that the
AODF says how the card holds them).

image-key-slots.txt: the EC private key (ID 46) under the second user PIN
"Signature PIN" (authId 04, reference 84) in place of the user PIN, so
that the card shows it and its certificate in the card's second slot while
the certificate itself (no authId of its own) names the first slot as the
slot of its key.

image-room.txt: the padded PINs of image-pin-padded.txt, and room to
write:
  - the directory files PrKDF 4402, CDF 4403, PuKDF 4404 and DODF 4405 are
    1024 bytes long, their entries followed by zero bytes, so that new
    entries fit;
  - 3F00 5015 4700 is a free area of 4096 zero bytes;
  - 3F00 5015 5033 is EF(UnusedSpace) (PKCS#15 v1.1, UnusedSpace), 512
    bytes: one entry naming the whole of 4700 (path, index 0, length 4096)
    without authId, with the access rule "read: always" (room for public
    objects, not for keys), then zero bytes.
pyasn1 encodes the UnusedSpace entry.

Run it from anywhere: python3 tests/data/make_cardos_image_variants.py
"""
import os

from pyasn1.codec.der import encoder
from pyasn1.type import namedtype, tag, univ

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "cardos-pkcs15")
APP = "3F005015"
AREA = "4700"
AREA_SIZE = 4096
UNUSED_SPACE_SIZE = 512
DIRECTORY_SIZE = 1024
DIRECTORIES = ("4402", "4403", "4404", "4405")


class Path(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("path", univ.OctetString()),
        namedtype.OptionalNamedType("index", univ.Integer()),
        namedtype.OptionalNamedType(
            "length", univ.Integer().subtype(implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 0))),
    )


class AccessControlRule(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("accessMode", univ.BitString()),
        namedtype.NamedType("securityCondition", univ.Null()),  # always
    )


class UnusedSpace(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType("path", Path()),
        namedtype.OptionalNamedType("accessControlRules", univ.SequenceOf(componentType=AccessControlRule())),
    )


def unused_space():
    area = Path()
    area["path"] = bytes.fromhex(APP + AREA)
    area["index"] = 0
    area["length"] = AREA_SIZE
    read = AccessControlRule()
    read["accessMode"] = univ.BitString("1")  # read(0)
    read["securityCondition"] = univ.Null("")
    entry = UnusedSpace()
    entry["path"] = area
    entry["accessControlRules"].append(read)
    return encoder.encode(entry)


# The pinFlags of the AODF's PIN attributes ([1] { SEQUENCE { pinFlags ...):
# user PINs (case-sensitive, initialized), the PUK (also unblockingPin) and
# the SO PIN (also soPin), each with needsPadding (bit 5) added; the BIT
# STRINGs keep their length.
PADDED_FLAGS = {
    "A119301703020348": "A11930170302024C",
    "A11930170302014A": "A11930170302014E",
    "A119301703020049": "A11930170302004D",
}


def write_padded(lines):
    out = ["# The PKCS#15 image of image.txt with padded PINs; made by ../make_cardos_image_variants.py."]
    for line in lines:
        words = line.split()
        if line.startswith("#"):
            continue
        if words[0] == "ef" and words[1] == APP + "4401":
            content = words[2]
            for old, new in PADDED_FLAGS.items():
                assert old in content
                content = content.replace(old, new)
            line = "ef %s %s" % (words[1], content)
        elif words[0] == "pin":
            line = "pin %s %s 8 00" % (words[1], words[2])
        out.append(line)
    with open(os.path.join(OUT, "image-pin-padded.txt"), "w") as f:
        f.write("\n".join(out) + "\n")
    return out[1:]


# The EC key's common object attributes in the PrKDF: label "EC key", flags
# private, authId 01; the authId becomes 04 (one byte, the length stays).
EC_KEY_COMMON = ("300F0C064543206B657903020780040101", "300F0C064543206B657903020780040104")


def write_key_slots(lines, name="image-key-slots.txt", source="image.txt"):
    out = ["# The PKCS#15 image of %s with the EC key under the Signature PIN; "
           "made by ../make_cardos_image_variants.py." % source]
    for line in lines:
        words = line.split()
        if line.startswith("#"):
            continue
        if words[0] == "ef" and words[1] == APP + "4402":
            assert words[2].count(EC_KEY_COMMON[0]) == 1
            line = "ef %s %s" % (words[1], words[2].replace(*EC_KEY_COMMON))
        elif words[0] == "key" and words[1] == "02":
            line = "key 02 %s 84 %s" % (words[2], words[4])
        out.append(line)
    with open(os.path.join(OUT, name), "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    with open(os.path.join(OUT, "image.txt")) as f:
        lines = f.read().splitlines()
    write_key_slots(lines)
    lines = write_padded(lines)
    out = ["# The PKCS#15 image of image.txt with room to write; made by ../make_cardos_image_variants.py."]
    for line in lines:
        words = line.split()
        if line.startswith("#"):
            continue
        if words[0] == "ef" and words[1] in (APP + d for d in DIRECTORIES):
            content = bytes.fromhex(words[2])
            assert len(content) <= DIRECTORY_SIZE
            line = "ef %s %s" % (words[1], (content + bytes(DIRECTORY_SIZE - len(content))).hex().upper())
        out.append(line)
        if words[0] == "ef" and words[1] == APP + "5032":
            space = unused_space()
            out.append("ef %s%s %s" % (APP, "5033", (space + bytes(UNUSED_SPACE_SIZE - len(space))).hex().upper()))
            out.append("ef %s%s %s" % (APP, AREA, bytes(AREA_SIZE).hex().upper()))
    with open(os.path.join(OUT, "image-room.txt"), "w") as f:
        f.write("\n".join(out) + "\n")
    write_key_slots(out, "image-room-key-slots.txt", "image-room.txt")


if __name__ == "__main__":
    main()
