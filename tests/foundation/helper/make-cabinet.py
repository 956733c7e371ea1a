#!/usr/bin/env python3
"""Writes a cabinet with one uncompressed folder, the stored names exactly
as given (so names no cabinet tool would write can be tried).

Usage: make-cabinet.py OUT [--file NAME SOURCE ATTRIBUTES]...

Every file is stored with the time 2020-05-17 10:20:30 and the attribute
number given (decimal or 0x hex).  The data blocks carry no checksum.
"""
import struct
import sys


def dos_time(year, month, day, hour, minute, second):
    return ((year - 1980) << 9) | (month << 5) | day, (hour << 11) | (minute << 5) | (second // 2)


def main(arguments):
    if not arguments:
        sys.stderr.write(__doc__)
        return 2
    out, rest = arguments[0], arguments[1:]
    files = []
    while rest:
        if rest[0] != "--file" or len(rest) < 4:
            sys.stderr.write(__doc__)
            return 2
        name, source, attributes = rest[1], rest[2], int(rest[3], 0)
        with open(source, "rb") as stream:
            files.append((name.encode("utf-8"), stream.read(), attributes))
        rest = rest[4:]
    date, time = dos_time(2020, 5, 17, 10, 20, 30)
    data = b"".join(content for _, content, _ in files)
    blocks = [data[i:i + 32768] for i in range(0, len(data), 32768)] or [b""]
    entries = b""
    offset = 0
    for name, content, attributes in files:
        entries += struct.pack("<IIHHHH", len(content), offset, 0, date, time, attributes) + name + b"\0"
        offset += len(content)
    header_size, folder_size = 36, 8
    files_offset = header_size + folder_size
    data_offset = files_offset + len(entries)
    body = b"".join(struct.pack("<IHH", 0, len(block), len(block)) + block for block in blocks)
    total = data_offset + len(body)
    header = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, total, 0, files_offset, 0, 3, 1, 1, len(files), 0, 0x1234, 0)
    folder = struct.pack("<IHH", data_offset, len(blocks), 0)
    with open(out, "wb") as stream:
        stream.write(header + folder + entries + body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
