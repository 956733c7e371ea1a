#!/usr/bin/env python3
"""Drives a stdio host as a browser's native-messaging peer does.

Usage: stdio-driver.py [--plain] [--lines] REQUEST... -- COMMAND [ARGUMENT...]

Starts COMMAND and writes one frame per REQUEST to its standard input: a
4-byte little-endian length and the text {"text":"B64:<Base64 of REQUEST>"}.
Each reply frame is read as a JSON string holding "B64:" and the Base64 of
the reply, and the decoded reply is printed as one line.  With --plain the
requests are sent as they stand and the replies printed as they come.
With --lines the requests given are sent first, then each line of the
driver's own standard input is sent as one more request (a script that
polls decides its next request from the last reply); the host's input is
closed when the driver's input ends.  The input is closed after the last
request; the exit status is 1 when a reply is missing or malformed or the
host fails, else 0.
"""
import base64
import json
import struct
import subprocess
import sys


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(stream):
    prefix = read_exactly(stream, 4)
    if prefix is None:
        return None
    (length,) = struct.unpack("<I", prefix)
    return read_exactly(stream, length)


def write_frame(stream, text):
    stream.write(struct.pack("<I", len(text)) + text)
    stream.flush()


def wrap(request):
    encoded = base64.b64encode(request.encode()).decode()
    return json.dumps({"text": "B64:" + encoded}, separators=(",", ":")).encode()


def unwrap(reply):
    text = json.loads(reply.decode())
    if not isinstance(text, str) or not text.startswith("B64:"):
        raise ValueError("not a quoted B64 reply: %r" % reply)
    return base64.b64decode(text[4:], validate=True).decode()


def main(arguments):
    plain = False
    lines = False
    while arguments and arguments[0] in ("--plain", "--lines"):
        if arguments[0] == "--plain":
            plain = True
        else:
            lines = True
        arguments = arguments[1:]
    if "--" not in arguments:
        sys.stderr.write(__doc__)
        return 2
    split = arguments.index("--")
    requests, command = arguments[:split], arguments[split + 1:]
    if not command:
        sys.stderr.write(__doc__)
        return 2
    host = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    status = 0

    def all_requests():
        yield from requests
        if lines:
            for line in sys.stdin:
                yield line.rstrip("\n")

    for request in all_requests():
        write_frame(host.stdin, request.encode() if plain else wrap(request))
        reply = read_frame(host.stdout)
        if reply is None:
            sys.stderr.write("no reply to: %s\n" % request)
            status = 1
            break
        try:
            print(reply.decode() if plain else unwrap(reply), flush=True)
        except ValueError as error:
            sys.stderr.write("%s\n" % error)
            status = 1
            break
    host.stdin.close()
    rest = host.stdout.read()
    if host.wait() != 0:
        sys.stderr.write("the host ended with %d\n" % host.returncode)
        status = 1
    if rest:
        sys.stderr.write("bytes after the last reply: %r\n" % rest)
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
