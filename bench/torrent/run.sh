#!/usr/bin/env bash
# Torrent download from one seeder on loopback: corvel-get against aria2c (time, CPU, peak RSS).
#   bench/torrent/run.sh          512 MiB
#   bench/torrent/run.sh 64       another size, in MiB
# Builds a Release corvel-get and the seeder in build-torrent-bench/ (BENCH_CORVEL_GET names
# another corvel-get). The seeder and its tracker listen on 127.0.0.1 only; every client runs
# with DHT, local discovery, UPnP and NAT-PMP off. Prints a Markdown table and writes it to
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

# aria2c takes no port 0: one that was free a moment ago.
free_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
declare -A cmd
cmd[corvel-get]="$corvel_get -q --bt-listen=127.0.0.1:0 -d $tmp/out-corvel-get $tmp/seed/bench.torrent"
cmd[aria2c]="aria2c -q --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --disable-ipv6=true --interface=127.0.0.1 --listen-port=$free_port --seed-time=0 --file-allocation=none \
  -d $tmp/out-aria2c $tmp/seed/bench.torrent"

rows=()
for tool in corvel-get aria2c; do
  mkdir -p "$tmp/out-$tool"
  sync
  # shellcheck disable=SC2086
  /usr/bin/time -f '%e %U %S %M' -o "$tmp/time-$tool" ${cmd[$tool]} || echo "bench: $tool failed" >&2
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
  echo "corvel-get $($corvel_get --version | awk '{print $NF}'), $(aria2c --version | head -1), libtorrent-rasterbar $(dpkg-query -W -f '${Version}' libtorrent-rasterbar2.0 2>/dev/null)"
  echo
  echo "$table"
} >"bench/results/$(date -u +%Y%m%d-%H%M%S)-torrent.md"
