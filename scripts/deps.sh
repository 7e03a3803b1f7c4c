#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need. Quick when all is there.
set -euo pipefail

debian_packages=(
  g++ cmake ninja-build pkg-config python3
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine64 wine
  libasio-dev nlohmann-json3-dev unicode-data
  libgtest-dev googletest
  libcurl4-openssl-dev libbrotli-dev python3-brotli
  libssl-dev libnghttp2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth webkit2gtk-driver
  chromium
  dnsperf dnsmasq unbound
  clang libclang-rt-14-dev
)

missing=()
for p in "${debian_packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests run on Node with playwright-core. The machine's own Node is used when there is
# one (Debian's nodejs and npm otherwise); the npm packages come from package-lock.json.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "deps: installing nodejs npm"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -f "$repo/node_modules/playwright-core/package.json" ]; then
  echo "deps: npm ci"
  (cd "$repo" && npm ci --no-audit --no-fund --loglevel=error)
fi
