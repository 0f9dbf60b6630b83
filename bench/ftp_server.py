"""The loopback FTP server of bench/run.sh, on pyftpdlib.

Serves --root read-only to anonymous users on 127.0.0.1 at an ephemeral port, each data
connection paced to --rate bytes per second (0: unpaced), and prints "PORT <n>" on standard
output once it listens.
"""
import argparse
import logging
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--root", required=True)
ap.add_argument("--rate", type=int, default=0)
args = ap.parse_args()
logging.basicConfig(level=logging.WARNING)


class PacedDTP(DTPHandler):
    """Sends no faster than --rate from the first byte on. (pyftpdlib's ThrottledDTPHandler lets
    the first second's worth through at once and then sleeps in whole-second steps, which gives
    short retrievals far more than the rate.)"""

    def __init__(self, sock, cmd_channel):
        super().__init__(sock, cmd_channel)
        self._start = None
        self._sent = 0
        self._wake = None

    def use_sendfile(self):
        return False

    def send(self, data):
        n = super().send(data)
        now = time.monotonic()
        if self._start is None:
            self._start = now
        self._sent += n
        ahead = self._start + self._sent / args.rate - now
        if ahead > 0.001:  # sleep off the lead: no writes until then
            self.del_channel()
            self._wake = self.ioloop.call_later(ahead, self._resume, _errback=self.handle_error)
        return n

    def _resume(self):
        self._wake = None
        self.add_channel(events=self.ioloop.WRITE)

    def close(self):
        if self._wake is not None and not self._wake.cancelled:
            self._wake.cancel()
        super().close()


class Handler(FTPHandler):
    dtp_handler = PacedDTP if args.rate > 0 else DTPHandler
    permit_foreign_addresses = False


auth = DummyAuthorizer()
auth.add_anonymous(args.root, perm="elr")
Handler.authorizer = auth

server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.socket.getsockname()[1], flush=True)
sys.stdout.close()
server.serve_forever()
