#!/usr/bin/env bash
# The modelled real path: corvel-get against its peers across two network namespaces (client,
# server) joined through a third whose link crosses wirefilter (delay both ways, a bandwidth cap
# with its queue), nftables dropping packets where a row asks, the server's congestion control
# set on its route, nginx paced per connection in the kernel where a row says "paced", and TLS
# with a test certificate. Everything is built here and removed on every way out.
#
#   bench/path.sh [--quick] [--no-build] [ROW...]     rows: rtt100 rtt200 lossy bbr https small smalllo queuelo
#                                                      (default: all)
#
# "small" is many small files over the path (50 ms round trip, no loss), "smalllo" the same
# over loopback inside the server's namespace: corvel-get -j 8 -i LIST against aria2c -j 8 -i LIST.
# "queuelo" hands the loopback list to the queue of the headless service instead, 10 at once
# (bench/queue/drain.py: added through the remote control, timed until the queue is empty),
# against aria2c -j 10 -i LIST.
#
#   BENCH_PATH_MIB       size of the paced and BBR rows (default 256, --quick 64)
#   BENCH_LOSSY_MIB      size of the lossy row (default 32, --quick 16)
#   BENCH_ROUNDS         rounds of the paced, BBR and TLS rows (default 3, --quick 1)
#   BENCH_LOSSY_ROUNDS   rounds of the lossy row (default 5, --quick 2)
#   BENCH_SMALL_FILES    files of the small row (default 200, --quick 50); smalllo has 5 times as many
#   BENCH_SMALL_KIB      size of each small file (default 256)
#   BENCH_RATE_MIB       per-connection pacing, MiB/s (default 4)
#   BENCH_SLOW=0         leaves curl (one connection: size / rate on the paced rows) out
#   BENCH_CORVEL_GET     another corvel-get to measure instead of building build-bench/
#   BENCH_CORVEL         another corvel for the queuelo row (default: beside it in build-bench/)
# Tools run in turn within each round (interleaved), so a busy moment of the shared machine
# falls on one run of each, not on all of one tool's. Nothing here is a test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
build=1
rows=()
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    --no-build) build=0 ;;
    rtt100 | rtt200 | lossy | bbr | https | small | smalllo | queuelo) rows+=("$a") ;;
    *) echo "usage: bench/path.sh [--quick] [--no-build] [rtt100 rtt200 lossy bbr https small smalllo queuelo]" >&2; exit 2 ;;
  esac
