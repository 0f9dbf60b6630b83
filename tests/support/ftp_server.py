"""A loopback FTP server for tests, on pyftpdlib, with switches for misbehaving variants.

Serves --root on 127.0.0.1 at an ephemeral port, prints "PORT <n>" on standard output once it
listens, and appends every command it receives (the password of PASS included) to --log.
"""
import argparse
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--root", required=True)
ap.add_argument("--log", required=True)
ap.add_argument("--user", default="")          # a named user instead of anonymous
ap.add_argument("--password", default="")
ap.add_argument("--no-rest", action="store_true")  # REST answered 502
ap.add_argument("--size-reply", default="")        # SIZE answered with this reply
ap.add_argument("--stall-after", type=int, default=-1)  # first RETR stops sending after n bytes
args = ap.parse_args()

log_lock = threading.Lock()
stall_once = threading.Lock()  # held by the one transfer that stalls
never = threading.Event()


def log(line):
    with log_lock, open(args.log, "a") as f:
        f.write(line + "\n")


class StallingFile:
    """A file whose reads stop returning data once `limit` bytes have been read."""

    def __init__(self, f, limit):
        self.f, self.left = f, limit
        self.name = f.name
        self.closed = False

    def read(self, n=-1):
        if self.left <= 0:
            never.wait(600)  # the client gives up long before
            return b""
        data = self.f.read(min(n, self.left) if n >= 0 else self.left)
        self.left -= len(data)
        return data

    def seek(self, *a):
        return self.f.seek(*a)

    def tell(self):
        return self.f.tell()

    def close(self):
        self.closed = True
        self.f.close()


class FS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        if args.stall_after >= 0 and "r" in mode and stall_once.acquire(blocking=False):
            return StallingFile(f, args.stall_after)
        return f


class Handler(FTPHandler):
    abstracted_fs = FS
    auth_failed_timeout = 0.01
    permit_foreign_addresses = False

    def pre_process_command(self, line, cmd, arg):
        log(line)
        return super().pre_process_command(line, cmd, arg)

    def ftp_REST(self, line):
        if args.no_rest:
            self.respond("502 REST not implemented.")
            return
        return super().ftp_REST(line)

    def ftp_SIZE(self, path):
        if args.size_reply:
            self.respond(args.size_reply)
            return
        return super().ftp_SIZE(path)


auth = DummyAuthorizer()
if args.user:
    auth.add_user(args.user, args.password, args.root, perm="elr")
else:
    auth.add_anonymous(args.root, perm="elr")
Handler.authorizer = auth

server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.socket.getsockname()[1], flush=True)
sys.stdout.close()
server.serve_forever()
