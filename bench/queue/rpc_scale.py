#!/usr/bin/env python3
"""The queue at scale through the remote control, as an aria2 client drives it.

Starts `corvel --headless` in a temporary home (removed afterwards) with the remote control on
a free loopback port, adds N paused downloads with system.multicall in batches of 100, then
times tellStatus of one download (alone, and while unpauseAll / pauseAll run), unpauseAll and
pauseAll, and reports each step's time and the bytes the process wrote (its own write_bytes
from /proc/PID/io). The links point at a closed loopback port: nothing is downloaded, the
running ones wait for the server.

    bench/queue/rpc_scale.py [--corvel build/src/corvel] [--jobs 10000]
Prints one Markdown table.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

SECRET = "bench-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rpc:
    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}/jsonrpc"

    def call(self, method, *params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                           "params": [f"token:{SECRET}", *params]}).encode()
        req = urllib.request.Request(self.url, body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.load(r)["result"]

    def multicall(self, calls):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "system.multicall", "params": [
            [{"methodName": m, "params": [f"token:{SECRET}", *p]} for m, p in calls]]}).encode()
        req = urllib.request.Request(self.url, body, {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.load(r)["result"]


def written(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def latencies(rpc, gid, stop, out):
    while not stop.is_set():
        t = time.perf_counter()
        rpc.call("aria2.tellStatus", gid, ["gid", "status"])
        out.append(time.perf_counter() - t)


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvel", default=os.path.join(os.path.dirname(__file__), "../../build/src/corvel"))
    ap.add_argument("--jobs", type=int, default=10000)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="corvel-rpc-scale-")
    home, port = os.path.join(work, "home"), free_port()
    state = os.path.join(home, ".config", "Brisko")
    os.makedirs(state)
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    os.makedirs(os.path.join(work, "downloads"))
    with open(os.path.join(state, "settings.json"), "w") as f:
        json.dump({"downloadDir": os.path.join(work, "downloads"), "rpcEnabled": True, "rpcPort": port,
                   "rpcSecret": SECRET, "dht": False}, f)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               DISPLAY="", WAYLAND_DISPLAY="")
    proc = subprocess.Popen([os.path.abspath(args.corvel), "--headless"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    rows = []
    try:
        for line in proc.stderr:
            if "remote control listening on" in line:
                break
        threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
        rpc = Rpc(port)

        w0, t0 = written(proc.pid), time.perf_counter()
        gids = []
        for start in range(0, args.jobs, 100):
            calls = [("aria2.addUri", [[f"http://127.0.0.1:9/f{i}.bin"], {"pause": "true"}])
                     for i in range(start, min(start + 100, args.jobs))]
            gids += [r[0] for r in rpc.multicall(calls)]
        rows.append((f"add {args.jobs} paused (multicall of 100)", f"{time.perf_counter() - t0:.2f} s",
                     f"{(written(proc.pid) - w0) / 2**20:.1f} MiB"))

        gid = gids[len(gids) // 2]
        alone = []
        for _ in range(300):
            t = time.perf_counter()
            rpc.call("aria2.tellStatus", gid, ["gid", "status"])
            alone.append(time.perf_counter() - t)
        rows.append((f"tellStatus at {args.jobs}, alone (p50 / p99)",
                     f"{ms(statistics.median(alone))} / {ms(sorted(alone)[int(len(alone) * 0.99)])}", "0"))

        for bulk in ("aria2.unpauseAll", "aria2.pauseAll"):
            during, stop = [], threading.Event()
            prober = threading.Thread(target=latencies, args=(Rpc(port), gid, stop, during))
            w, t = written(proc.pid), time.perf_counter()
            prober.start()
            rpc.call(bulk)
            took = time.perf_counter() - t
            time.sleep(0.5)  # the runners that the bulk operation started or stopped settle
            stop.set()
            prober.join()
            rows.append((bulk, f"{took:.2f} s", f"{(written(proc.pid) - w) / 2**20:.1f} MiB"))
            if during:
                rows.append((f"tellStatus during {bulk} (p50 / max, {len(during)} calls)",
                             f"{ms(statistics.median(during))} / {ms(max(during))}", ""))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)

    print("| step | time | written |\n|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