done
((${#rows[@]})) || rows=(rtt100 rtt200 lossy bbr https small smalllo queuelo)
if ((quick)); then
  path_mib=${BENCH_PATH_MIB:-64} lossy_mib=${BENCH_LOSSY_MIB:-16}
  rounds=${BENCH_ROUNDS:-1} lossy_rounds=${BENCH_LOSSY_ROUNDS:-2} small_files=${BENCH_SMALL_FILES:-50}
else
  path_mib=${BENCH_PATH_MIB:-256} lossy_mib=${BENCH_LOSSY_MIB:-32}
  rounds=${BENCH_ROUNDS:-3} lossy_rounds=${BENCH_LOSSY_ROUNDS:-5} small_files=${BENCH_SMALL_FILES:-200}
fi
rate_mib=${BENCH_RATE_MIB:-4}
small_kib=${BENCH_SMALL_KIB:-256}
conns=8
cap_bytes=25000000   # 200 Mbit/s
queue_bytes=2500000  # wirefilter's channel buffer under the cap
loss_pct=1

[[ $EUID == 0 ]] || { echo "bench/path.sh: network namespaces need root" >&2; exit 1; }
bash "$root/scripts/deps.sh" --bench
for t in vde_switch wirefilter nft ethtool ping openssl nginx; do
  command -v "$t" >/dev/null || { echo "bench/path.sh: $t missing (apt-get install vde2 nftables ethtool iputils-ping openssl nginx-light)" >&2; exit 1; }
done
rev=$(git -C "$root" rev-parse --short HEAD)
# BENCH_CORVEL_GET names another build of corvel-get to measure (then nothing is built).
corvel_get=${BENCH_CORVEL_GET:-"$root/build-bench/tools/corvel-get/corvel-get"}
if ((build)) && [[ -z "${BENCH_CORVEL_GET:-}" ]]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-bench" --target corvel-get corvel -j2 >/dev/null
fi
corvel=${BENCH_CORVEL:-"$root/build-bench/src/corvel"}
[[ -x "$corvel_get" ]] || { echo "bench/path.sh: $corvel_get missing (build it or drop --no-build)" >&2; exit 1; }
[[ -x "$corvel" || ! " ${rows[*]} " =~ " queuelo " ]] || { echo "bench/path.sh: $corvel missing (build it or drop --no-build)" >&2; exit 1; }

# --- the namespaces -------------------------------------------------------------------
# client (cli) and server (srv) each have a veth into the middle (mid). There the client's veth
# shares a bridge with tap A (vde_switch's), the server's with tap B (wirefilter's), and every
# frame between them crosses wirefilter. No namespace has a route out; the addresses exist only
# inside them and go with them.
tag="cvb$$"
cli="$tag-cli" srv="$tag-srv" mid="$tag-mid"
cli_ip=10.213.0.1 srv_ip=10.213.0.2
# The server's name, in the client namespace's own hosts file (ip netns exec mounts
# /etc/netns/NAME/hosts over /etc/hosts): axel checks a certificate's name, never its address.
srv_name=server.path.test
work=$(mktemp -d /tmp/corvel-path.XXXXXX)
chmod 755 "$work"

in_cli() { ip netns exec "$cli" "$@"; }
in_srv() { ip netns exec "$srv" "$@"; }
in_mid() { ip netns exec "$mid" "$@"; }

# Ends what runs in one namespace (only this script's: the namespaces are its own).
stop_in() {
  local pids
  pids=$(ip netns pids "$1" 2>/dev/null || true)
  [[ -n "$pids" ]] && kill $pids 2>/dev/null || true
  for _ in $(seq 50); do
    [[ -z "$(ip netns pids "$1" 2>/dev/null || true)" ]] && return
    sleep 0.1
  done
  pids=$(ip netns pids "$1" 2>/dev/null || true)
  [[ -n "$pids" ]] && kill -9 $pids 2>/dev/null || true
}

cleanup() {
  for ns in "$cli" "$srv" "$mid"; do
    ip netns list | grep -qw "$ns" || continue
    stop_in "$ns"
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "/etc/netns/$cli"
  [[ -n "${BENCH_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT INT TERM

net_up() {
  ip netns add "$cli"
  ip netns add "$srv"
  ip netns add "$mid"
  for ns in "$cli" "$srv" "$mid"; do ip -n "$ns" link set lo up; done
  ip link add c0 netns "$cli" type veth peer name cp netns "$mid"
  ip link add s0 netns "$srv" type veth peer name sp netns "$mid"
  ip -n "$mid" tuntap add dev ta mode tap
  ip -n "$mid" tuntap add dev tb mode tap
  ip -n "$mid" link add bra type bridge
  ip -n "$mid" link add brb type bridge
  ip -n "$mid" link set cp master bra
  ip -n "$mid" link set ta master bra
  ip -n "$mid" link set sp master brb
  ip -n "$mid" link set tb master brb
  ip -n "$cli" addr add "$cli_ip/24" dev c0
  ip -n "$srv" addr add "$srv_ip/24" dev s0
  mkdir -p "/etc/netns/$cli"
  printf '127.0.0.1 localhost\n%s %s\n' "$srv_ip" "$srv_name" >"/etc/netns/$cli/hosts"
  # Frames as on the wire: no segmentation or receive offloads, so wirefilter delays, caps and
  # the loss rule drops MTU-sized packets, not 64 KB aggregates.
  for dev in c0@"$cli" s0@"$srv" cp@"$mid" sp@"$mid" ta@"$mid" tb@"$mid"; do
    ip netns exec "${dev#*@}" ethtool -K "${dev%@*}" tso off gso off gro off >/dev/null 2>&1 || true
  done
  for d in cp sp ta tb bra brb; do ip -n "$mid" link set "$d" up; done
  ip -n "$cli" link set c0 up
  ip -n "$srv" link set s0 up
  mkdir -p "$work/vde"
  in_mid vde_switch --daemon --hub --tap ta --sock "$work/vde/sw" --pidfile "$work/vde/sw.pid" \
    </dev/null >"$work/vde/switch.log" 2>&1
  for _ in $(seq 50); do [[ -S "$work/vde/sw/ctl" ]] && break; sleep 0.1; done
  # The bridge's own loss rule; empty until a row asks (only IP packets, never ARP).
  in_mid nft -f - <<'EOF'
table bridge loss {
  chain forward { type filter hook forward priority 0; policy accept; }
}
EOF
}

# link_set DELAY_MS_EACH_WAY [BANDWIDTH_BYTES QUEUE_BYTES]: (re)starts wirefilter between the
# switch and tap B. Its management console is its standard input: fed by `sleep infinity` so it
# stays up (never through dpipe, which damages packets).
link_set() {
  local delay=$1 band=${2:-} queue=${3:-}
  # The last one's process group (setsid made its shell the leader): the shell, sleep, wirefilter.
  [[ -f "$work/wf.sh.pid" ]] && { kill -- "-$(cat "$work/wf.sh.pid")" 2>/dev/null || true; rm -f "$work/wf.sh.pid"; }
  local args="-v $work/vde/sw:tap://tb -d $delay"
  [[ -n "$band" ]] && args+=" -b $band -c $queue"
  in_mid setsid -f sh -c "echo \$\$ >'$work/wf.sh.pid'; sleep infinity | wirefilter $args" \
    </dev/null >"$work/vde/wirefilter.log" 2>&1
  for _ in $(seq 100); do
    in_cli ping -c1 -W1 "$srv_ip" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "bench/path.sh: no path through wirefilter" >&2
  cat "$work/vde/wirefilter.log" >&2
  exit 1
}

# loss_set PERCENT: drops that share of IP packets each way, at bridge A (client's veth in,
# tap A in), so each direction crosses the rule once.
loss_set() {
  in_mid nft flush chain bridge loss forward
  (($1 > 0)) || return 0
  in_mid nft add rule bridge loss forward iifname '{ "cp", "ta" }' ether type ip numgen random mod 100 '<' "$1" drop
}

# cc_set NAME: the server's congestion control, on its route to the client.
cc_set() { ip -n "$srv" route replace 10.213.0.0/24 dev s0 src "$srv_ip" congctl "$1"; }

# --- files, certificate and nginx in the server namespace ------------------------------
mkdir -p "$work/www" "$work/out" "$work/nginx" "$work/tls"
make_file() {
  head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$work/www/$1"
  sha256sum "$work/www/$1" | cut -d' ' -f1 >"$work/www/$1.sha256"
}
make_file path.bin "$path_mib"
make_file lossy.bin "$lossy_mib"

# A test certificate for the server's address. The tools trust the system's bundle with it
# added, so each pays for loading as many certificates as a real download does.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$srv_name" -addext "subjectAltName=DNS:$srv_name,IP:$srv_ip" \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/tls/cert.pem" >"$work/tls/trusted.pem"

cc -O2 -Wall -shared -fPIC -o "$work/pace.so" "$root/bench/pace.c" -ldl
paced=8080 plain=8081 tls=8443
# The small files, and their lists: the first small_files for the path, all for loopback.
mkdir -p "$work/www/small"
for ((i = 1; i <= small_files * 5; i++)); do
  head -c "$((small_kib * 1024))" /dev/urandom >"$work/www/small/f$i.bin"
  echo "http://$srv_name:$plain/small/f$i.bin" >>"$work/small.list"
  echo "http://127.0.0.1:$plain/small/f$i.bin" >>"$work/smalllo.list"
done
sed -i "$((small_files + 1)),\$d" "$work/small.list"
(cd "$work/www/small" && sha256sum $(seq -f 'f%g.bin' 1 "$small_files") | sort -k2) >"$work/small.list.sha256"
(cd "$work/www/small" && sha256sum -- *.bin | sort -k2) >"$work/smalllo.list.sha256"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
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
  server { listen $srv_ip:$paced; root $work/www; }
  server { listen $srv_ip:$plain; listen 127.0.0.1:$plain; root $work/www; }
  server {
    listen $srv_ip:$tls ssl;
    root $work/www;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
  }
}
EOF

net_up
cc_set cubic
in_srv env BENCH_PACE="$paced=$((rate_mib * 1048576)),$tls=$((rate_mib * 1048576))" LD_PRELOAD="$work/pace.so" \
  setsid -f nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" </dev/null >"$work/nginx/out.log" 2>&1
link_set 1
for _ in $(seq 50); do
  in_cli curl -sfI "http://$srv_name:$plain/path.bin" >/dev/null 2>&1 && break
  sleep 0.1
done
in_cli curl -sfI "http://$srv_name:$plain/path.bin" >/dev/null || { echo "bench/path.sh: nginx did not start" >&2; exit 1; }

# --- measured runs ------------------------------------------------------------------------
# run ROW ROUND LABEL FILE CMD...: in the client namespace under /usr/bin/time; appends
# "row|label|wall|user|sys|rss|check" to $work/rows.
run() {
  local row=$1 round=$2 label=$3 file=$4
  shift 4
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  local status=0 ok=ok got
  ip netns exec "${run_ns:-$cli}" /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/log" 2>&1 </dev/null || status=$?
  if ((status != 0)); then
    ok="exit-$status"
    tail -3 "$work/log" >&2
  elif [[ "$file" == small.list || "$file" == smalllo.list ]]; then
    # Every file of the list, each whole, and nothing else.
    got=$(cd "$work/out" && sha256sum -- *.bin 2>/dev/null | sort -k2)
    [[ "$got" == "$(cat "$work/$file.sha256")" ]] || ok="SHA-256-MISMATCH"
  else
    got=$(sha256sum "$work/out/$file" 2>/dev/null | cut -d' ' -f1 || true)
    [[ "$got" == "$(cat "$work/www/$file.sha256")" ]] || ok="SHA-256-MISMATCH"
  fi
  read -r wall user sys rss <<<"$(tail -1 "$work/time")"
  echo "$row|$label|$wall|$user|$sys|$rss|$ok" >>"$work/rows"
  echo "  [$row, round $round] $label: $wall s, CPU $user + $sys s, $ok" >&2
}

# tools ROW ROUND URL FILE: each peer once, in an order that turns with the round.
tools() {
  local row=$1 round=$2 url=$3 file=$4 o="$work/out" n=$conns
  local -a order=(corvel aria2c axel)
  [[ "${BENCH_SLOW:-1}" != 0 && "$row" != lossy ]] && order+=(curl)
  local k=${#order[@]} i t
  for ((i = 0; i < k; i++)); do
    t=${order[$(((i + round) % k))]}
    case "$t" in
      corvel) run "$row" "$round" "corvel-get -s $n" "$file" \
        env SSL_CERT_FILE="$work/tls/trusted.pem" "$corvel_get" --no-proxy -s "$n" -d "$o" -o "$file" "$url" ;;
      aria2c) run "$row" "$round" "aria2c -x$n -s$n -k1M" "$file" \
        aria2c -q -x"$n" -s"$n" -k1M --ca-certificate="$work/tls/trusted.pem" -d "$o" -o "$file" "$url" ;;
      axel) run "$row" "$round" "axel -n $n" "$file" \
        env SSL_CERT_FILE="$work/tls/trusted.pem" axel -q -n "$n" -o "$o/$file" "$url" ;;
      curl) run "$row" "$round" "curl" "$file" curl -sf --cacert "$work/tls/trusted.pem" -o "$o/$file" "$url" ;;
    esac
  done
}

# list_tools ROW ROUND LIST J [queue]: a list of small files, J at a time, by corvel-get -j J -i
# (or with "queue" by the headless service's queue: bench/queue/drain.py), against aria2c -j J -i.
list_tools() {
  local row=$1 round=$2 list=$3 j=$4 by=${5:-get} o="$work/out" i t
  local -a order=(corvel aria2c)
  for ((i = 0; i < 2; i++)); do
    t=${order[$(((i + round) % 2))]}
    case "$t:$by" in
      corvel:queue) run "$row" "$round" "corvel --headless, queue of $j" "$list" \
        python3 "$root/bench/queue/drain.py" --corvel "$corvel" -j "$j" -d "$o" -i "$work/$list" ;;
      corvel:get) run "$row" "$round" "corvel-get -j $j -i LIST" "$list" "$corvel_get" --no-proxy -j "$j" -d "$o" -i "$work/$list" ;;
      aria2c:*) run "$row" "$round" "aria2c -j $j -i LIST" "$list" aria2c -q -j "$j" -d "$o" -i "$work/$list" ;;
    esac
  done
}

