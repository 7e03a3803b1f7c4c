#!/usr/bin/env bash
# Runs every suite (native, Windows under Wine) and ends with one line "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mkdir -p build/results
passed=0
failed=0

# run_gtest NAME REPORT_PATH_FORM COMMAND...: runs a GoogleTest binary and adds its counts.
# REPORT_PATH_FORM is "unix", or "wine" for a Windows binary (which sees the Unix root as Z:).
run_gtest() {
  local name="$1" form="$2"; shift 2
  local json="$root/build/results/$name.json"
  local report="$json"
  [ "$form" = wine ] && report="Z:${json//\//\\}"
  rm -f "$json"
  echo "== $name"
  "$@" --gtest_output="json:$report" --gtest_brief=1
  local rc=$?
  local counts
  counts=$(python3 - "$json" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
except Exception:
    print("0 0"); sys.exit()
total, fails = d.get("tests", 0), d.get("failures", 0) + d.get("errors", 0)
disabled = d.get("disabled", 0)
print(total - fails - disabled, fails)
PY
)
  local p f
  read -r p f <<<"$counts"
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "$name: exited with status $rc"
    f=1
  fi
  echo "$name: $p passed, $f failed"
  passed=$((passed + p))
  failed=$((failed + f))
}

for layer in core os app; do run_gtest "native-$layer" unix "build/linux/app/${layer}_tests"; done
for layer in core os app; do run_gtest "windows-$layer" wine cmake/wine-run.sh "build/windows/app/${layer}_tests.exe"; done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
