#!/usr/bin/env python3
"""A list of downloads drained from the queue of the headless service, as an aria2 client
hands them over: starts `corvel --headless` (bench/queue/service.py), lets it run J downloads
at once, adds every link of LIST into FOLDER with system.multicall in batches of 100, waits
until none is waiting or active, and stops the service. Exits 1 unless every download finished.

    bench/queue/drain.py --corvel build/src/corvel -j 10 -d FOLDER -i LIST
"""
import argparse
import sys
import time

from service import Service


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvel", required=True)
    ap.add_argument("-j", type=int, default=10)
    ap.add_argument("-d", required=True)
    ap.add_argument("-i", required=True)
    args = ap.parse_args()
    with open(args.i) as f:
        links = [line.strip() for line in f if line.strip()]

    with Service(args.corvel, args.d, {"maxConcurrent": args.j}) as svc:
        for start in range(0, len(links), 100):
            svc.rpc.multicall([("aria2.addUri", [[u], {"dir": args.d}]) for u in links[start:start + 100]])
        while True:
            stat = svc.rpc.call("aria2.getGlobalStat")
            if stat["numActive"] == "0" and stat["numWaiting"] == "0":
                break
            time.sleep(0.02)
        stopped = svc.rpc.call("aria2.tellStopped", 0, len(links), ["status"])
    done = sum(s["status"] == "complete" for s in stopped)
    if done != len(links):
        print(f"drain.py: {done} of {len(links)} downloads complete", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
