#!/usr/bin/python3
"""The network transfers end to end against real servers on loopback, each
bound to port 0: Python's http.server (downloads, a recording POST server),
openssl s_server -WWW (https with a test CA), pyftpdlib (FTP, folders made
on upload, explicit TLS refused without the CA) and the explicit-TLS FTP
server of ftps_server.py (transfers over TLS).  build/tools/net_fetch
drives NetDownload and NetUpload; build/bin/uvn -post drives NetPost.

Usage: net-transfers.py BUILD_DIR"""
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

build = sys.argv[1]
fetch = os.path.join(build, "tools", "net_fetch")
uvn = os.path.join(build, "bin", "uvn")
out = tempfile.mkdtemp()
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def peer_env():
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("ASAN_OPTIONS", None)
    return env


def write_global(text):
    with open(os.path.join(out, "global.cfg"), "w") as f:
        f.write(text)


os.environ["UVN_CONFIG_GLOBAL"] = os.path.join(out, "global.cfg")
os.environ["HOME"] = os.path.join(out, "home")
os.environ["XDG_CACHE_HOME"] = os.path.join(out, "cache")
os.makedirs(os.environ["HOME"], exist_ok=True)
write_global("")


def run(args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


# ---- HTTP -----------------------------------------------------------------

site = os.path.join(out, "site")
os.makedirs(os.path.join(site, "a"))
with open(os.path.join(site, "a", "b.bin"), "wb") as f:
    f.write(os.urandom(3 * 1024 * 1024))
open(os.path.join(site, "empty.bin"), "wb").close()


class Site(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=site, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/endless":
            # No Content-Length: the body runs past what is taken unsized.
            self.send_response(200)
            self.end_headers()
            block = b"x" * 65536
            try:
                for _ in range(17 * 16 + 1):
                    self.wfile.write(block)
            except OSError:
                pass
            return
        if self.path == "/short":
            # Claims more than it sends, then closes.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"y" * 5000)
            return
        super().do_GET()


class QuietServer(http.server.ThreadingHTTPServer):
    # A client that cancels resets its connection: nothing to report.
    def handle_error(self, request, address):
        pass


http_server = QuietServer(("127.0.0.1", 0), Site)
threading.Thread(target=http_server.serve_forever, daemon=True).start()
base = "http://127.0.0.1:%d" % http_server.server_address[1]

target = os.path.join(out, "x", "y", "b.bin")
code, _, err = run([fetch, base + "/a/b.bin", target])
check(code == 0 and same(target, os.path.join(site, "a", "b.bin")), "3 MiB download equal (%d %s)" % (code, err))
check(subprocess.run(["cmp", target, os.path.join(site, "a", "b.bin")]).returncode == 0, "cmp agrees")
check(os.stat(target).st_mode & 0o077 == 0, "the download is owner-only")

cancelled = os.path.join(out, "cancelled.bin")
code, stdout, _ = run([fetch, "--cancel-after", "1", "--progress", base + "/a/b.bin", cancelled])
check(code == 0 and os.path.getsize(cancelled) == 1024, "a cancel at the first block keeps one block, success")
check(stdout.strip() == "progress 1024 %d" % (3 * 1024 * 1024), "progress names the expected size: " + stdout)

for name, path in (("empty", "/empty.bin"), ("missing", "/nothing.bin"), ("unsized", "/endless"),
                   ("short", "/short")):
    dest = os.path.join(out, "fail-" + name)
    code, _, err = run([fetch, base + path, dest])
    check(code == 1, name + " body fails")
    check(not os.path.exists(dest) and not [f for f in os.listdir(out) if f.startswith("fail-" + name)],
          name + " leaves no file")
    if name == "unsized":
        check("Http - Response without length exceeds" in err, "unsized body traced")

# A failed download leaves an earlier file as it was.
keep = os.path.join(out, "keep.bin")
with open(keep, "wb") as f:
    f.write(b"old")
run([fetch, base + "/short", keep])
check(open(keep, "rb").read() == b"old", "a failed download keeps the old file")

code, _, err = run([fetch, "gopher://127.0.0.1/x", os.path.join(out, "g")])
check(code == 1 and "error 13" in err, "an unsupported scheme gives 13")

# [Utility] Download answers first when no credentials are given.
stub = os.path.join(out, "stub.sh")
with open(stub, "w") as f:
    f.write('#!/bin/sh\nprintf "%%s\\n" "$1" "$2" > %s/stub-args\necho 1 > "$3"\n' % out)
os.chmod(stub, 0o755)
write_global("[Utility]\nDownload=%s\n" % stub)
code, _, _ = run([fetch, base + "/a/b.bin", os.path.join(out, "by-utility")])
args = open(os.path.join(out, "stub-args")).read().split("\n") if os.path.exists(os.path.join(out, "stub-args")) else []
check(code == 0 and args[:2] == [base + "/a/b.bin", os.path.join(out, "by-utility")], "the utility got the URL and file")
check(not os.path.exists(os.path.join(out, "by-utility")), "the utility, not the library, fetched")
code, _, _ = run([fetch, "--user", "u", base + "/a/b.bin", os.path.join(out, "direct")])
check(code == 0 and os.path.getsize(os.path.join(out, "direct")) == 3 * 1024 * 1024,
      "with a user the library fetches itself")
write_global("")

# ---- HTTPS with a test CA -------------------------------------------------

pki = os.path.join(out, "pki")
os.makedirs(pki)
openssl = lambda *a: subprocess.run(["openssl"] + list(a), cwd=pki, env=peer_env(), check=True,
                                    capture_output=True)
openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Net Test CA")
openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
with open(os.path.join(pki, "ext"), "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext")

tls = subprocess.Popen(["openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert",
                        os.path.join(pki, "server.pem"), "-key", os.path.join(pki, "server.key")], cwd=site, env=peer_env(), stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
tls_port = None
# s_server writes "ACCEPT <address>:<port>" without an end of line.
seen = b""
while tls_port is None:
    byte = os.read(tls.stdout.fileno(), 1)
    if not byte:
        break
    seen += byte
    found = re.search(rb"ACCEPT .*:(\d+)\D", seen)
    if found:
        tls_port = int(found.group(1))
check(tls_port is not None, "s_server listens")
if tls_port:
    url = "https://127.0.0.1:%d/a/b.bin" % tls_port
    refused = os.path.join(out, "tls-refused")
    code, _, err = run([fetch, url, refused])
    check(code == 1 and not os.path.exists(refused), "an unknown CA is refused (%s)" % err[-200:])
    write_global("[NetControl]\nCaFile=%s\n" % os.path.join(pki, "ca.pem"))
    accepted = os.path.join(out, "tls-accepted")
    code, _, err = run([fetch, url, accepted])
    check(code == 0 and same(accepted, os.path.join(site, "a", "b.bin")), "the test CA is accepted (%s)" % err[-300:])
    write_global("")
tls.kill()
tls.wait()

# ---- Posts ----------------------------------------------------------------

requests = []


class Recorder(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        requests.append((self.requestline, dict(self.headers), self.rfile.read(length)))
        if self.path == "/r":
            body = b"<ok>answer</ok>"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/nolength":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"no length")
        else:
            self.send_response(204)
            self.end_headers()


post_server = QuietServer(("127.0.0.1", 0), Recorder)
threading.Thread(target=post_server.serve_forever, daemon=True).start()
post_base = "http://127.0.0.1:%d" % post_server.server_address[1]
trace = os.path.join(out, "trace.txt")
write_global("[Trace]\nFile=%s\n" % trace)
body = os.path.join(out, "body.xml")
with open(body, "wb") as f:
    f.write(b"<request>one</request>")
code, _, _ = run([uvn, "-post", "-url", post_base + "/r", "-type", "text/xml", "-file", body])
check(code == 0, "the post succeeds")
check(len(requests) == 1, "one request arrived")
if requests:
    line, headers, data = requests[0]
    check(line == "POST /r HTTP/1.0", "HTTP/1.0 POST: " + line)
    check(headers.get("Content-Type") == "text/xml", "the type header: %s" % headers)
    check(re.match(r"^\S+/\d+(\.\d+)*$", headers.get("User-Agent", "")) is not None,
          "agent/version user agent: %s" % headers.get("User-Agent"))
    check(data == b"<request>one</request>", "the body is the file")
found = False
for root, _, files in os.walk(os.path.join(out, "cache")):
    for name in files:
        if name.endswith("resp.txt"):
            text = open(os.path.join(root, name), "rb").read()
            found = text.startswith(b"HTTP/1.0 200") and text.endswith(b"<ok>answer</ok>")
check(found, "resp.txt holds the answer's headers and body")
for path in ("/nocontent", "/nolength"):
    open(trace, "w").close()
    code, _, _ = run([uvn, "-post", "-url", post_base + path, "-type", "text/xml", "-file", body])
    check(code != 0, path + " post fails")
    check("Helper - No response data" in open(trace, errors="replace").read(), path + " traced")
# Headers and body from data entries of the configuration.
with open(os.path.join(out, "headers.txt"), "wb") as f:
    f.write(b"Content-Type: application/json\r\nX-Request: 7")
with open(os.path.join(out, "body.json"), "wb") as f:
    f.write(b'{"n":1}')
keys = os.path.join(build, "tools", "update_verify")
for name, path in (("PostHeaders", "headers.txt"), ("PostBody", "body.json")):
    check(run([keys, "--add-key", name, os.path.join(out, path)])[0] == 0, "data entry " + name + " stored")
del requests[:]
code, _, _ = run([uvn, "-post", "-url", post_base + "/r", "-headers", "PostHeaders", "-content", "PostBody"])
check(code == 0 and len(requests) == 1, "the post of data entries succeeds")
if requests:
    _, headers, data = requests[0]
    check(headers.get("Content-Type") == "application/json" and headers.get("X-Request") == "7",
          "the headers entry's lines: %s" % headers)
    check(data == b'{"n":1}', "the content entry is the body")
write_global("")

# An HTTP upload posts the file as it is.
del requests[:]
code, _, err = run([fetch, "--upload", post_base + "/upload", os.path.join(site, "a", "b.bin")])
check(code == 0 and len(requests) == 1, "the HTTP upload succeeds (%s)" % err[-200:])
if requests:
    line, headers, data = requests[0]
    check(line == "POST /upload HTTP/1.0", "HTTP/1.0 upload: " + line)
    check(data == open(os.path.join(site, "a", "b.bin"), "rb").read(), "the uploaded body is the file")
    check("Content-Type" not in headers, "no form type is claimed: %s" % headers.get("Content-Type"))
# An upload the callback cancels did not deliver the file: it fails.
code, _, err = run([fetch, "--upload", "--cancel-after", "1", post_base + "/upload",
                    os.path.join(site, "a", "b.bin")])
check(code == 1 and "error 12017" in err, "a cancelled upload fails (%s)" % err[-200:])

# ---- FTP and explicit-TLS FTP ---------------------------------------------

try:
    import logging

    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer
except ImportError:
    print("SKIP FTP: pyftpdlib is missing", file=sys.stderr)
    FTPHandler = None

if FTPHandler:
    root = os.path.join(out, "ftproot")
    os.makedirs(os.path.join(root, "x"))
    authorizer = DummyAuthorizer()
    authorizer.add_user("user", "s3cret-pw", root, perm="elradfmw")

    def serve(handler_class):
        handler = type("Handler", (handler_class,), {})
        handler.authorizer = authorizer
        handler.passive_ports = None
        if handler_class is TLS_FTPHandler:
            with open(os.path.join(pki, "server-both.pem"), "w") as f:
                f.write(open(os.path.join(pki, "server.pem")).read() + open(os.path.join(pki, "server.key")).read())
            handler.certfile = os.path.join(pki, "server-both.pem")
            handler.tls_control_required = True
            handler.tls_data_required = True
        server = ThreadedFTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    plain = serve(FTPHandler)
    port = plain.address[1]
    source = os.path.join(site, "a", "b.bin")
    url = "ftp://user:s3cret-pw@127.0.0.1:%d/x/y/z.bin" % port
    code, _, err = run([fetch, "--upload", "--flags", "Passive", url, source])
    check(code == 0 and same(os.path.join(root, "x", "y", "z.bin"), source),
          "FTP upload makes x/y beside the existing x (%s)" % err[-300:])
    check("s3cret-pw" not in err, "the URL password is not traced by the upload")
    for flags in ("passive", "active"):
        dest = os.path.join(out, "ftp-" + flags)
        code, _, err = run([fetch, "--flags", flags, url, dest])
        check(code == 0 and same(dest, source), "FTP %s download (%s)" % (flags, err[-300:]))
        check("s3cret-pw" not in err and "ftp://********@127.0.0.1" in err, "the URL's credentials are masked")
    code, _, _ = run([fetch, "--user", "user", "--password", "wrong", "--flags", "passive",
                      "ftp://127.0.0.1:%d/x/y/z.bin" % port, os.path.join(out, "ftp-denied")])
    check(code == 1 and not os.path.exists(os.path.join(out, "ftp-denied")), "a wrong password fails")
    plain.close_all()

    # Explicit TLS against pyftpdlib: the control channel is refused when
    # its certificate leads to no configured CA.  (pyftpdlib's TLS data
    # channel aborts libcurl 7.88's handshake, the curl program's too; the
    # transfers run against the small server of ftps_server.py below.)
    secure = serve(TLS_FTPHandler)
    url = "ftps://127.0.0.1:%d/s/t.bin" % secure.address[1]
    dest = os.path.join(out, "ftps-unknown-ca")
    code, _, err = run([fetch, "--user", "user", "--password", "s3cret-pw", "--flags", "passive", url, dest])
    check(code == 1 and "error 12045" in err and not os.path.exists(dest), "FTPS with an unknown CA is refused")
    secure.close_all()

# Explicit TLS transfers: upload making s/ and s/u/, download, and the
# unknown CA refused.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ftps_server import FTPServer as TlsFtpServer

tls_root = os.path.join(out, "tlsroot")
os.makedirs(tls_root)
tls_ftp = TlsFtpServer(tls_root, "user", "s3cret-pw", os.path.join(pki, "server.pem"),
                       os.path.join(pki, "server.key")).serve()
url = "ftps://user:s3cret-pw@127.0.0.1:%d/s/u/t.bin" % tls_ftp.port
source = os.path.join(site, "a", "b.bin")
write_global("[NetControl]\nCaFile=%s\n" % os.path.join(pki, "ca.pem"))
code, _, err = run([fetch, "--upload", "--flags", "passive", url, source])
check(code == 0 and same(os.path.join(tls_root, "s", "u", "t.bin"), source), "FTPS upload (%s)" % err[-400:])
dest = os.path.join(out, "ftps-down")
code, _, err = run([fetch, "--flags", "passive", url, dest])
check(code == 0 and same(dest, source), "FTPS download (%s)" % err[-400:])
write_global("")
dest = os.path.join(out, "ftps-refused")
code, _, err = run([fetch, "--flags", "passive", url, dest])
check(code == 1 and "error 12045" in err and not os.path.exists(dest), "FTPS without the test CA is refused")
tls_ftp.shutdown()

http_server.shutdown()
post_server.shutdown()
shutil.rmtree(out, ignore_errors=True)
if failures:
    print("%d failure(s)" % len(failures), file=sys.stderr)
    sys.exit(1)
print("net transfers: all checks passed")
