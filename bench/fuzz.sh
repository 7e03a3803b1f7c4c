#!/usr/bin/env bash
# Builds the DNS wire fuzzer with clang's libFuzzer (address and undefined-behaviour sanitizers)
# and runs it for a bounded time. Usage: bench/fuzz.sh [seconds] (default 60).
# Exits non-zero when the fuzzer finds a crash, a leak or a failed check; the input that caused
# it is left in build/fuzz/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
out="$root/build/fuzz"
mkdir -p "$out/generated" "$out/corpus"

python3 "$root/tools/gen_unicode_case.py" /usr/share/unicode/UnicodeData.txt \
  /usr/share/unicode/SpecialCasing.txt "$out/generated/unicode_case_table.inc"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/app/src" -I "$out/generated" \
  "$root/tools/fuzz/dns_fuzz.cpp" "$root/app/src/dns/wire.cpp" "$root/app/src/core/text.cpp" \
  -o "$out/dns_fuzz"

# A few well-formed messages to start from: a query, a compressed answer, a NOTIFY.
python3 - "$out/corpus" <<'PY'
import struct, sys, os
d = sys.argv[1]
def name(*labels): return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"
q = name(b"www", b"Example", b"com") + struct.pack(">HH", 1, 1)
seeds = {
    "query": struct.pack(">HHHHHH", 0x4456, 0x0100, 1, 0, 0, 0) + q,
    "answer": struct.pack(">HHHHHH", 7, 0x8180, 1, 2, 0, 1) + q
        + b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, 7) + b"\x04mail\xc0\x10"
        + b"\xc0\x2d" + struct.pack(">HHIH", 1, 1, 60, 4) + b"\x01\x02\x03\x04"
        + b"\x00" + struct.pack(">HHIH", 41, 4096, 0, 0),
    "notify": struct.pack(">HHHHHH", 9, 0x2400, 1, 0, 0, 0) + name(b"xn--bcher-kva", b"de") + struct.pack(">HH", 6, 1),
}
for k, v in seeds.items():
    open(os.path.join(d, k), "wb").write(v)
PY

cd "$out"
./dns_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus
