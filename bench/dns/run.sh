#!/usr/bin/env bash
# DNS server figures: this program's server beside dnsmasq and unbound, and a bare echo responder
# for the loopback ceiling, each alone on its own loopback port, driven by dnsperf with the same
# generated list of a million names.
#
#   bench/dns/run.sh            (as root or not; needs dnsperf, dnsmasq, unbound: scripts/deps.sh)
#
# Settings from the environment: NAMES (1000000), DURATION seconds per dnsperf run (20), CLIENTS (8),
# CLIENT_THREADS (4), SERVER_THREADS (4: ours and unbound; OURS_THREADS sets ours alone),
# PORT_BASE (15300: ports PORT_BASE+1..5),
# BUILD_DIR (build/bench), SERVERS ("echo ours dnsmasq unbound").
#
# For each server it records the milliseconds from its launch to its first answer, its resident
# memory (VmRSS) right then, and two dnsperf runs: every blocked name in turn, then 20 forwarded
# names over and over (answered from the cache after one warm-up query each). It also records the
# CPU time the server used per query in each run. Nothing leaves 127.0.0.1; port 53 is never used.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/dns"
NAMES=${NAMES:-1000000}
DURATION=${DURATION:-20}
CLIENTS=${CLIENTS:-8}
CLIENT_THREADS=${CLIENT_THREADS:-4}
SERVER_THREADS=${SERVER_THREADS:-4}
OURS_THREADS=${OURS_THREADS:-$SERVER_THREADS}
PORT_BASE=${PORT_BASE:-15300}
BUILD_DIR=$(realpath -m "${BUILD_DIR:-$ROOT/build/bench}")
SERVERS=${SERVERS:-echo ours dnsmasq unbound}
FORWARD=20

ECHO_PORT=$((PORT_BASE + 1))
OURS_PORT=$((PORT_BASE + 2))
DNSMASQ_PORT=$((PORT_BASE + 3))
UNBOUND_PORT=$((PORT_BASE + 4))
UPSTREAM_PORT=$((PORT_BASE + 5))

# Debian's interpreter: a version manager's shim in front of it would add seconds to every call.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
for tool in dnsperf dnsmasq unbound cmake; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "run.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
PATH="$PATH:/usr/sbin"
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- build and data ------------------------------------------------------------------------------
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target dns_bench_server dns_bench_echo -j"$(nproc)" >/dev/null
OURS_BIN="$BUILD_DIR/bench/dns_bench_server"
ECHO_BIN="$BUILD_DIR/bench/dns_bench_echo"

DATA="$BUILD_DIR/dns-data"
mkdir -p "$DATA"
echo "generating $NAMES names in $DATA (kept for later runs)..."
"$PY" "$HERE/dnsbench.py" gen "$DATA" "$NAMES" "$FORWARD"
PROBE=$(sed -n 3p "$DATA/hosts.txt" | cut -d' ' -f2)   # the list's first name
RESULTS="$DATA/results.txt"
: >"$RESULTS"
record() { echo "$1 $2 $3" >>"$RESULTS"; }

# ---- process bookkeeping: only what this script started is ended --------------------------------
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }   # user + system, every thread
TICK=$(getconf CLK_TCK)

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# dnsperf against one port; records qps, lost share and the server's CPU microseconds per query.
perf_run() {  # name kind port pid queries-file
  local name=$1 kind=$2 port=$3 pid=$4 file=$5 out c0 c1
  out="$DATA/dnsperf-$name-$kind.txt"
  c0=$(cpu_ticks "$pid")
  dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c "$CLIENTS" -T "$CLIENT_THREADS" -l "$DURATION" >"$out" 2>&1
  c1=$(cpu_ticks "$pid")
  local qps completed lost
  qps=$(awk '/Queries per second:/ {print $4}' "$out")
  completed=$(awk '/Queries completed:/ {print $3}' "$out")
  lost=$(awk '/Queries lost:/ {gsub(/[()%]/, "", $4); print $4}' "$out")
  record "$name" "${kind}_qps" "${qps:-0}"
  record "$name" "${kind}_lost_pct" "${lost:-100}"
  record "$name" "${kind}_cpu_us" "$(awk -v t=$((c1 - c0)) -v hz="$TICK" -v n="${completed:-0}" \
    'BEGIN { if (n > 0) printf "%.2f", t * 1e6 / hz / n; else print 0 }')"
  echo "  $kind: ${qps:-?} queries/s, ${lost:-?}% lost"
}

# Launches a server, waits for its first answer to a blocked name and records that time and its
# memory; sets SERVER_PID. The probe is asking already when the server starts.
launch() {  # name port command...
  local name=$1 port=$2
  shift 2
  "$PY" "$HERE/dnsbench.py" wait "$port" "$PROBE" 120 >"$DATA/$name.answered" &
  local probe=$!
  PIDS+=("$probe")
  sleep 0.5
  local since
  since=$(date +%s%N)
  "$@" >"$DATA/$name.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  if ! wait "$probe"; then
    echo "run.sh: $name did not answer; its log:" >&2
    tail -20 "$DATA/$name.log" >&2
    exit 1
  fi
  local ms=$((($(cat "$DATA/$name.answered") - since) / 1000000))
  record "$name" ready_ms "$ms"
  record "$name" rss_kb "$(rss_kb "$SERVER_PID")"
  echo "$name: first answer after $ms ms, $(($(rss_kb "$SERVER_PID") / 1024)) MB resident"
}

