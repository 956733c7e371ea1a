"""A raw-socket client of the signing service: how it frames requests.

    scs-framing.py HOST:PORT TRACE DEADLINE_SECONDS

One table of cases, each a few byte strings sent on one connection (with a
pause between them where given) and what must come back: the reasonCode of
each answer in order (version answers count as 200), and whether the
service then closes the connection.  After every case a fresh connection
must get "/version" answered: the service is alive.  A case that must not
be processed names a trace line that must not appear.  Last, sixteen
connections that dribble a head byte by byte hold every slot, and a
seventeenth client must still get "/version" answered within the request
deadline.  Prints one line per case; exit 1 when any fails.
"""
import json
import socket
import sys
import threading
import time

host, port = sys.argv[1].rsplit(":", 1)
port = int(port)
trace_path = sys.argv[2]
deadline = float(sys.argv[3])


def connect(timeout=5.0):
    s = socket.create_connection((host, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Reader:
    """Reads answers (head and Content-Length body) off one connection."""

    def __init__(self, s):
        self.s = s
        self.data = b""
        self.closed = False

    def fill(self, until):
        self.s.settimeout(max(0.01, until - time.monotonic()))
        try:
            chunk = self.s.recv(65536)
        except (socket.timeout, TimeoutError):
            return False
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.data += chunk
        return True

    def answer(self, seconds):
        """The reasonCode of the next answer, or None when none comes."""
        until = time.monotonic() + seconds
        while b"\r\n\r\n" not in self.data:
            if self.closed or not self.fill(until):
                return None
        head, _, rest = self.data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            if self.closed or not self.fill(until):
                return None
            head, _, rest = self.data.partition(b"\r\n\r\n")
        body, self.data = rest[:length], rest[length:]
        fields = json.loads(body) if body else {}
        return int(fields.get("reasonCode", 200))

    def closes(self, seconds):
        """True when the service ends the connection within the time."""
        until = time.monotonic() + seconds
        while not self.closed and time.monotonic() < until:
            self.fill(until)
        return self.closed


def version(extra=b"", http=b"HTTP/1.1"):
    return b"GET /version " + http + b"\r\nHost: x\r\n" + extra + b"\r\n"


def post(path, body, headers=b""):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nOrigin: https://localhost\r\n"
            b"Content-Type: application/json\r\n" + headers + b"\r\n" + body)


SIGN = b'{"content": "AAAA", "contentType": "data", "signatureType": "pkcs7"}'
LENGTH = b"Content-Length: %d\r\n" % len(SIGN)
SIGNED = "SCS - Sign result"

# case, parts (bytes, or a number of seconds to pause), answers, closed,
# a trace line the case must not cause
CASES = [
    ("two pipelined requests", [version() + version()], [200, 200], False, None),
    ("a body longer than its length: the rest is the next request",
     [post(b"/version", b"{}", b"Content-Length: 2\r\n") + version()], [200, 200], False, None),
    ("Connection: close", [version(b"Connection: close\r\n")], [200], True, None),
    ("Connection: keep-alive, close", [version(b"Connection: keep-alive, close\r\n")], [200], True, None),
    ("HTTP/1.0", [version(http=b"HTTP/1.0")], [200], True, None),
    ("HTTP/1.0 with keep-alive", [version(b"Connection: keep-alive\r\n", b"HTTP/1.0")], [200], False, None),
    ("two differing Content-Length", [post(b"/sign", SIGN, LENGTH + b"Content-Length: 5\r\n")], [400], True,
     SIGNED),
    ("one Content-Length of two values", [post(b"/sign", SIGN, b"Content-Length: 5, %d\r\n" % len(SIGN))],
     [400], True, SIGNED),
    ("two equal Content-Length", [post(b"/version", b"{}", b"Content-Length: 2\r\nContent-Length: 2\r\n")],
     [200], False, None),
    ("Transfer-Encoding: chunked", [post(b"/sign", b"%x\r\n" % len(SIGN) + SIGN + b"\r\n0\r\n\r\n",
                                         b"Transfer-Encoding: chunked\r\n")], [400], True, SIGNED),
    ("Transfer-Encoding beside Content-Length", [post(b"/sign", SIGN, LENGTH + b"Transfer-Encoding: identity\r\n")],
     [400], True, SIGNED),
    ("a POST without a length", [post(b"/sign", SIGN)], [411], True, SIGNED),
    ("a body 50 bytes short, left open", [post(b"/sign", SIGN, b"Content-Length: %d\r\n" % (len(SIGN) + 50))],
     [], True, SIGNED),
    ("a body cut off by the peer", [post(b"/sign", SIGN, b"Content-Length: %d\r\n" % (len(SIGN) + 50)), "shut"],
     [], True, SIGNED),
    ("a head in two parts", [version()[:10], 0.3, version()[10:]], [200], False, None),
]


def trace_text():
    try:
        with open(trace_path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def alive():
    try:
        with connect() as s:
            s.sendall(version())
            return Reader(s).answer(5) == 200
    except OSError:
        return False


failures = 0


def report(name, ok, detail=""):
    global failures
    print("%-60s %s%s" % (name, "ok" if ok else "FAIL", "" if ok else ": " + detail))
    failures += 0 if ok else 1


for name, parts, answers, closed, absent in CASES:
    before = trace_text()
    with connect() as s:
        for part in parts:
            if part == "shut":
                s.shutdown(socket.SHUT_WR)
            elif isinstance(part, float):
                time.sleep(part)
            else:
                s.sendall(part)
        reader = Reader(s)
        got = [reader.answer(deadline + 2) for _ in answers]
        # Nothing more is answered; a connection that must close does so
        # within the deadline, one that stays open is still open a moment
        # later.
        extra = reader.answer(deadline + 2 if closed else 0.5)
        ended = reader.closes(deadline + 2 if closed else 0.5)
    after = trace_text()[len(before):]
    problems = []
    if got != answers:
        problems.append("answers %s, expected %s" % (got, answers))
    if extra is not None:
        problems.append("an extra answer %s" % extra)
    if ended != closed:
        problems.append("the connection was %s" % ("closed" if ended else "left open"))
    if absent and absent in after:
        problems.append("the trace shows '%s'" % absent)
    if not alive():
        problems.append("the service answers no more")
    report(name, not problems, "; ".join(problems))

# Sixteen connections dribble a head, one byte every 0.4 s, holding every
# slot; a seventeenth client that tries again until it is served must get
# "/version" answered within the request deadline (and some margin).
stop = threading.Event()


def dribble():
    try:
        with connect() as s:
            for byte in version() * 100:
                if stop.is_set():
                    return
                s.sendall(bytes([byte]))
                time.sleep(0.4)
    except OSError:
        pass


dribblers = [threading.Thread(target=dribble) for _ in range(16)]
for t in dribblers:
    t.start()
time.sleep(0.5)
started = time.monotonic()
served = False
while not served and time.monotonic() - started < deadline + 3:
    try:
        with connect() as s:
            s.sendall(version())
            served = Reader(s).answer(deadline + 3 - (time.monotonic() - started)) == 200
    except OSError:
        time.sleep(0.1)
took = time.monotonic() - started
stop.set()
for t in dribblers:
    t.join()
report("16 dribbling heads, then /version from a 17th client", served,
       "not answered within %.1f s" % took)
print("%d failed" % failures if failures else "all cases passed")
sys.exit(1 if failures else 0)
