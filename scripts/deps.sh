#!/usr/bin/env bash
# Installs the packages that are missing; quick when all is there.
#
#   scripts/deps.sh run    what building and running the Linux program needs (make run)
#   scripts/deps.sh test   that, and what the tests and benchmarks need: the Windows cross build,
#                          Wine, GoogleTest, the stand-ins' libraries, Chromium, WebKitWebDriver,
#                          the DNS servers the benchmarks compare with, fonts for every language of
#                          the page, and the npm packages of the page tests (make test)
#   scripts/deps.sh        the same as test (what CI runs on a fresh machine)
set -euo pipefail

mode="${1:-test}"
case "$mode" in
  run | test) ;;
  *) echo "usage: scripts/deps.sh [run|test]" >&2; exit 2 ;;
esac

run_packages=(
  g++ cmake ninja-build pkg-config python3 python3-brotli
  libasio-dev nlohmann-json3-dev unicode-data
  libcurl4-openssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth
)

# Noto covers the scripts of all 15 languages (Devanagari for Hindi, Arabic, Cyrillic; CJK for
# Chinese and Japanese); without them the window tests measure boxes in place of letters.
test_packages=(
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine64 wine
  libgtest-dev googletest
  libssl-dev libnghttp2-dev
  webkit2gtk-driver
  chromium
  fonts-noto-core fonts-noto-cjk
  dnsperf dnsmasq unbound dnsdist
  clang libclang-rt-14-dev
)

wanted=("${run_packages[@]}")
[ "$mode" = test ] && wanted+=("${test_packages[@]}")

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

install_packages() {
  echo "deps: installing $*"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || install_packages "${missing[@]}"

[ "$mode" = test ] || exit 0

# Brotli's decoder for the Windows build, compiled from Debian's source package (Debian ships no
# MinGW build of it). Source packages need a deb-src entry, which is added once.
brotli_src=/usr/local/src/brotli
if [ ! -f "$brotli_src/c/dec/decode.c" ]; then
  echo "deps: unpacking Brotli's sources"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  src_list=/etc/apt/sources.list.d/durvo-src.sources
  if [ ! -f "$src_list" ]; then
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" "Components: main" \
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  work=$(mktemp -d)
  chmod 755 "$work"  # apt fetches as its own user
  (cd "$work" && apt-get source --download-only -qq brotli >/dev/null)
  "${sudo_cmd[@]}" mkdir -p "$brotli_src"
  "${sudo_cmd[@]}" tar -xzf "$work"/brotli_*.orig.tar.gz -C "$brotli_src" --strip-components=1
  rm -rf "$work"
fi

# The page tests run on Node with playwright-core. The machine's own Node is used when there is
# one (Debian's nodejs and npm otherwise); the npm packages come from package-lock.json.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  install_packages nodejs npm
fi
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -f "$repo/node_modules/playwright-core/package.json" ]; then
  echo "deps: npm ci"
  (cd "$repo" && npm ci --no-audit --no-fund --loglevel=error)
fi