# table ROW TITLE IDEAL_SECONDS: medians over the row's rounds, one line per tool.
table() {
  local row=$1 title=$2 ideal=$3
  {
    echo
    echo "### $title"
    echo
    echo "| tool | runs | median wall s | wall ÷ ideal | ÷ best peer | median CPU s | user s | sys s | ÷ lowest peer CPU | SHA-256 |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    awk -F'|' -v row="$row" -v ideal="$ideal" '
      function median(list,   a, n, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      $1 == row {
        if (!($2 in runs)) order[++k] = $2
        runs[$2]++; wall[$2] = wall[$2] " " $3; user[$2] = user[$2] " " $4; sys[$2] = sys[$2] " " $5
        cpu[$2] = cpu[$2] " " ($4 + $5); if ($7 == "ok") good[$2]++; else bad[$2] = bad[$2] " " $7
      }
      END {
        for (i = 1; i <= k; i++) { t = order[i]; w[t] = median(wall[t]); c[t] = median(cpu[t]) }
        for (i = 1; i <= k; i++) { t = order[i]; if (t ~ /^corvel/) continue
          if (bw == "" || w[t] < bw) bw = w[t]; if (bc == "" || c[t] < bc) bc = c[t] }
        for (i = 1; i <= k; i++) { t = order[i]
          printf "| %s | %d | %.2f | %.3f | %s | %.2f | %.2f | %.2f | %s | %d of %d ok%s |\n", t, runs[t], w[t], w[t] / ideal,
            (t ~ /^corvel/ && bw > 0) ? sprintf("**%.2f**", w[t] / bw) : "-", c[t], median(user[t]), median(sys[t]),
            (t ~ /^corvel/ && bc > 0) ? sprintf("**%.2f**", c[t] / bc) : "-", good[t], runs[t], bad[t] }
      }' "$work/rows"
  } | tee -a "$work/table.md"
}

: >"$work/rows"
: >"$work/table.md"
rtts=()
for row in "${rows[@]}"; do
  ideal_paced=$(awk -v m="$path_mib" -v n="$conns" -v r="$rate_mib" 'BEGIN { print m / (n * r) }')
  ideal_cap() { awk -v m="$1" -v c="$cap_bytes" 'BEGIN { print m * 1048576 / c }'; }
  case "$row" in
    rtt100 | rtt200 | https)
      delay=50 scheme=http port=$paced
      [[ "$row" == rtt200 ]] && delay=100
      [[ "$row" == https ]] && scheme=https port=$tls
      link_set "$delay"; loss_set 0; cc_set cubic
      rtts+=("$row: $(in_cli ping -c 5 -i 0.2 -q "$srv_ip" | awk -F/ '/^rtt/ { print $5 }') ms")
      echo "row $row: $((delay * 2)) ms round trip, $scheme, paced $rate_mib MiB/s per connection, $path_mib MiB" >&2
      for ((r = 1; r <= rounds; r++)); do tools "$row" "$r" "$scheme://$srv_name:$port/path.bin" path.bin; done
      name="plain HTTP"
      [[ "$row" == https ]] && name="HTTPS"
      table "$row" "$name, $((delay * 2)) ms round trip, paced $rate_mib MiB/s per connection, $conns connections, $path_mib MiB, cubic, no loss ($rounds rounds; ideal $ideal_paced s)" "$ideal_paced"
      ;;
    lossy | bbr)
      cc=cubic file=lossy.bin mib=$lossy_mib n_rounds=$lossy_rounds
      [[ "$row" == bbr ]] && cc=bbr file=path.bin mib=$path_mib n_rounds=$rounds
      link_set 50 "$cap_bytes" "$queue_bytes"; loss_set "$loss_pct"; cc_set "$cc"
      rtts+=("$row: $(in_cli ping -c 5 -i 0.2 -q "$srv_ip" | awk -F/ '/^rtt/ { print $5 }') ms")
      echo "row $row: 100 ms, $loss_pct % loss each way, 200 Mbit/s cap, $cc, $mib MiB" >&2
      for ((r = 1; r <= n_rounds; r++)); do tools "$row" "$r" "http://$srv_name:$plain/$file" "$file"; done
      table "$row" "100 ms round trip, $loss_pct % loss each way, 200 Mbit/s cap (2.5 MB queue), server $cc, not paced, $conns connections, $mib MiB ($n_rounds rounds; ideal $(ideal_cap "$mib") s at the cap)" "$(ideal_cap "$mib")"
      ;;
    small)
      link_set 25; loss_set 0; cc_set cubic
      rtts+=("$row: $(in_cli ping -c 5 -i 0.2 -q "$srv_ip" | awk -F/ '/^rtt/ { print $5 }') ms")
      echo "row $row: 50 ms round trip, $small_files files of $small_kib KiB" >&2
      for ((r = 1; r <= rounds; r++)); do list_tools "$row" "$r" small.list 8; done
      # Ideal: one round trip per file and eight at a time.
      table "$row" "many small files: $small_files of $small_kib KiB, 50 ms round trip, no loss, cubic, 8 at a time ($rounds rounds; ideal $(awk -v n="$small_files" 'BEGIN { print n / 8 * 0.05 }') s: a round trip per file)" "$(awk -v n="$small_files" 'BEGIN { print n / 8 * 0.05 }')"
      ;;
    smalllo)
      echo "row $row: loopback, $((small_files * 5)) files of $small_kib KiB" >&2
      for ((r = 1; r <= rounds; r++)); do run_ns=$srv list_tools "$row" "$r" smalllo.list 8; done
      table "$row" "many small files over loopback: $((small_files * 5)) of $small_kib KiB in the server's namespace, 8 at a time ($rounds rounds; ideal: 1 s as the unit)" 1
      ;;
    queuelo)
      echo "row $row: the service's queue over loopback, $((small_files * 5)) files of $small_kib KiB" >&2
      for ((r = 1; r <= rounds; r++)); do run_ns=$srv list_tools "$row" "$r" smalllo.list 10 queue; done
      table "$row" "many small files from the queue over loopback: $((small_files * 5)) of $small_kib KiB in the server's namespace, added to the headless service through the remote control and run 10 at a time, timed from the program's start until its queue is empty ($rounds rounds; ideal: 1 s as the unit)" 1
      ;;
  esac
