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
import os
import statistics
import tempfile
import threading
import time

from service import Rpc, Service, written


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

    rows = []
    with tempfile.TemporaryDirectory(prefix="corvel-rpc-scale-") as work, \
            Service(args.corvel, os.path.join(work, "downloads")) as svc:
        rpc = svc.rpc
        w0, t0 = written(svc.pid), time.perf_counter()
        gids = []
        for start in range(0, args.jobs, 100):
            calls = [("aria2.addUri", [[f"http://127.0.0.1:9/f{i}.bin"], {"pause": "true"}])
                     for i in range(start, min(start + 100, args.jobs))]
            gids += [r[0] for r in rpc.multicall(calls)]
        rows.append((f"add {args.jobs} paused (multicall of 100)", f"{time.perf_counter() - t0:.2f} s",
                     f"{(written(svc.pid) - w0) / 2**20:.1f} MiB"))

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
            prober = threading.Thread(target=latencies, args=(Rpc(svc.port), gid, stop, during))
            w, t = written(svc.pid), time.perf_counter()
            prober.start()
            rpc.call(bulk)
            took = time.perf_counter() - t
            time.sleep(0.5)  # the runners that the bulk operation started or stopped settle
            stop.set()
            prober.join()
            rows.append((bulk, f"{took:.2f} s", f"{(written(svc.pid) - w) / 2**20:.1f} MiB"))
            if during:
                rows.append((f"tellStatus during {bulk} (p50 / max, {len(during)} calls)",
                             f"{ms(statistics.median(during))} / {ms(max(during))}", ""))

    print("| step | time | written |\n|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
