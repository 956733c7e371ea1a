"""A small FTP server with explicit TLS (AUTH TLS, PBSZ, PROT P) for the
transfer tests, written from RFC 959 and RFC 4217: one user, one root
folder, passive data connections that are TLS when PROT P is in force, and
the commands a client needs to log in, change folders, make folders and
store and retrieve files.  FTPServer(root, user, password, certificate,
key) listens on a port of 127.0.0.1 that the system chooses
(server.port); serve() runs it on a thread of its own."""
import os
import socket
import socketserver
import ssl
import threading


class _Session(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        self.cwd = "/"
        self.user = None
        self.logged_in = False
        self.protect = False
        self.passive = None

    def finish(self):
        # A client that went away (or refused the certificate) leaves
        # nothing to flush.
        try:
            super().finish()
        except OSError:
            pass

    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())
        self.wfile.flush()

    def path_of(self, name):
        joined = os.path.normpath(os.path.join(self.cwd, name))
        local = os.path.normpath(os.path.join(self.server.root, joined.lstrip("/")))
        if local != self.server.root and not local.startswith(self.server.root + os.sep):
            return None, None
        return joined, local

    def open_passive(self):
        if self.passive:
            self.passive.close()
        self.passive = socket.socket()
        self.passive.bind(("127.0.0.1", 0))
        self.passive.listen(1)
        self.passive.settimeout(20)
        return self.passive.getsockname()[1]

    def data_connection(self):
        if not self.passive:
            return None
        connection, _ = self.passive.accept()
        self.passive.close()
        self.passive = None
        if self.protect:
            connection = self.server.context.wrap_socket(connection, server_side=True)
        return connection

    @staticmethod
    def close_data(connection):
        try:
            if isinstance(connection, ssl.SSLSocket):
                connection = connection.unwrap()
        except (OSError, ssl.SSLError):
            pass
        connection.close()

    def handle(self):
        self.reply("220 test server ready")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            command, _, argument = line.decode(errors="replace").rstrip("\r\n").partition(" ")
            command = command.upper()
            if command in ("AUTH",):
                if argument.upper() not in ("TLS", "SSL"):
                    self.reply("504 unknown mechanism")
                    continue
                self.reply("234 proceed with negotiation")
                try:
                    self.connection = self.server.context.wrap_socket(self.connection, server_side=True)
                except (OSError, ssl.SSLError):
                    # The client refused the certificate.
                    return
                self.rfile = self.connection.makefile("rb")
                self.wfile = self.connection.makefile("wb")
            elif command == "USER":
                self.user = argument
                self.reply("331 password please")
            elif command == "PASS":
                self.logged_in = self.user == self.server.user and argument == self.server.password
                self.reply("230 logged in" if self.logged_in else "530 login incorrect")
            elif not self.logged_in and command not in ("QUIT", "PBSZ", "PROT", "FEAT", "SYST"):
                self.reply("530 please log in")
            elif command == "PBSZ":
                self.reply("200 PBSZ=0")
            elif command == "PROT":
                self.protect = argument.upper() == "P"
                self.reply("200 protection level set")
            elif command in ("FEAT", "SYST"):
                self.reply("211 no features" if command == "FEAT" else "215 UNIX Type: L8")
            elif command == "PWD":
                self.reply('257 "%s" is the current folder' % self.cwd)
            elif command == "CWD":
                virtual, local = self.path_of(argument)
                if local and os.path.isdir(local):
                    self.cwd = virtual
                    self.reply("250 folder changed")
                else:
                    self.reply("550 no such folder")
            elif command == "MKD":
                virtual, local = self.path_of(argument)
                if not local or os.path.exists(local):
                    self.reply("550 folder exists")
                else:
                    os.mkdir(local)
                    self.reply('257 "%s" created' % virtual)
            elif command == "TYPE":
                self.reply("200 type set")
            elif command == "EPSV":
                self.reply("229 entering extended passive mode (|||%d|)" % self.open_passive())
            elif command == "PASV":
                port = self.open_passive()
                self.reply("227 entering passive mode (127,0,0,1,%d,%d)" % (port // 256, port % 256))
            elif command == "SIZE":
                _, local = self.path_of(argument)
                if local and os.path.isfile(local):
                    self.reply("213 %d" % os.path.getsize(local))
                else:
                    self.reply("550 no such file")
            elif command == "RETR":
                _, local = self.path_of(argument)
                if not local or not os.path.isfile(local):
                    self.reply("550 no such file")
                    continue
                self.reply("150 opening data connection")
                data = self.data_connection()
                with open(local, "rb") as f:
                    data.sendall(f.read())
                self.close_data(data)
                self.reply("226 transfer complete")
            elif command == "STOR":
                _, local = self.path_of(argument)
                if not local or not os.path.isdir(os.path.dirname(local)):
                    self.reply("553 cannot store here")
                    continue
                self.reply("150 opening data connection")
                data = self.data_connection()
                with open(local, "wb") as f:
                    while True:
                        block = data.recv(65536)
                        if not block:
                            break
                        f.write(block)
                self.close_data(data)
                self.reply("226 transfer complete")
            elif command == "QUIT":
                self.reply("221 goodbye")
                return
            else:
                self.reply("502 not implemented")


class FTPServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, root, user, password, certificate, key):
        super().__init__(("127.0.0.1", 0), _Session)
        self.root = os.path.realpath(root)
        self.user = user
        self.password = password
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate, key)
        self.port = self.server_address[1]

    def serve(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self
