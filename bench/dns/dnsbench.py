#!/usr/bin/env python3
"""Helpers for bench/dns/run.sh: the generated list and configurations, a loopback upstream, and a
probe that waits for a server's first answer. Everything stays on 127.0.0.1.

  dnsbench.py gen DIR NAMES FORWARD DISTINCT
                                        the list in every form the servers read, and the queries;
                                        DISTINCT names (not blocked) for the forwarded path, and a
                                        tenth as many others for its warm-up
  dnsbench.py upstream PORT             a plain DNS server: any A question gets 192.0.2.1, TTL 1 day
  dnsbench.py report RESULTS            the table of figures and ratios from run.sh's records
  dnsbench.py wait PORT NAME TIMEOUT_S  asks NAME (type A) until an answer comes; prints the
                                        moment of that answer (time.time_ns)
  dnsbench.py forwarded PORT FILE WINDOW
                                        asks every name of FILE once (type A), at most WINDOW at a
                                        time; prints "key: value" lines: qps, p50_ms, p99_ms,
                                        answered, failed (SERVFAIL and the like), lost (no reply
                                        within 5 s)
  dnsbench.py storm PORT RATE SECONDS TAG
                                        distinct names (never blocked, never asked before: TAG
                                        tells runs apart) at RATE a second for SECONDS, each once;
                                        then waits until 15 s after the last send. Prints sent,
                                        answered, servfail, missing, p50_ms, p99_ms, max_ms (from
                                        each query's send to its reply)
  dnsbench.py sample PID UPSTREAM_PORT SECONDS
                                        every 50 ms for SECONDS: the resident memory of PID and its
                                        TCP connections to UPSTREAM_PORT (set up or being set up);
                                        prints peak_rss_kb and peak_upstream_connections
"""

import json
import os
import random
import select
import socket
import struct
import sys
import time

CHARS = "abcdefghijklmnopqrstuvwxyz0123456789"
TLDS = ["com", "net", "org", "io", "info", "xyz", "ru", "de"]


def make_names(count):
    """Names shaped like those of the public lists: 2 to 4 labels, about 24 bytes; unique by an
    index after a "-" in the second-level label. The same seed gives the same list on every machine."""
    rng = random.Random(20240611)
    names = []
    for i in range(count):
        labels = [
            "".join(rng.choice(CHARS) for _ in range(rng.randint(3, 10)))
            for _ in range(rng.randint(1, 3))
        ]
        labels[-1] += "-" + str(i)  # labels hold no "-": unique
        names.append(".".join(labels) + "." + TLDS[i % len(TLDS)])
    return names


