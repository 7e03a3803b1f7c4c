#!/usr/bin/env bash
# The system monitor's process-list and connection-list cycles against `ps -e -o pid,rss,comm,exe`
# and `ss -tanp`, with 500 extra sleeping processes and 2,000 loopback connections made here.
# Usage: bench/watchdog/run.sh [runs]   (from the repository root, after the Linux build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
runs="${1:-21}"
cmake --build "$root/build/linux" --target watchdog_bench -j3 >/dev/null
bench="$root/build/linux/bench/watchdog_bench"

pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 500); do sleep 600 & pids+=($!); done
# 2,000 connections on loopback: one process holds both ends (4,000 sockets) and a listener.
python3 - <<'PY' &
import socket, time
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(4096)
keep = []
for _ in range(2000):
    c = socket.create_connection(srv.getsockname()); s, _ = srv.accept(); keep += [c, s]
time.sleep(600)
PY
pids+=($!)
sleep 3

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_ms() {  # runs a command $runs times, prints the median wall time in ms
  for _ in $(seq "$runs"); do
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo $(( (e - s) / 1000 ))
  done | median | awk '{printf "%.3f\n", $1 / 1000}'
}

ours="$("$bench" "$runs")"
ps_ms="$(time_ms ps -e -o pid,rss,comm,exe)"
ss_ms="$(time_ms ss -tanp)"
proc_ms="$(awk '/^process_cycle_ms/ {print $2}' <<<"$ours")"
net_ms="$(awk '/^network_cycle_ms/ {print $2}' <<<"$ours")"
echo "$ours"
echo "processes: $(ls /proc | grep -c '^[0-9]') ; tcp rows: $(($(wc -l </proc/net/tcp) + $(wc -l </proc/net/tcp6) - 2))"
echo "ps_ms $ps_ms"
echo "ss_ms $ss_ms"
awk -v a="$proc_ms" -v b="$ps_ms" 'BEGIN {printf "process cycle / ps: %.2f\n", a / b}'
awk -v a="$net_ms" -v b="$ss_ms" 'BEGIN {printf "connection cycle / ss: %.2f\n", a / b}'
