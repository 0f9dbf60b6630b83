#!/usr/bin/env bash
# Compares corvel-get with the download tools users would otherwise pick, on loopback nginx.
#
#   bench/run.sh [--quick] [--no-build] [SCENARIO...]     scenarios: 1 to 9 (default: all)
#
# Sizes (MiB) come from the environment so a short run is possible:
#   BENCH_THROTTLED_MIB (scenarios 1, 2, 4, 7; default 512, --quick 64)
#   BENCH_FAST_MIB      (scenario 3;        default 1024, --quick 256)
#   BENCH_RATE_MIB      (per-connection limit in MiB/s; default 4)
#   BENCH_SLOW=0        leaves wget2 and curl out of the throttled scenarios (they take size / rate)
#   BENCH_HLS_SECONDS   (scenario 5: stream length in 2-second segments; default 120, --quick 40)
#   BENCH_QUEUE_JOBS    (scenario 6: queue lengths, comma-separated; default 1000,10000)
#   BENCH_QUEUE_SECONDS (scenario 6: how long 10 jobs run and report; default 20, --quick 5)
#   BENCH_LATENCY_SECONDS (scenario 8: ideal seconds of each row's download; default 30, --quick 5)
#   BENCH_DELAYS        (scenario 8: ms per request, space-separated; default "0 30 100 200")
#   BENCH_PACED_RATES   (scenarios 8, 9: MiB/s per connection, space-separated; default "4 16")
#   BENCH_CONNS         (scenario 8: connection counts, space-separated; default "8 16")
#   BENCH_CORVEL_GET    another corvel-get to measure instead of building build-bench/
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
    [1-9]) scenarios+=("$a") ;;
    *) echo "usage: bench/run.sh [--quick] [--no-build] [1 2 3 4 5 6 7 8 9]" >&2; exit 2 ;;
  esac
done
((${#scenarios[@]})) || scenarios=(1 2 3 4 5 6 7 8 9)
if ((quick)); then
  throttled_mib=${BENCH_THROTTLED_MIB:-64}
  fast_mib=${BENCH_FAST_MIB:-256}
  hls_seconds=${BENCH_HLS_SECONDS:-40}
  latency_seconds=${BENCH_LATENCY_SECONDS:-5}
else
  throttled_mib=${BENCH_THROTTLED_MIB:-512}
  fast_mib=${BENCH_FAST_MIB:-1024}
  hls_seconds=${BENCH_HLS_SECONDS:-120}
  latency_seconds=${BENCH_LATENCY_SECONDS:-30}
fi
delays=${BENCH_DELAYS:-0 30 100 200}
read -ra paced_rates <<<"${BENCH_PACED_RATES:-4 16}"  # MiB/s per connection, paced in the kernel
conn_counts=${BENCH_CONNS:-8 16}
rate_mib=${BENCH_RATE_MIB:-4}

bash "$root/scripts/deps.sh" --bench
# BENCH_CORVEL_GET names another build of corvel-get to measure (then it is not built here).
corvel_get=${BENCH_CORVEL_GET:-"$root/build-bench/tools/corvel-get/corvel-get"}
if ((build)) && [[ -z "${BENCH_CORVEL_GET:-}" ]]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-bench" --target corvel-get -j2 >/dev/null
fi
[[ -x "$corvel_get" ]] || { echo "bench: $corvel_get missing (build it or drop --no-build)" >&2; exit 1; }

work=$(mktemp -d /tmp/corvel-bench.XXXXXX)
nginx_pid=""
ftp_pid=""
relay_pid=""
cleanup() {
  [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null && { wait "$relay_pid" 2>/dev/null || true; }
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n "$ftp_pid" ]] && kill "$ftp_pid" 2>/dev/null && { wait "$ftp_pid" 2>/dev/null || true; }  # dies of SIGTERM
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
wants() { [[ " ${scenarios[*]} " == *" $1 "* ]]; }
wants 1 || wants 2 || wants 4 || wants 7 && make_file throttled.bin "$throttled_mib"
[[ " ${scenarios[*]} " == *" 3 "* ]] && make_file fast.bin "$fast_mib"

# --- nginx on loopback, ephemeral port ----------------------------------------
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
# Ports whose connections nginx paces in the kernel (bench/pace.c), one per rate: a connection
# keeps its rate whatever number of requests it carries.
declare -A paced_port
pace_env=""
paced_servers=""
for r in "${paced_rates[@]}"; do
  paced_port[$r]=$(free_port)
  pace_env+="${pace_env:+,}${paced_port[$r]}=$((r * 1048576))"
  paced_servers+="
  server {
    listen 127.0.0.1:${paced_port[$r]};
    root $work/www;
    location /h/ { alias $work/hls/; types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; } }
  }"
done
# The pacing shim and the delaying relay, built here (nginx's workers must be able to read them).
cc -O2 -Wall -shared -fPIC -o "$work/pace.so" "$root/bench/pace.c" -ldl
cc -O2 -Wall -pthread -o "$work/relay" "$root/bench/relay.c"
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
    location /h/ {
      alias $work/hls/;
      limit_rate ${rate_mib}m;
      types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
    }
  }$paced_servers
}
EOF
BENCH_PACE="$pace_env" LD_PRELOAD="$work/pace.so" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sI "http://127.0.0.1:$port/" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sI "http://127.0.0.1:$port/" >/dev/null || { echo "bench: nginx did not start" >&2; exit 1; }

