#!/usr/bin/env bash
# Runs every suite (native, Windows under Wine) and ends with one line "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The window shells need a display: give the whole run a virtual one when there is none.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${DURVO_UNDER_XVFB:-}" ] && command -v xvfb-run >/dev/null; then
  DURVO_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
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
# Disabled and skipped tests are neither passed nor failed.
skipped = sum(t.get("result") == "SKIPPED" for s in d.get("testsuites", []) for t in s.get("testsuite", []))
print(total - fails - d.get("disabled", 0) - skipped, fails)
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
run_gtest native-shell unix build/linux/app/shell_tests
# Wine keeps a server per prefix that outlives its programs; one left from another display session
# cannot create windows, so start from none and wait for it to end before this display goes.
export WINEPREFIX="$root/build/windows/wine-prefix"
/usr/lib/wine/wineserver -k 2>/dev/null
for layer in core os app; do run_gtest "windows-$layer" wine cmake/wine-run.sh "build/windows/app/${layer}_tests.exe"; done
run_gtest windows-shell wine cmake/wine-run.sh build/windows/app/shell_tests.exe
/usr/lib/wine/wineserver -w 2>/dev/null

# run_node NAME FOLDER: runs Node's test runner on a folder of *.test.mjs files and adds its counts.
run_node() {
  local name="$1" folder="$2"
  compgen -G "$folder/*.test.mjs" >/dev/null || return 0
  local out="build/results/$name.txt"
  echo "== $name"
  node --test "$folder/" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]} p f
  p=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$out" | tail -1)
  f=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$out" | tail -1)
  p=${p:-0}; f=${f:-0}
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  echo "$name: $p passed, $f failed"
  passed=$((passed + p))
  failed=$((failed + f))
}

# The page's tests (Node's test runner driving Chromium, and the dictionary checks).
run_node page tests/page
# The real Linux program in its window, driven through WebKitWebDriver.
DURVO_PROGRAM="$root/build/linux/app/durvo-vorle" run_node window tests/window

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
