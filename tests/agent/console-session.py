#!/usr/bin/env python3
"""Runs a program in a pseudo-terminal and answers it as a person does.

Usage: console-session.py TRANSCRIPT STEP... -- PROGRAM [ARGS...]
A step is "expect:TEXT" (wait, at most 90 s, for TEXT after what the last
expect matched) or "type:KEYS" (typed one key at a time, with Python escapes
such as \\r and \\x03).  The transcript keeps everything the program wrote,
carriage returns removed.  Prints "exit N" with the program's exit status;
exits 1 when a text does not come.
"""
import os
import pty
import select
import sys
import time


def main():
    transcript = sys.argv[1]
    split = sys.argv.index("--")
    steps, command = sys.argv[2:split], sys.argv[split + 1:]
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    seen = b""
    cursor = 0

    def pump(timeout):
        nonlocal seen
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(master, 4096)
        except OSError:
            return False
        if not data:
            return False
        seen += data.replace(b"\r", b"")
        return True

    def save():
        with open(transcript, "wb") as f:
            f.write(seen)

    for step in steps:
        kind, _, value = step.partition(":")
        if kind == "expect":
            wanted = value.encode()
            end = time.time() + 90
            while seen.find(wanted, cursor) < 0 and time.time() < end:
                if not pump(0.1):
                    break
            at = seen.find(wanted, cursor)
            if at < 0:
                save()
                sys.stderr.write("missing %r in:\n%s\n" % (value, seen.decode(errors="replace")))
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                sys.exit(1)
            cursor = at + len(wanted)
        elif kind == "type":
            for key in value.encode().decode("unicode_escape").encode("latin-1"):
                os.write(master, bytes([key]))
                time.sleep(0.02)
        else:
            sys.exit("unknown step " + step)
    end = time.time() + 30
    while time.time() < end and pump(0.5):
        pass
    _, status = os.waitpid(pid, 0)
    save()
    print("exit %d" % os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