warm_forwarded() {  # port
  while read -r n; do "$PY" "$HERE/dnsbench.py" wait "$1" "$n" 10 >/dev/null; done <"$DATA/forward.txt"
}

bench_server() {  # name port pid
  perf_run "$1" blocked "$2" "$3" "$DATA/queries-blocked.txt"
  warm_forwarded "$2"
  perf_run "$1" cached "$2" "$3" "$DATA/queries-forward.txt"
  record "$1" rss_end_kb "$(rss_kb "$3")"
}

# The plain-DNS upstream of dnsmasq and unbound for the forwarded names.
"$PY" "$HERE/dnsbench.py" upstream "$UPSTREAM_PORT" >"$DATA/upstream.log" 2>&1 &
PIDS+=("$!")

as_root=()
[ "$(id -u)" -eq 0 ] && as_root=(--user=root)

for server in $SERVERS; do
  case $server in
    echo)
      # Sends every query straight back: what the loopback and dnsperf allow at most.
      launch echo "$ECHO_PORT" "$ECHO_BIN" "$ECHO_PORT" "$SERVER_THREADS"
      perf_run echo blocked "$ECHO_PORT" "$SERVER_PID" "$DATA/queries-blocked.txt"
      stop "$SERVER_PID"
      ;;
    ours)
      # The list arrives as a start finds it: the category's cache file, read by
      # load_cached_blocklists, then copied into the blocked set by rebuild_blocked_set.
      launch ours "$OURS_PORT" "$OURS_BIN" --port "$OURS_PORT" --threads "$OURS_THREADS" \
        --cache "$DATA/ads.json" --forward "$DATA/forward.txt" --serve
      for _ in $(seq 50); do grep -q '^ready:' "$DATA/ours.log" && break; sleep 0.1; done
      for key in standin_ms load_cache_ms rebuild_ms load_total_ms blocked_set_mb category_set_mb rss_loaded_kb start_to_ready_ms; do
        record ours "$key" "$(awk -v k="$key:" '$1 == k {print $2}' "$DATA/ours.log")"
      done
      bench_server ours "$OURS_PORT" "$SERVER_PID"
      stop "$SERVER_PID"
      # The list as a download brings it: parsed from hosts lines, one category, then all six.
      for split in 1 6; do
        "$OURS_BIN" --hosts "$DATA/hosts.txt" --split "$split" >"$DATA/ours-parse-$split.log"
        for key in parse_ms rebuild_ms blocked_set_mb blocked_bytes_per_name category_set_mb rss_loaded_kb; do
          record "ours_split$split" "$key" "$(awk -v k="$key:" '$1 == k {print $2}' "$DATA/ours-parse-$split.log")"
        done
      done
      ;;
    dnsmasq)
      # address=/name/0.0.0.0 blocks the name and every name below it, as our blocked set does;
      # it is also the quicker form to load (an addn-hosts file of the same names loads far
      # slower and holds more memory, and matches the exact names only).
      cat >"$DATA/dnsmasq.conf" <<EOF
port=$DNSMASQ_PORT
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
cache-size=1000
server=127.0.0.1#$UPSTREAM_PORT
pid-file=$DATA/dnsmasq.pid
log-facility=$DATA/dnsmasq-syslog.log
conf-file=$DATA/dnsmasq-block.conf
EOF
      launch dnsmasq "$DNSMASQ_PORT" dnsmasq --keep-in-foreground "${as_root[@]}" --conf-file="$DATA/dnsmasq.conf"
      bench_server dnsmasq "$DNSMASQ_PORT" "$SERVER_PID"
      stop "$SERVER_PID"
      ;;
    unbound)
      # local-zone always_null: 0.0.0.0 (or ::) for the name and every name below it.
      cat >"$DATA/unbound.conf" <<EOF
server:
  interface: 127.0.0.1
  port: $UNBOUND_PORT
  num-threads: $SERVER_THREADS
  so-reuseport: yes
  do-ip6: no
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$DATA"
  pidfile: ""
  use-syslog: no
  logfile: "$DATA/unbound-server.log"
  verbosity: 0
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "iterator"
include: "$DATA/unbound-block.conf"
remote-control:
  control-enable: no
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$UPSTREAM_PORT
EOF
      launch unbound "$UNBOUND_PORT" unbound -d -c "$DATA/unbound.conf"
      bench_server unbound "$UNBOUND_PORT" "$SERVER_PID"
      stop "$SERVER_PID"
      ;;
    *) echo "run.sh: unknown server $server" >&2; exit 2 ;;
  esac
done

echo
echo "dnsperf -s 127.0.0.1 -p PORT -d FILE -c $CLIENTS -T $CLIENT_THREADS -l $DURATION; $NAMES names;" \
  "$(nproc) cores; load average at the start: $LOAD_BEFORE"
"$PY" "$HERE/dnsbench.py" report "$RESULTS"
