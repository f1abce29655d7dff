# Scripted FTP peer (pyftpdlib) for what real servers will not do on demand. One process, one
# behaviour per port (see start). Run with /usr/bin/python3 (Debian's pyftpdlib and pyOpenSSL).
#   server.py RUN_DIR
import os
import socket
import sys
import time
import zlib

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import BufferedIteratorProducer, FTPHandler, TLS_FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

run = sys.argv[1]
root = os.path.join(run, "ftproot", "pyftpd")
os.makedirs(root, exist_ok=True)
cert = os.path.join(run, "pki", "cert.pem")
key = os.path.join(run, "pki", "key.pem")

auth = DummyAuthorizer()
auth.add_user("tuser", "tpass", root, perm="elradfmwMT")
auth.add_anonymous(root)


class ZlibReader:
    """A file opened for RETR in MODE Z: read() hands out the zlib stream of the file."""

    def __init__(self, fd):
        self._fd, self._z, self._done = fd, zlib.compressobj(6), False
        self.name, self.closed = fd.name, False

    def read(self, n):
        while not self._done:
            raw = self._fd.read(65536)
            out = self._z.compress(raw) if raw else self._z.flush()
            self._done = not raw
            if out:
                return out
        return b""

    def seek(self, pos):
        self._fd.seek(pos)

    def close(self):
        self.closed = True
        self._fd.close()


class ZlibWriter:
    """A file opened for STOR in MODE Z: write() inflates the zlib stream into the file."""

    def __init__(self, fd):
        self._fd, self._z = fd, zlib.decompressobj()
        self.name, self.closed = fd.name, False

    def write(self, data):
        self._fd.write(self._z.decompress(data))
        return len(data)

    def seek(self, pos):
        self._fd.seek(pos)

    def close(self):
        self._fd.write(self._z.flush())
        self.closed = True
        self._fd.close()


class FullDisk:
    """A file that fills up after 100,000 bytes, like a disk at its quota."""

    def __init__(self, fd):
        self._fd, self._written = fd, 0
        self.name, self.closed = fd.name, False

    def write(self, data):
        self._written += len(data)
        if self._written > 100000:
            raise OSError(28, "No space left on device")
        return self._fd.write(data)

    def seek(self, pos):
        self._fd.seek(pos)

    def close(self):
        self.closed = True
        self._fd.close()


class ZlibFS(AbstractedFS):
    def open(self, filename, mode):
        fd = AbstractedFS.open(self, filename, mode)
        if "w" in mode and os.path.basename(filename).startswith("quotamid"):
            return FullDisk(fd)
        if getattr(self.cmd_channel, "zmode", False):
            return ZlibReader(fd) if "r" in mode else ZlibWriter(fd)
        return fd


class Base(FTPHandler):
    """Clear FTP; AUTH is unknown (500); MODE Z; RETR's 150 reply carries the byte count."""
    authorizer = auth
    abstracted_fs = ZlibFS
    passive_ports = range(30600, 30700)
    banner = "zuvex scripted peer"
    zmode = False
    _retr_size = None

    def ftp_FEAT(self, line):
        self.push("211-Features supported:\r\n MDTM\r\n MFMT\r\n MLST type*;size*;modify*;\r\n"
                  " MODE Z\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n")
        self.respond("211 End FEAT.")

    def ftp_MODE(self, line):
        mode = line.upper()
        if mode in ("S", "Z"):
            self.zmode = mode == "Z"
            self.respond("200 Transfer mode set to: " + mode)
        else:
            self.respond("504 Unimplemented MODE type.")

    def ftp_RETR(self, file):
        try:
            self._retr_size = os.path.getsize(file) - self._restart_position
        except OSError:
            self._retr_size = None
        try:
            return FTPHandler.ftp_RETR(self, file)
        finally:
            self._retr_size = None

    _stor_name = None

    def ftp_STOR(self, file, mode="w"):
        self._stor_name = os.path.basename(file)
        return FTPHandler.ftp_STOR(self, file, mode)

    def ftp_MLSD(self, path):
        # A folder whose name starts with "longfacts" lists one entry with a 100,000-character
        # fact list between two ordinary entries.
        if os.path.basename(path.rstrip("/")).startswith("longfacts"):
            facts = "type=file;size=1;x.pad=" + "x" * 100000 + ";"
            lines = ["type=file;size=1;modify=20240102030405; before.txt", facts + " huge.txt",
                     "type=file;size=2;modify=20240102030405; after.txt"]
            data = ("\r\n".join(lines) + "\r\n").encode("utf8")
            self.push_dtp_data(BufferedIteratorProducer(iter([data])), isproducer=True, cmd="MLSD")
            return path
        return FTPHandler.ftp_MLSD(self, path)

    def respond(self, resp, logfun=None):
        if resp[:4] in ("125 ", "150 ") and self._retr_size is not None:
            resp = "150 Opening BINARY mode data connection (%d bytes)" % self._retr_size
        # An upload to a name starting with "quota" fails at the end, as on a full disk.
        if resp[:4] in ("226 ", "426 ") and (self._stor_name or "").startswith("quota"):
            resp = "552 Disk quota exceeded."
            self._stor_name = None
        FTPHandler.respond(self, resp)