done

mkdir -p "$root/bench/results"
suffix=""
((quick)) && suffix="-quick"
result="$root/bench/results/path-$(date -u +%Y%m%d-%H%M%S)$suffix.md"
corvel_named="corvel-get and corvel $rev (Release)"
[[ -n "${BENCH_CORVEL_GET:-}" ]] && corvel_named="corvel-get $BENCH_CORVEL_GET (main at $rev when the run started)"
{
  echo "# corvel-get against peer tools over a modelled path — $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "- Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load before the run: $(cut -d' ' -f1-3 /proc/loadavg) (shared with other developers' builds: compare CPU seconds and ratios, not walls across runs)"
  echo "- Kernel: $(uname -r). Path: client and server namespaces, veths into a third whose bridges join them through vde_switch (hub) and wirefilter (-d per way; -b 25000000 bytes/s and -c 2500000 where capped); offloads off; loss by an nftables bridge rule at one bridge (each way crosses it once); congestion control on the server's route"
  echo "- Round trip measured by ping with the link idle: ${rtts[*]}"
  echo "- Server: nginx $(nginx -v 2>&1 | sed 's/.*\///'), sendfile_max_chunk 256k; paced rows: SO_MAX_PACING_RATE $rate_mib MiB/s on every accepted socket (bench/pace.c); TLS: a test certificate for $srv_name ($srv_ip, in the client namespace's hosts file) added to the system bundle, trusted by corvel-get and axel through SSL_CERT_FILE, aria2c through --ca-certificate, curl through --cacert"
  echo "- Tools: $corvel_named, $(aria2c --version | head -1), $(axel --version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2); in each round every tool once, in an order that turns with the round"
  echo "- Measured with /usr/bin/time in the client namespace. \"÷ best peer\" is corvel-get's median wall over the fastest peer's median; \"÷ lowest peer CPU\" is its median CPU (user + sys) over the lowest peer's; below 1 is better."
  cat "$work/table.md"
} >"$result"
echo >&2
echo "bench/path.sh: results written to $result" >&2