def gen(out_dir, count, forward, distinct):
    os.makedirs(out_dir, exist_ok=True)
    stamp = os.path.join(out_dir, "generated")
    want = f"{count} {forward} {distinct} v4\n"
    if os.path.exists(stamp) and open(stamp).read() == want:
        return
    names = make_names(count)

    def write(name, lines):
        with open(os.path.join(out_dir, name), "w") as f:
            f.writelines(lines)

    # A list body as the list project publishes it: a comment header, then hosts lines.
    write("hosts.txt", ["# Title: generated benchmark list\n#\n"] + [f"0.0.0.0 {n}\n" for n in names])
    # The category cache file, compact, as the program writes it.
    with open(os.path.join(out_dir, "ads.json"), "w") as f:
        json.dump({"updated": 1700000000, "domains": names}, f, separators=(",", ":"))
    # dnsmasq: one address line a name (the name and every name below it, like our blocked set).
    write("dnsmasq-block.conf", [f"address=/{n}/0.0.0.0\n" for n in names])
    # unbound: one local zone a name; always_null answers 0.0.0.0 or :: for the name and below.
    write("unbound-block.conf", ["server:\n"] + [f'local-zone: "{n}." always_null\n' for n in names])

    # Queries: every blocked name once, in an order of their own; dnsperf goes round the file.
    order = list(names)
    random.Random(7).shuffle(order)
    write("queries-blocked.txt", [f"{n} A\n" for n in order])
    # Not under a special-use name such as .test, which unbound answers itself.
    fwd = [f"host{i}.forwarded-bench.net" for i in range(forward)]
    write("forward.txt", [f"{n}\n" for n in fwd])
    write("queries-forward.txt", [f"{n} A\n" for n in fwd])
    # The forwarded path: distinct names, none blocked, none asked before; the DNS-over-HTTPS
    # stand-in answers these and the 20 above.
    seen = [f"site{i}.{TLDS[i % len(TLDS)]}-distinct-bench.net" for i in range(distinct)]
    write("distinct.txt", [f"{n}\n" for n in seen])
    # The warm-up pass before the measured one: names of their own, so that none of the measured
    # ones is asked twice.
    warm = [f"warm{i}.{TLDS[i % len(TLDS)]}-distinct-bench.net" for i in range(max(1, distinct // 10))]
    write("distinct-warm.txt", [f"{n}\n" for n in warm])
    write("standin-names.txt", [f"{n}\n" for n in fwd + seen + warm])
    with open(stamp, "w") as f:
        f.write(want)


def parse_question(msg):
    """(end offset of the question, qtype) or None."""
    at = 12
    while at < len(msg):
        n = msg[at]
        if n == 0:
            at += 1
            break
        if n & 0xC0:
            return None
        at += 1 + n
    else:
        return None
    if at + 4 > len(msg):
        return None
    return at + 4, struct.unpack("!H", msg[at : at + 2])[0]


def upstream(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    print(f"ready: 127.0.0.1:{port}", flush=True)
    while True:
        msg, peer = s.recvfrom(4096)
        if len(msg) < 12:
            continue
        q = parse_question(msg)
        if q is None:
            continue
        end, qtype = q
        ident, flags = struct.unpack("!HH", msg[:4])
        rd = flags & 0x0100
        if qtype == 1:
            answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 86400, 4) + bytes([192, 0, 2, 1])
            head = struct.pack("!HHHHHH", ident, 0x8480 | rd, 1, 1, 0, 0)
        else:  # no records of other types: NODATA
            answer = b""
            head = struct.pack("!HHHHHH", ident, 0x8480 | rd, 1, 0, 0, 0)
        s.sendto(head + msg[12:end] + answer, peer)


def query(name, ident):
    q = b"".join(bytes([len(l)]) + l.encode() for l in name.strip(".").split(".")) + b"\0"
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + q + struct.pack("!HH", 1, 1)


def wait(port, name, timeout_s):
    deadline = time.monotonic() + timeout_s
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.01)
    ident = 1
    while time.monotonic() < deadline:
        ident = ident % 65535 + 1
        try:
            s.sendto(query(name, ident), ("127.0.0.1", port))
            while True:
                reply = s.recv(4096)
                if len(reply) >= 4 and struct.unpack("!H", reply[:2])[0] == ident and reply[2] & 0x80:
                    print(time.time_ns())
                    return 0
        except socket.timeout:
            pass
        except ConnectionRefusedError:  # nothing listens yet
            time.sleep(0.002)
    print("timeout", file=sys.stderr)
    return 1


def forwarded(port, path, window):
    """Every name once, WINDOW outstanding at most; the latency of each from its send to its reply."""
    names = [l.strip() for l in open(path) if l.strip()]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    sent = {}  # ident -> send time
    latencies = []
    failed = lost = 0
    at = 0
    ident = 0
    start = time.monotonic()
    timeout = 5.0
    while at < len(names) or sent:
        while at < len(names) and len(sent) < window:
            ident = ident % 65535 + 1
            s.send(query(names[at], ident))
            sent[ident] = time.monotonic()
            at += 1
        r, _, _ = select.select([s], [], [], 0.05)
        now = time.monotonic()
        if r:
            while True:
                try:
                    reply = s.recv(4096)
                except BlockingIOError:
                    break
                if len(reply) < 4:
                    continue
                rid = struct.unpack("!H", reply[:2])[0]
                t0 = sent.pop(rid, None)
                if t0 is None:
                    continue
                latencies.append(now - t0)
                if reply[3] & 0x0F:
                    failed += 1
        for rid in [k for k, t0 in sent.items() if now - t0 > timeout]:
            del sent[rid]
            lost += 1
    elapsed = time.monotonic() - start
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else 0

    print(f"qps: {len(latencies) / elapsed:.0f}")
    print(f"p50_ms: {pct(0.50):.2f}")
    print(f"p99_ms: {pct(0.99):.2f}")
    print(f"answered: {len(latencies) - failed}")
    print(f"failed: {failed}")
    print(f"lost: {lost}")
    return 0


def storm(port, rate, seconds, tag):
    total = int(rate * seconds)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    sent = [0.0] * total
    took = [None] * total
    servfail = answered = 0
    start = time.monotonic()
    at = 0
    end = None

    def take():
        nonlocal servfail, answered
        while True:
            try:
                reply = s.recv(4096)
            except BlockingIOError:
                return
            if len(reply) < 4:
                continue
            rid = struct.unpack("!H", reply[:2])[0]
            # IDs repeat every 65536 queries: the oldest unanswered one with this ID is the one.
            i = rid
            while i < at and took[i] is not None:
                i += 65536
            if i >= at:
                continue
            took[i] = time.monotonic() - sent[i]
            answered += 1
            if reply[3] & 0x0F == 2:
                servfail += 1

    while True:
        now = time.monotonic()
        due = min(total, int((now - start) * rate) + 1)
        while at < due:
            try:
                s.send(query(f"q{at}.{tag}.storm.example", at % 65536))
            except BlockingIOError:
                break
            sent[at] = time.monotonic()
            at += 1
        if at == total and end is None:
            end = time.monotonic() + 15.0
        if end is not None and (time.monotonic() >= end or answered == total):
            break
        select.select([s], [], [], 0.001)
        take()
    take()
    lat = sorted(t for t in took if t is not None)

    def pct(p):
        return lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else 0

    print(f"sent: {at}")
    print(f"answered: {len(lat)}")
    print(f"servfail: {servfail}")
    print(f"missing: {total - len(lat)}")
    print(f"p50_ms: {pct(0.50):.1f}")
    print(f"p99_ms: {pct(0.99):.1f}")
    print(f"max_ms: {(lat[-1] * 1000 if lat else 0):.1f}")
    return 0


def sample(pid, upstream_port, seconds):
    want = f"{upstream_port:04X}"
    peak_rss = peak_conns = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    peak_rss = max(peak_rss, int(line.split()[1]))
        except OSError:
            break
        conns = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                rows = open(table).read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                f = row.split()
                # remote port is the upstream's; 01 established, 02 SYN sent
                if f[2].endswith(":" + want) and f[3] in ("01", "02"):
                    conns += 1
        peak_conns = max(peak_conns, conns)
        time.sleep(0.05)
    print(f"peak_rss_kb: {peak_rss}")
    print(f"peak_upstream_connections: {peak_conns}")
    return 0


def report(path):
    r = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 3:
            try:
                r.setdefault(parts[0], {})[parts[1]] = float(parts[2])
            except ValueError:
                pass
    if "ours" in r and "standin_ms" in r["ours"] and "ready_ms" in r["ours"]:
        # The stand-in upstream's start (its key generation) is not ours.
        r["ours"]["ready_ms"] -= r["ours"]["standin_ms"]

    def get(server, key):
        return r.get(server, {}).get(key)

    def fmt(v, spec):
        return "-" if v is None else format(v, spec)

    head = f"{'server':<9} {'first answer':>13} {'RSS loaded':>11} {'blocked q/s':>12} {'CPU/answer':>10} {'cached q/s':>11} {'CPU/answer':>10}"
    print(head)
    print("-" * len(head))
    for name in ["echo", "ours", "dnsmasq", "unbound"]:
        if name not in r:
            continue
        rss = get(name, "rss_kb")
        print(
            f"{name:<9} {fmt(get(name, 'ready_ms'), '>10.0f')} ms {fmt(None if rss is None else rss / 1024, '>8.1f')} MB"
            f" {fmt(get(name, 'blocked_qps'), '>12.0f')} {fmt(get(name, 'blocked_cpu_us'), '>7.2f')} us"
            f" {fmt(get(name, 'cached_qps'), '>11.0f')} {fmt(get(name, 'cached_cpu_us'), '>7.2f')} us"
        )
    print("(first answer: from launch to the first answer; RSS loaded: VmRSS at that moment;"
          " CPU/answer: the server's user+system time per completed query)")

    if "ours" in r:
        o = r["ours"]
        print()
        print(f"ours, load from the cache file: read {fmt(o.get('load_cache_ms'), '.0f')} ms +"
              f" blocked-set rebuild {fmt(o.get('rebuild_ms'), '.0f')} ms = {fmt(o.get('load_total_ms'), '.0f')} ms;"
              f" category set {fmt(o.get('category_set_mb'), '.1f')} MB, blocked set {fmt(o.get('blocked_set_mb'), '.1f')} MB")
        for split in ("1", "6"):
            s6 = r.get("ours_split" + split)
            if s6:
                print(f"ours, hosts list parsed into {split} categor{'y' if split == '1' else 'ies'}:"
                      f" parse {fmt(s6.get('parse_ms'), '.0f')} ms, rebuild {fmt(s6.get('rebuild_ms'), '.0f')} ms,"
                      f" blocked set {fmt(s6.get('blocked_set_mb'), '.1f')} MB ({fmt(s6.get('blocked_bytes_per_name'), '.1f')} bytes a name),"
                      f" categories {fmt(s6.get('category_set_mb'), '.1f')} MB, RSS {fmt((s6.get('rss_loaded_kb') or 0) / 1024, '.1f')} MB")

    def ratio(label, a, b, goal=None, higher_better=True):
        if a is None or b is None or b == 0:
            return
        x = a / b
        verdict = ""
        if goal is not None:
            ok = x >= goal if higher_better else x <= goal
            verdict = f"goal {'>=' if higher_better else '<='} {goal:<4} {'met' if ok else 'MISSED'}"
        print(f"{label:<64} {x:6.2f}   {verdict}")

    print()
    ratio("blocked q/s, ours / unbound", get("ours", "blocked_qps"), get("unbound", "blocked_qps"), 1.5, True)
    ratio("cached q/s, ours / unbound", get("ours", "cached_qps"), get("unbound", "cached_qps"), 1.5, True)
    ratio("blocked CPU per answer, ours / unbound", get("ours", "blocked_cpu_us"), get("unbound", "blocked_cpu_us"), 0.6, False)
    ratio("cached CPU per answer, ours / unbound", get("ours", "cached_cpu_us"), get("unbound", "cached_cpu_us"), 0.8, False)
    ratio("blocked q/s, ours / dnsmasq", get("ours", "blocked_qps"), get("dnsmasq", "blocked_qps"))
    ratio("RSS loaded, ours / dnsmasq", get("ours", "rss_kb"), get("dnsmasq", "rss_kb"), 0.5, False)
    ratio("list loaded (cache read + rebuild), ours / dnsmasq first answer",
          get("ours", "load_total_ms"), get("dnsmasq", "ready_ms"), 0.1, False)
    ratio("first answer, ours / dnsmasq", get("ours", "ready_ms"), get("dnsmasq", "ready_ms"))
    e, o = get("echo", "blocked_qps"), get("ours", "blocked_qps")
    if e and o:
        print(f"ours' blocked rate against the echo responder's on the same cores: {o / e:.2f}")

    if get("ours", "fwd_qps") is not None:
        print()
        head = f"{'forwarded':<9} {'q/s':>8} {'p50':>9} {'p99':>9} {'CPU/answer':>11} {'answered':>9} {'failed':>7} {'lost':>5}"
        print(head)
        print("-" * len(head))
        for name in ["ours", "dnsdist"]:
            if get(name, "fwd_qps") is None:
                continue
            print(f"{name:<9} {fmt(get(name, 'fwd_qps'), '>8.0f')} {fmt(get(name, 'fwd_p50_ms'), '>6.2f')} ms"
                  f" {fmt(get(name, 'fwd_p99_ms'), '>6.2f')} ms {fmt(get(name, 'fwd_cpu_us'), '>8.1f')} us"
                  f" {fmt(get(name, 'fwd_answered'), '>9.0f')} {fmt(get(name, 'fwd_failed'), '>7.0f')} {fmt(get(name, 'fwd_lost'), '>5.0f')}")
        print()
        ratio("forwarded q/s, ours / dnsdist", get("ours", "fwd_qps"), get("dnsdist", "fwd_qps"), 1.0, True)
        ratio("forwarded p99 latency, ours / dnsdist", get("ours", "fwd_p99_ms"), get("dnsdist", "fwd_p99_ms"), 1.0, False)

def main(argv):
    if len(argv) == 5 and argv[0] == "gen":
        gen(argv[1], int(argv[2]), int(argv[3]), int(argv[4]))
        return 0
    if len(argv) == 4 and argv[0] == "forwarded":
        return forwarded(int(argv[1]), argv[2], int(argv[3]))
    if len(argv) == 5 and argv[0] == "storm":
        return storm(int(argv[1]), float(argv[2]), float(argv[3]), argv[4])
    if len(argv) == 4 and argv[0] == "sample":
        return sample(int(argv[1]), int(argv[2]), float(argv[3]))
    if len(argv) == 2 and argv[0] == "upstream":
        upstream(int(argv[1]))
        return 0
    if len(argv) == 2 and argv[0] == "report":
        report(argv[1])
        return 0
    if len(argv) == 4 and argv[0] == "wait":
        return wait(int(argv[1]), argv[2], float(argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
