#!/usr/bin/env bash
# Compares corvel-get with the download tools users would otherwise pick, on loopback nginx.
#
#   bench/run.sh [--quick] [--no-build] [SCENARIO...]     scenarios: 1 2 3 4 (default: all)
#
# Sizes (MiB) come from the environment so a short run is possible:
#   BENCH_THROTTLED_MIB (scenarios 1, 2, 4; default 512, --quick 64)
#   BENCH_FAST_MIB      (scenario 3;        default 1024, --quick 256)
#   BENCH_RATE_MIB      (per-connection limit in MiB/s; default 4)
#   BENCH_SLOW=0        leaves wget2 and curl out of the throttled scenarios (they take size / rate)
# Every figure is a ratio or a side-by-side from the same run; nothing here is a test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
build=1
scenarios=()
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    --no-build) build=0 ;;
    [1-4]) scenarios+=("$a") ;;
    *) echo "usage: bench/run.sh [--quick] [--no-build] [1 2 3 4]" >&2; exit 2 ;;
  esac
done
((${#scenarios[@]})) || scenarios=(1 2 3 4)
if ((quick)); then
  throttled_mib=${BENCH_THROTTLED_MIB:-64}
  fast_mib=${BENCH_FAST_MIB:-256}
else
  throttled_mib=${BENCH_THROTTLED_MIB:-512}
  fast_mib=${BENCH_FAST_MIB:-1024}
fi
rate_mib=${BENCH_RATE_MIB:-4}

bash "$root/scripts/deps.sh" --bench
if ((build)); then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-bench" --target corvel-get -j2 >/dev/null
fi
corvel_get="$root/build-bench/tools/corvel-get/corvel-get"
[[ -x "$corvel_get" ]] || { echo "bench: $corvel_get missing (build it or drop --no-build)" >&2; exit 1; }

work=$(mktemp -d /tmp/corvel-bench.XXXXXX)
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n "${BENCH_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT INT TERM

# --- files served -----------------------------------------------------------
chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/www" "$work/out" "$work/nginx"
make_file() {  # name size_mib: random content, so no tool can cheat on zeros
  head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$work/www/$1"
  sha256sum "$work/www/$1" | cut -d' ' -f1 >"$work/www/$1.sha256"
}
make_file throttled.bin "$throttled_mib"
[[ " ${scenarios[*]} " == *" 3 "* ]] && make_file fast.bin "$fast_mib"

# --- nginx on loopback, ephemeral port ----------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  sendfile on;
  sendfile_max_chunk 256k;
  keepalive_requests 100000;
  etag on;
  # Every other connection (by nginx's serial number) gets a quarter of the rate.
  map \$connection \$uneven_rate {
    ~[02468]\$ ${rate_mib}m;
    default    $((rate_mib * 256))k;
  }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /t/ { alias $work/www/; limit_rate ${rate_mib}m; }
    location /u/ { alias $work/www/; limit_rate \$uneven_rate; }
    location /f/ { alias $work/www/; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sfI "http://127.0.0.1:$port/f/throttled.bin" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sfI "http://127.0.0.1:$port/f/throttled.bin" >/dev/null || { echo "bench: nginx did not start" >&2; exit 1; }

# --- one measured run -------------------------------------------------------------
# run LABEL FILE NAME CMD...: times CMD with /usr/bin/time, checks the result's SHA-256 and
# appends "label wall user sys rss_kib ok" to $work/rows.
run() {
  local label=$1 file=$2 out=$3
  shift 3
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  local status=0
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/log" 2>&1 </dev/null || status=$?
  local ok="ok"
  if ((status != 0)); then
    ok="exit-$status"
    tail -3 "$work/log" >&2
  elif [[ "$out" != "-" ]]; then
    local got
    got=$(sha256sum "$work/out/$out" 2>/dev/null | cut -d' ' -f1 || true)
    [[ "$got" == "$(cat "$work/www/$file.sha256")" ]] || ok="SHA-256-MISMATCH"
  fi
  echo "$label $(tail -1 "$work/time") $ok" >>"$work/rows"
  echo "  $label: $(tail -1 "$work/time") $ok" >&2
}

# The peers, each with n connections where it has them.
peers() {  # n url file
  local n=$1 url=$2 file=$3 o="$work/out"
  run "corvel-get -s $n" "$file" "$file" "$corvel_get" --no-proxy -s "$n" -d "$o" -o "$file" "$url"
  run "aria2c -x$n -s$n -k1M" "$file" "$file" aria2c -q -x"$n" -s"$n" -k1M -d "$o" -o "$file" "$url"
  run "axel -n $n" "$file" "$file" axel -q -n "$n" -o "$o/$file" "$url"
  # wget2 (bookworm's 1.99) fetches its chunks one after another, and curl has one connection:
  # on a throttled server each takes size / rate. BENCH_SLOW=0 leaves them out.
  [[ "${BENCH_SLOW:-1}" == 0 && "$url" != */f/* ]] && return
  local chunk=$(($(stat -c %s "$work/www/$file") / n + 1))
  run "wget2 --max-threads=$n --chunk-size" "$file" "$file" \
    wget2 -q --no-config --max-threads="$n" --chunk-size="$chunk" -O "$o/$file" "$url"
  run "curl" "$file" "$file" curl -sf -o "$o/$file" "$url"
}

mib_of() { echo $(($(stat -c %s "$work/www/$1") / 1048576)); }

# table TITLE IDEAL_SECONDS|-: prints the rows gathered since the last table as Markdown.
table() {
  local title=$1 ideal=$2
  {
    echo
    echo "### $title"
    echo
    if [[ "$ideal" == "-" ]]; then
      echo "| tool | wall s | MiB/s | corvel-get vs tool | CPU s | peak RSS MiB | SHA-256 |"
      echo "|---|---:|---:|---:|---:|---:|---|"
    else
      echo "| tool | wall s | of ideal | corvel-get vs tool | CPU s | peak RSS MiB | SHA-256 |"
      echo "|---|---:|---:|---:|---:|---:|---|"
    fi
    awk -v ideal="$ideal" -v mib="$cur_mib" '
      { label=$1; for (i=2; i<=NF-5; i++) label=label" "$i
        wall[NR]=$(NF-4); cpu[NR]=$(NF-3)+$(NF-2); rss[NR]=$(NF-1); ok[NR]=$NF; name[NR]=label
        if (NR==1) own=$(NF-4) }
      END { for (i=1; i<=NR; i++) {
          w = wall[i] > 0 ? wall[i] : 0.01
          perf = (ideal == "-") ? sprintf("%.0f", mib / w) : sprintf("%.3f", ideal / w)
          vs = (i == 1) ? "-" : sprintf("%.2f×", w / (own > 0 ? own : 0.01))
          printf "| %s | %.2f | %s | %s | %.2f | %.1f | %s |\n", name[i], wall[i], perf, vs, cpu[i], rss[i] / 1024, ok[i]
        } }' "$work/rows"
  } | tee -a "$work/table.md"
  : >"$work/rows"
}

: >"$work/rows"
: >"$work/table.md"
base="http://127.0.0.1:$port"
for s in "${scenarios[@]}"; do
  case "$s" in
    1 | 2)
      n=$((s == 1 ? 8 : 16))
      cur_mib=$(mib_of throttled.bin)
      echo "scenario $s: throttled ${rate_mib} MiB/s per connection, $cur_mib MiB, $n connections" >&2
      peers "$n" "$base/t/throttled.bin" throttled.bin
      table "$s. Throttled server, ${rate_mib} MiB/s per connection, $cur_mib MiB, $n connections (ideal $((n * rate_mib)) MiB/s)" \
        "$(awk -v m="$cur_mib" -v n="$n" -v r="$rate_mib" 'BEGIN { print m / (n * r) }')"
      ;;
    3)
      cur_mib=$(mib_of fast.bin)
      echo "scenario 3: unthrottled, $cur_mib MiB" >&2
      peers 8 "$base/f/fast.bin" fast.bin
      run "curl -o /dev/null" fast.bin - curl -sf -o /dev/null "$base/f/fast.bin"
      run "dd conv=fdatasync (disk)" fast.bin - dd if=/dev/zero of="$work/out/dd.bin" bs=1M count="$cur_mib" conv=fdatasync
      table "3. Unthrottled loopback, $cur_mib MiB, 8 connections" -
      ;;
    4)
      n=8
      cur_mib=$(mib_of throttled.bin)
      echo "scenario 4: uneven server, $cur_mib MiB, $n connections" >&2
      peers "$n" "$base/u/throttled.bin" throttled.bin
      # Ideal: half the connections at the full rate, half at a quarter.
      table "4. Uneven server: half the connections at ${rate_mib} MiB/s, half at a quarter, $cur_mib MiB, $n connections" \
        "$(awk -v m="$cur_mib" -v n="$n" -v r="$rate_mib" 'BEGIN { print m / (n / 2 * r * 1.25) }')"
      ;;
  esac
done

# --- results ------------------------------------------------------------------
mkdir -p "$root/bench/results"
suffix=""
((quick)) && suffix="-quick"
result="$root/bench/results/$(date -u +%Y%m%d-%H%M%S)$suffix.md"
{
  echo "# corvel-get against peer tools — $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "- Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(free -m | awk '/Mem:/ {print $2}') MiB memory, load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- Kernel: $(uname -r); files under /tmp on $(df -T /tmp | awk 'NR==2 {print $2}')"
  echo "- Server: nginx $(nginx -v 2>&1 | sed 's/.*\///') on 127.0.0.1, sendfile_max_chunk 256k, limit_rate ${rate_mib} MiB/s per connection where throttled"
  echo "- Tools: corvel-get $(git -C "$root" rev-parse --short HEAD) (Release), $(aria2c --version | head -1), $(axel --version | head -1), $(wget2 --version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2)"
  echo "- Measured with /usr/bin/time (wall, user+sys CPU, peak RSS). \"corvel-get vs tool\" is the tool's wall time over corvel-get's: above 1 means corvel-get was faster."
  cat "$work/table.md"
} >"$result"
echo >&2
echo "bench: results written to $result" >&2
