#!/usr/bin/env bash
# The DNS server while its upstream fails: the real server (dns_bench_server, a million names
# blocked) forwards distinct names at a fixed rate to the DNS-over-HTTPS stand-in in each failing
# mode, while dnsperf measures the blocked rate beside the storm.
#
#   bench/dns/storm.sh     (needs dnsperf: scripts/deps.sh)
#
# Settings from the environment: MODES ("silent servfail blackhole"), RATES ("1000 5000" queries
# a second), STORM_SECONDS (10), NAMES (1000000), SERVER_CPUS (0-1), CLIENT_CPUS (2-7),
# OURS_THREADS (one per server core), CLIENTS (12), CLIENT_THREADS (6), PORT (15312), BUILD_DIR
# (build/bench), BUILD_JOBS (3).
#
# For each mode it starts the server with --upstream-mode MODE; for each rate it sends the storm
# and, at the same time, runs dnsperf over the blocked names for STORM_SECONDS and samples the
# server's memory and its connections to the stand-in. The same dnsperf run just before and just
# after the storm, with nothing else asked, gives the base (their mean): a shared machine's rate
# drifts by tens of percent within minutes, so the base is taken beside each storm. A storm query's time runs from its send to its reply; one without a reply 15 s after
# the last send is missing. Goals: every reply within 11 s, none missing, at most 16 upstream
# connections, peak resident memory under 150 MB, the blocked rate during the storm at least 0.9
# of the rate without it. Nothing leaves 127.0.0.1; port 53 is never used.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$ROOT/bench/dns"
MODES=${MODES:-silent servfail blackhole}
RATES=${RATES:-1000 5000}
STORM_SECONDS=${STORM_SECONDS:-10}
NAMES=${NAMES:-1000000}
SERVER_CPUS=${SERVER_CPUS:-0-1}
CLIENT_CPUS=${CLIENT_CPUS:-2-7}
CLIENTS=${CLIENTS:-12}
CLIENT_THREADS=${CLIENT_THREADS:-6}
OURS_THREADS=${OURS_THREADS:-$(taskset -c "$SERVER_CPUS" nproc)}
PORT=${PORT:-15312}
BUILD_JOBS=${BUILD_JOBS:-3}
BUILD_DIR=$(realpath -m "${BUILD_DIR:-$ROOT/build/bench}")
pin_server=(taskset -c "$SERVER_CPUS")
pin_client=(taskset -c "$CLIENT_CPUS")
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
for tool in dnsperf taskset cmake; do
  command -v "$tool" >/dev/null || { echo "storm.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target dns_bench_server -j"$BUILD_JOBS" >/dev/null
OURS_BIN="$BUILD_DIR/bench/dns_bench_server"
DATA="$BUILD_DIR/dns-data"
mkdir -p "$DATA"
"$PY" "$HERE/dnsbench.py" gen "$DATA" "$NAMES" 20 10000
PROBE=$(sed -n 3p "$DATA/hosts.txt" | cut -d' ' -f2)

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

blocked_qps() {  # output file
  "${pin_client[@]}" dnsperf -s 127.0.0.1 -p "$PORT" -d "$DATA/queries-blocked.txt" -c "$CLIENTS" \
    -T "$CLIENT_THREADS" -l "$STORM_SECONDS" >"$1" 2>&1
  awk '/Queries per second:/ {printf "%.0f", $4}' "$1"
}
value() { awk -v k="$1:" '$1 == k {print $2}' "$2"; }

printf '%-10s %6s %9s %9s %9s %8s %9s %10s %11s %9s %8s %6s\n' mode rate p50_ms p99_ms max_ms missing servfail upstreams peak_rss_MB blocked base ratio \
  >"$DATA/storm-results.txt"
for mode in $MODES; do
  log="$DATA/storm-$mode.log"
  "${pin_server[@]}" "$OURS_BIN" --port "$PORT" --threads "$OURS_THREADS" --cache "$DATA/ads.json" \
    --upstream-mode "$mode" --serve >"$log" 2>&1 &
  ours=$!
  PIDS+=("$ours")
  for _ in $(seq 600); do grep -q '^ready:' "$log" && break; sleep 0.1; done
  grep -q '^ready:' "$log" || { echo "storm.sh: the server did not start; its log:" >&2; tail "$log" >&2; exit 1; }
  for child in $(pgrep -P "$ours"); do taskset -a -p -c "$CLIENT_CPUS" "$child" >/dev/null; done
  "$PY" "$HERE/dnsbench.py" wait "$PORT" "$PROBE" 10 >/dev/null
  upstream_port=$(value doh_port "$log")
  for rate in $RATES; do
    out="$DATA/storm-$mode-$rate.txt"
    before=$(blocked_qps "$out.before")
    "${pin_client[@]}" "$PY" "$HERE/dnsbench.py" sample "$ours" "$upstream_port" $((STORM_SECONDS + 16)) >"$out.sample" &
    sampler=$!
    "${pin_client[@]}" "$PY" "$HERE/dnsbench.py" storm "$PORT" "$rate" "$STORM_SECONDS" "$mode-$rate-$$" >"$out" &
    stormer=$!
    during=$(blocked_qps "$out.dnsperf")
    wait "$stormer"
    wait "$sampler"
    after=$(blocked_qps "$out.after")
    base=$(((before + after) / 2))
    ratio=$(awk -v a="$during" -v b="$base" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }')
    printf '%-10s %6s %9s %9s %9s %8s %9s %10s %11.1f %9s %8s %6s\n' "$mode" "$rate" "$(value p50_ms "$out")" \
      "$(value p99_ms "$out")" "$(value max_ms "$out")" "$(value missing "$out")" "$(value servfail "$out")" \
      "$(value peak_upstream_connections "$out.sample")" "$(awk -v k="$(value peak_rss_kb "$out.sample")" 'BEGIN { print k / 1024 }')" \
      "$during" "$base" "$ratio" | tee -a "$DATA/storm-results.txt"
  done
  kill "$ours" 2>/dev/null || true
  wait "$ours" 2>/dev/null || true
done

echo
echo "server on cores $SERVER_CPUS ($OURS_THREADS threads), clients on cores $CLIENT_CPUS; storms of $STORM_SECONDS s;" \
  "dnsperf -c $CLIENTS -T $CLIENT_THREADS -l $STORM_SECONDS; load average at the start: $LOAD_BEFORE, at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$DATA/storm-results.txt"
awk 'NR > 1 {
  if ($5 > 11000 || $6 > 0 || $8 > 16 || $9 >= 150 || $12 < 0.9) { bad = 1; print "goal MISSED: " $1 " at " $2 "/s" }
} END { if (!bad) print "every goal met (max <= 11 s, none missing, <= 16 upstream connections, < 150 MB, blocked >= 0.9)" }' \
  "$DATA/storm-results.txt"
