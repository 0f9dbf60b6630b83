"""The headless service for the benches that drive it as an aria2 client does.

Service(corvel, downloads) starts `corvel --headless` in a temporary home (removed when it
stops) with the remote control on a free loopback port; .rpc is a client for it, .pid its
process, .port its port. Used as a context manager, it stops the service (SIGTERM, then
SIGKILL) on the way out.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import urllib.request

SECRET = "bench-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rpc:
    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}/jsonrpc"

    def _post(self, method, params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()
        req = urllib.request.Request(self.url, body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.load(r)["result"]

    def call(self, method, *params):
        return self._post(method, [f"token:{SECRET}", *params])

    def multicall(self, calls):
        return self._post("system.multicall",
                          [[{"methodName": m, "params": [f"token:{SECRET}", *p]} for m, p in calls]])


def written(pid):
    """The bytes the process wrote to disk (write_bytes of /proc/PID/io)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


class Service:
    def __init__(self, corvel, downloads, settings=None):
        self.work = tempfile.mkdtemp(prefix="corvel-bench-service-")
        home, port = os.path.join(self.work, "home"), free_port()
        state = os.path.join(home, ".config", "Brisko")
        os.makedirs(state)
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        os.makedirs(downloads, exist_ok=True)
        with open(os.path.join(state, "settings.json"), "w") as f:
            json.dump({"downloadDir": downloads, "rpcEnabled": True, "rpcPort": port,
                       "rpcSecret": SECRET, "dht": False, **(settings or {})}, f)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
                   DISPLAY="", WAYLAND_DISPLAY="",
                   CORVEL_UPDATE_URL="http://127.0.0.1:9/update")  # never the maker's server
        self.proc = subprocess.Popen([os.path.abspath(corvel), "--headless"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.pid = self.proc.pid
        for line in self.proc.stderr:
            if "remote control listening on" in line:
                break
        else:
            self.stop()
            raise RuntimeError("the service ended before its remote control listened")
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()
        self.port, self.rpc = port, Rpc(port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()
