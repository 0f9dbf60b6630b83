#!/usr/bin/env bash
# Torrent download from one seeder on loopback: corvel-get against aria2c and transmission-cli
# (time, CPU, peak RSS).
#   bench/torrent/run.sh          512 MiB
#   bench/torrent/run.sh 64       another size, in MiB
# Builds a Release corvel-get and the seeder in build-torrent-bench/ (BENCH_CORVEL_GET names
# another corvel-get). The seeder and its tracker listen on 127.0.0.1 only; every client runs
# with DHT, local discovery, UPnP and NAT-PMP off (transmission-cli also without uTP and peer
# exchange, bound to 127.0.0.1, in a config folder of its own under the temporary folder; it seeds
# forever, so its finish script stops it). Prints a Markdown table and writes it to
# bench/results/<date>-torrent.md. Nothing here is a test.
set -euo pipefail
cd "$(dirname "$0")/../.."
mib=${1:-512}
build=build-torrent-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_BENCH=ON -DCORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target corvel-get corvel-torrent-seeder >/dev/null
corvel_get=${BENCH_CORVEL_GET:-$build/tools/corvel-get/corvel-get}

tmp=$(mktemp -d /tmp/corvel-torrent-bench.XXXXXX)
seeder_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $seeder_pid ]] && wait "$seeder_pid" 2>/dev/null || true
  [[ ${BENCH_KEEP:-0} == 1 ]] || rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/seed"
mkfifo "$tmp/hold"
"$build/bench/torrent/corvel-torrent-seeder" "$tmp/seed" "$mib" <"$tmp/hold" >"$tmp/ready" &
seeder_pid=$!
exec 3>"$tmp/hold"  # the seeder seeds while this stays open
for _ in $(seq 600); do grep -q '^ready' "$tmp/ready" 2>/dev/null && break; sleep 0.5; done
want=$(awk '/^ready/ {print $2}' "$tmp/ready")
[[ -n $want ]] || { echo "bench: the seeder did not start" >&2; exit 1; }

# aria2c and transmission-cli take no port 0: one that was free a moment ago.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# transmission-cli reads its settings from its config folder: everything that could reach beyond
# loopback off. The finish script runs as its child: SIGINT makes it stop (and announce that).
mkdir -p "$tmp/transmission"
cat >"$tmp/transmission/settings.json" <<EOF
{
  "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "peer-port": $(free_port),
  "peer-port-random-on-start": false, "port-forwarding-enabled": false, "dht-enabled": false,
  "lpd-enabled": false, "utp-enabled": false, "pex-enabled": false, "blocklist-enabled": false,
  "rpc-enabled": false, "incomplete-dir-enabled": false, "ratio-limit-enabled": false,
  "speed-limit-down-enabled": false, "speed-limit-up-enabled": false, "alt-speed-enabled": false,
  "message-level": 1
}
EOF
printf '#!/bin/sh\nkill -INT "$PPID"\n' >"$tmp/transmission/finished.sh"
chmod +x "$tmp/transmission/finished.sh"
declare -A cmd
cmd[corvel-get]="$corvel_get -q --bt-listen=127.0.0.1:0 -d $tmp/out-corvel-get $tmp/seed/bench.torrent"
cmd[aria2c]="aria2c -q --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --disable-ipv6=true --interface=127.0.0.1 --listen-port=$(free_port) --seed-time=0 --file-allocation=none \
  -d $tmp/out-aria2c $tmp/seed/bench.torrent"
cmd[transmission-cli]="transmission-cli -g $tmp/transmission -M -B -D -U -f $tmp/transmission/finished.sh \
  -w $tmp/out-transmission-cli $tmp/seed/bench.torrent"

rows=()
for tool in corvel-get aria2c transmission-cli; do
  mkdir -p "$tmp/out-$tool"
  sync
  # shellcheck disable=SC2086
  # (transmission-cli prints its progress several times a second: kept out of the table's way)
  /usr/bin/time -f '%e %U %S %M' -o "$tmp/time-$tool" ${cmd[$tool]} >"$tmp/log-$tool" 2>&1 ||
    { echo "bench: $tool failed:" >&2; tail -c 2000 "$tmp/log-$tool" >&2; }
  read -r wall user sys rss <"$tmp/time-$tool"
  got=$(sha256sum "$tmp/out-$tool/bench.bin" 2>/dev/null | cut -d' ' -f1)
  ok=$([[ $got == "$want" ]] && echo yes || echo NO)
  rows+=("| $tool | $wall | $(echo "$user + $sys" | bc) | $((rss / 1024)) | $(echo "scale=0; $mib / $wall" | bc) | $ok |")
  rm -rf "$tmp/out-$tool"
done

table="### Torrent: $mib MiB from one seeder on loopback

| tool | wall s | CPU s | peak RSS MiB | MiB/s | SHA-256 ok |
|---|---:|---:|---:|---:|---|
$(printf '%s\n' "${rows[@]}")"
echo "$table"
mkdir -p bench/results
{
  echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) — $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB, $(uname -r)"
  echo "corvel-get $($corvel_get --version | awk '{print $NF}'), $(aria2c --version | head -1), $(transmission-cli --version 2>&1 | head -1), libtorrent-rasterbar $(dpkg-query -W -f '${Version}' libtorrent-rasterbar2.0 2>/dev/null)"
  echo
  echo "$table"
} >"bench/results/$(date -u +%Y%m%d-%H%M%S)-torrent.md"