# --- one measured run -------------------------------------------------------------
# run LABEL FILE NAME CMD...: times CMD with /usr/bin/time, checks the result's SHA-256 and
# appends "label wall user sys rss_kib ok" to $work/rows. NAME "-" checks nothing; NAME "probe"
# checks the one file in out/ with ffprobe against the stream FILE (see probe_check).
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
  elif [[ "$out" == "probe" ]]; then
    ok=$(probe_check "$file")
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
  # wget2 does not speak FTP (it skips ftp:// links and exits 0).
  [[ "$url" == ftp://* ]] ||
    run "wget2 --max-threads=$n --chunk-size" "$file" "$file" \
      wget2 -q --no-config --max-threads="$n" --chunk-size="$chunk" -O "$o/$file" "$url"
  run "curl" "$file" "$file" curl -sf -o "$o/$file" "$url"
}

mib_of() { echo $(($(stat -c %s "$work/www/$1") / 1048576)); }

# --- HLS (scenario 5) ---------------------------------------------------------------
# One encode of $hls_seconds of noisy test pattern and tone at about 8 Mbit/s, so every
# 2-second segment is about 2 MiB that does not compress, cut with -c copy into a clear variant
# and an AES-128 variant (EXT-X-KEY; nginx serves key.bin beside the playlist).
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
make_hls() {
  local d="$work/hls"
  mkdir -p "$d/clear" "$d/aes"
  echo "making a ${hls_seconds}-second HLS stream" >&2
  "${ff[@]}" -f lavfi -i "testsrc2=duration=$hls_seconds:size=640x360:rate=25,noise=alls=60:allf=t" \
    -f lavfi -i "sine=frequency=440:duration=$hls_seconds" \
    -c:v mpeg2video -b:v 8100k -minrate 8100k -maxrate 8100k -bufsize 2M -g 50 -keyint_min 50 -sc_threshold 0 \
    -c:a aac -b:a 128k -f mpegts "$d/source.ts"
  local hls=(-c copy -f hls -hls_time 2 -hls_list_size 0 -hls_playlist_type vod)
  "${ff[@]}" -i "$d/source.ts" "${hls[@]}" -hls_segment_filename "$d/clear/seg%03d.ts" "$d/clear/index.m3u8"
  head -c 16 /dev/urandom >"$d/aes/key.bin"
  printf 'key.bin\n%s\n' "$d/aes/key.bin" >"$d/key.info"
  "${ff[@]}" -i "$d/source.ts" "${hls[@]}" -hls_key_info_file "$d/key.info" \
    -hls_segment_filename "$d/aes/seg%03d.ts" "$d/aes/index.m3u8"
  packets_of "$d/source.ts" >"$d/source.packets"
}

# "video=N,audio=M": the packets ffprobe reads per stream type.
packets_of() {
  ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 "$1" |
    awk -F, '($1 == "video" || $1 == "audio") && $2 != "" { print $1 "=" $2 }' | sort -u | paste -sd,
}

# probe_check: the tools write different containers (MP4 remuxes, TS), so instead of a hash the
# one result in out/ must last the stream's length (within 1 s) and hold the source's packets.
probe_check() {
  local files f dur
  files=$(find "$work/out" -mindepth 1 -maxdepth 1 | wc -l)
  ((files == 1)) || { echo "FILES-IN-OUT-$files"; return; }
  f=$(find "$work/out" -mindepth 1 -maxdepth 1)
  dur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f" 2>/dev/null || true)
  awk -v d="$dur" -v want="$hls_seconds" 'BEGIN { exit !(d != "" && d - want < 1 && want - d < 1) }' ||
    { echo "DURATION-${dur:-none}"; return; }
  [[ "$(packets_of "$f")" == "$(cat "$work/hls/source.packets")" ]] || { echo "PACKETS-$(packets_of "$f")"; return; }
  echo "ok-${f##*.}"
}

# hls_tools N VARIANT URL: the stream tools, each checked with ffprobe.
hls_tools() {
  local n=$1 v=$2 url=$3 o="$work/out"
  run "corvel-get -s $n" "$v" probe "$corvel_get" --no-proxy -s "$n" -d "$o" -o stream "$url"
  # Without FFmpeg on PATH it keeps the joined .ts: the same download without the remux.
  run "corvel-get -s $n, no FFmpeg on PATH (.ts)" "$v" probe \
    env PATH=/nonexistent "$corvel_get" --no-proxy -s "$n" -d "$o" -o stream "$url"
  run "yt-dlp --concurrent-fragments $n" "$v" probe \
    yt-dlp --no-config --no-cache-dir -q --no-progress --concurrent-fragments "$n" -P "$o" -o "stream.%(ext)s" "$url"
  run "ffmpeg -i URL -c copy" "$v" probe "${ff[@]}" -i "$url" -c copy "$o/stream.mp4"
}

hls_scenario() {
  local n=8 v url bytes own clear_wall=""
  [[ -f "$work/hls/source.packets" ]] || make_hls
  for v in clear aes; do
    url="$base/h/$v/index.m3u8"
    bytes=$(cat "$work/hls/$v"/*.ts | wc -c)
    cur_mib=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
    local segs
    segs=$(ls "$work/hls/$v"/*.ts | wc -l)
    echo "scenario 5: HLS $v, $segs segments, $cur_mib MiB" >&2
    hls_tools "$n" "$v" "$url"
    own=$(awk 'NR == 1 { print $(NF-4) }' "$work/rows")
    local name="clear"
    [[ "$v" == aes ]] && name="AES-128"
    table "5. HLS, $name: ${hls_seconds} s in $segs segments, $cur_mib MiB, ${rate_mib} MiB/s per connection, $n workers (ideal $((n * rate_mib)) MiB/s)" \
      "$(awk -v b="$bytes" -v n="$n" -v r="$rate_mib" 'BEGIN { print b / 1048576 / (n * r) }')" \
      "ffprobe: duration ±1 s, packets = source's"
    if [[ "$v" == clear ]]; then
      clear_wall=$own
    else
      awk -v a="$own" -v c="$clear_wall" 'BEGIN {
        printf "\ncorvel-get AES-128 against clear: %.2f× the wall time (%.2f s against %.2f s).\n", a / c, a, c }' |
        tee -a "$work/table.md"
    fi
  done
}

# --- FTP (scenario 7) ---------------------------------------------------------------
# pyftpdlib on 127.0.0.1 (ephemeral port), each data connection paced to the same rate as nginx.
ftp_scenario() {
  local n=8
  if [[ -z "$ftp_pid" ]]; then
    /usr/bin/python3 "$root/bench/ftp_server.py" --root "$work/www" --rate $((rate_mib * 1048576)) \
      >"$work/ftp.port" 2>"$work/ftp.log" &
    ftp_pid=$!
    for _ in $(seq 100); do
      grep -q '^PORT ' "$work/ftp.port" && break
      sleep 0.1
    done
    grep -q '^PORT ' "$work/ftp.port" || { echo "bench: FTP server did not start:" >&2; cat "$work/ftp.log" >&2; exit 1; }
  fi
  local ftp_port
  ftp_port=$(awk '/^PORT / { print $2 }' "$work/ftp.port")
  cur_mib=$(mib_of throttled.bin)
  echo "scenario 7: FTP, throttled ${rate_mib} MiB/s per connection, $cur_mib MiB, $n connections" >&2
  peers "$n" "ftp://127.0.0.1:$ftp_port/throttled.bin" throttled.bin
  table "7. FTP (pyftpdlib), ${rate_mib} MiB/s per data connection, $cur_mib MiB, $n connections (ideal $((n * rate_mib)) MiB/s)" \
    "$(awk -v m="$cur_mib" -v n="$n" -v r="$rate_mib" 'BEGIN { print m / (n * r) }')"
}

# --- round trips (scenarios 8 and 9) ---------------------------------------------------
# start_relay UPSTREAM_PORT DELAY_MS: bench/relay.c in front of nginx, delaying every byte the
# client sends (so every request waits DELAY_MS before its answer starts); sets relay_port.
start_relay() {
  "$work/relay" "$1" "$2" >"$work/relay.port" &
  relay_pid=$!
  for _ in $(seq 50); do
    grep -q '^PORT ' "$work/relay.port" && break
    sleep 0.1
  done
  relay_port=$(awk '/^PORT / { print $2 }' "$work/relay.port")
  [[ -n "$relay_port" ]] || { echo "bench: the relay did not start" >&2; exit 1; }
}
stop_relay() {
  kill "$relay_pid" 2>/dev/null && { wait "$relay_pid" 2>/dev/null || true; }
  relay_pid=""
}

# Scenario 8: a file of latency_seconds of ideal time at each rate and connection count, fetched
# through the relay at every delay. Each row also goes into $work/latency.rows for the summary.
latency_scenario() {
  local r n d size_mib file ideal
  : >"$work/latency.rows"
  for r in "${paced_rates[@]}"; do
    for n in $conn_counts; do
      size_mib=$((latency_seconds * n * r))
      file="paced-$size_mib.bin"
      make_file "$file" "$size_mib"
      cur_mib=$size_mib
      ideal=$(awk -v m="$size_mib" -v n="$n" -v r="$r" 'BEGIN { print m / (n * r) }')
      for d in $delays; do
        echo "scenario 8: $r MiB/s per connection (kernel pacing), $d ms per request, $n connections, $size_mib MiB" >&2
        start_relay "${paced_port[$r]}" "$d"
        local url="http://127.0.0.1:$relay_port/$file"
        run "corvel-get -s $n" "$file" "$file" "$corvel_get" --no-proxy -s "$n" -d "$work/out" -o "$file" "$url"
        run "aria2c -x$n -s$n -k1M" "$file" "$file" aria2c -q -x"$n" -s"$n" -k1M -d "$work/out" -o "$file" "$url"
        run "axel -n $n" "$file" "$file" axel -q -n "$n" -o "$work/out/$file" "$url"
        stop_relay
        awk -v r="$r" -v n="$n" -v d="$d" -v ideal="$ideal" '{ printf "%s %s %s %.3f %s\n", r, n, d, ideal / ($(NF-4) > 0 ? $(NF-4) : 0.01), $NF }' \
          "$work/rows" >>"$work/latency.rows"
        table "8. $r MiB/s per connection (paced in the kernel), $d ms per request, $size_mib MiB, $n connections (ideal $((n * r)) MiB/s, $ideal s)" "$ideal"
      done
      rm -f "$work/www/$file"
    done
  done
  # One line per row: of ideal for corvel-get, aria2c and axel (the order they ran in).
  {
    echo
    echo "### 8. Summary: of ideal ($latency_seconds s of ideal time per download; every result's SHA-256 checked)"
    echo
    echo "| per connection | connections | ms per request | corvel-get | aria2c | axel |"
    echo "|---:|---:|---:|---:|---:|---:|"
    awk '{ key = $1 " " $2 " " $3; if (!(key in seen)) { seen[key] = 1; order[++k] = key }
           v[key] = v[key] " | " $4 ($5 == "ok" ? "" : " " $5) }
         END { for (i = 1; i <= k; i++) { split(order[i], f, " "); printf "| %s MiB/s | %s | %s%s |\n", f[1], f[2], f[3], v[order[i]] } }' \
      "$work/latency.rows"
  } | tee -a "$work/table.md"
}

# Scenario 9: the clear stream of scenario 5 from the 4 MiB/s kernel-paced port, through the
# relay at 0 and 100 ms per request.
hls_latency_scenario() {
  local n=8 d bytes segs
  [[ -f "$work/hls/source.packets" ]] || make_hls
  bytes=$(cat "$work/hls/clear"/*.ts | wc -c)
  segs=$(ls "$work/hls/clear"/*.ts | wc -l)
  cur_mib=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
  for d in 0 100; do
    echo "scenario 9: HLS clear, $d ms per request, 4 MiB/s per connection (kernel pacing)" >&2
    start_relay "${paced_port[4]}" "$d"
    hls_tools "$n" clear "http://127.0.0.1:$relay_port/h/clear/index.m3u8"
    stop_relay
    table "9. HLS, clear: ${hls_seconds} s in $segs segments, $cur_mib MiB, 4 MiB/s per connection (paced in the kernel), $d ms per request, $n workers (ideal $((n * 4)) MiB/s)" \
      "$(awk -v b="$bytes" -v n="$n" 'BEGIN { print b / 1048576 / (n * 4) }')" \
      "ffprobe: duration ±1 s, packets = source's"
  done
}

# The queue's rewrites of queue.json: bench/queue drives the real queue code with an engine that
# reports like the real one (no network) in a temporary home under $work, and prints its table.
queue_scenario() {
  local bin="$root/build-bench/bench/queue/corvel-queue-bench"
  if ((build)); then
    cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_BENCH=ON >/dev/null
    cmake --build "$root/build-bench" --target corvel-queue-bench -j2 >/dev/null
  fi
  [[ -x "$bin" ]] || { echo "bench: $bin missing (build it or drop --no-build)" >&2; exit 1; }
  local jobs=${BENCH_QUEUE_JOBS:-1000,10000} seconds=${BENCH_QUEUE_SECONDS:-20} rewrites=50
  ((quick)) && seconds=${BENCH_QUEUE_SECONDS:-5} && rewrites=20
  echo "scenario 6: queue rewrites, $jobs jobs, 10 running for $seconds s" >&2
  {
    echo
    echo "### 6. Queue: rewrites of queue.json ($rewrites timed one by one; then 10 jobs running and reporting every 250 ms for $seconds s)"
    echo
    TMPDIR="$work" "$bin" --jobs "$jobs" --rewrites "$rewrites" --running 10 --seconds "$seconds"
  } | tee -a "$work/table.md"
}

# table TITLE IDEAL_SECONDS|- [CHECK]: prints the rows gathered since the last table as Markdown;
# CHECK names the last column (how results were checked, SHA-256 unless told).
table() {
  local title=$1 ideal=$2 check=${3:-SHA-256}
  {
    echo
    echo "### $title"
    echo
    if [[ "$ideal" == "-" ]]; then
      echo "| tool | wall s | MiB/s | corvel-get vs tool | CPU s | peak RSS MiB | $check |"
      echo "|---|---:|---:|---:|---:|---:|---|"
    else
      echo "| tool | wall s | of ideal | corvel-get vs tool | CPU s | peak RSS MiB | $check |"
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
    5) hls_scenario ;;
    6) queue_scenario ;;
    7) ftp_scenario ;;
    8) latency_scenario ;;
    9) hls_latency_scenario ;;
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
  echo "- Tools: corvel-get $(git -C "$root" rev-parse --short HEAD) (Release${BENCH_CORVEL_GET:+, $BENCH_CORVEL_GET}), $(aria2c --version | head -1), $(axel --version | head -1), $(wget2 --version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2)"
  wants 8 && echo "- Scenarios 8 and 9: nginx paces each connection in the kernel (SO_MAX_PACING_RATE set on every accepted socket by bench/pace.c, preloaded) behind bench/relay.c, which delays every byte the client sends by the row's delay (one round trip per request); no limit_rate"
  wants 5 || wants 9 && echo "- HLS: ffmpeg $(ffmpeg -version | head -1 | cut -d' ' -f3), yt-dlp $(yt-dlp --version); corvel-get and yt-dlp remux to MP4 with that ffmpeg"
  wants 6 && echo "- Queue: bench/queue/corvel-queue-bench (Release), queue.json under $work on $(df -T "$work" | awk 'NR==2 {print $2}')"
  wants 7 && echo "- FTP: pyftpdlib $(/usr/bin/python3 -c 'import pyftpdlib; print(pyftpdlib.__ver__)') (bench/ftp_server.py), paced per data connection"
  echo "- Measured with /usr/bin/time (wall, user+sys CPU, peak RSS). \"corvel-get vs tool\" is the tool's wall time over corvel-get's: above 1 means corvel-get was faster."
  cat "$work/table.md"
} >"$result"
echo >&2
echo "bench: results written to $result" >&2