class TlsBreaks(TLS_FTPHandler, Base):
    """Accepts AUTH TLS with 234, then answers the client's hello with clear text and hangs up."""
    certfile, keyfile = cert, key
    _auth_accepted = False

    def ftp_AUTH(self, line):
        self.respond("234 AUTH TLS successful.")
        self._auth_accepted = True

    def collect_incoming_data(self, data):
        if self._auth_accepted:
            # Clear text where the server hello belongs; the connection stays open so that the
            # client meets a TLS error, not a reset.
            if self._auth_accepted is True:
                self.push("500 this is not a TLS server hello\r\n")
                self._auth_accepted = "answered"
            return
        TLS_FTPHandler.collect_incoming_data(self, data)


class Greeting421(Base):
    def handle(self):
        self.respond("421 Too many connections from the same IP address.")
        self.close_when_done()


class PasvElsewhere(Base):
    """PASV names an address other than the server's."""
    masquerade_address = "10.9.8.7"


class PasvZeroNoParens(Base):
    """PASV answers 0,0,0,0 (meaning: this server) without the usual parentheses."""

    def respond(self, resp, logfun=None):
        if resp.startswith("227 "):
            numbers = resp[resp.index("(") + 1:resp.index(")")].split(",")
            resp = "227 Entering Passive Mode 0,0,0,0," + ",".join(numbers[4:])
        Base.respond(self, resp)


class SplitReplies(Base):
    """Every reply reaches the client in small packets, cut inside the code and the line end."""

    def push(self, s):
        data = s.encode("utf8")
        sock = self.socket
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(0, len(data), 3):
            sock.sendall(data[i:i + 3])
            time.sleep(0.002)

    def handle(self):
        self.push("22")
        self.push("0-Bienvenue\r\n220-deuxi\xe8me ligne\r\n220 pr")
        self.respond("\xeat")


class Tls(TLS_FTPHandler, Base):
    """Explicit FTPS, optional. Hangs up a data connection that speaks before the command."""
    certfile, keyfile = cert, key


class TlsNoProt(Tls):
    def ftp_PROT(self, line):
        self.respond("536 PROT P refused by policy.")


class Quirky(Base):
    """No FEAT, no LIST options, no REST."""

    def ftp_FEAT(self, line):
        self.respond("502 Command not implemented.")

    def pre_process_command(self, line, cmd, arg):
        if cmd == "LIST" and arg and arg.startswith("-"):
            self.respond("501 Options are not supported.")
            return
        return Base.pre_process_command(self, line, cmd, arg)

    def ftp_REST(self, line):
        self.respond("502 REST not implemented.")


class OutOfStep(Base):
    """Control connections that fall out of step: SIZE of a name starting with "longreply" gets
    a 10,000-character reply line; in active mode PORT is accepted but the data connection never
    comes for RETR, and comes from 127.0.0.2 for a listing."""

    def ftp_SIZE(self, path):
        if os.path.basename(path).startswith("longreply"):
            self.respond("213 " + "9" * 10000)
            return
        return Base.ftp_SIZE(self, path)

    def ftp_PORT(self, line):
        numbers = line.split(",")
        self._active_target = (".".join(numbers[:4]), int(numbers[4]) * 256 + int(numbers[5]))
        self.respond("200 Active data connection established.")

    def ftp_RETR(self, file):
        self.respond("150 File status okay. About to open data connection.")

    def ftp_MLSD(self, path):
        self.ftp_LIST(path)

    def ftp_LIST(self, path):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.2", 0))
        sock.connect(self._active_target)
        sock.sendall(b"-rw-r--r-- 1 owner group 5 Jan 01 2020 planted.txt\r\n")
        self.respond("150 Here comes the directory listing.")
        sock.close()
        self.respond("226 Directory send OK.")


class EchoesPassword(Base):
    """Refuses every log-in with a reply that quotes the password typed."""

    def ftp_PASS(self, line):
        self.respond("530 Password '%s' rejected for user %s." % (line, self.username))
        self.username = ""


servers = [(2150, EchoesPassword), (2151, Base), (2152, TlsBreaks), (2153, Greeting421), (2154, PasvElsewhere),
           (2155, PasvZeroNoParens), (2156, SplitReplies), (2157, Tls), (2158, TlsNoProt), (2159, Quirky), (2170, OutOfStep)]
for port, handler in servers:
    srv = FTPServer(("127.0.0.1", port), handler)
    srv.max_cons = 200
# IPv6 loopback: EPSV and EPRT (RFC 2428) instead of PASV and PORT.
if socket.has_ipv6:
    srv = FTPServer(("::1", 2160), Base)
    srv.max_cons = 200
IOLoop.instance().loop()
