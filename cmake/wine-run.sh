#!/usr/bin/env bash
# Runs a Windows program under wine64 with the Windows build's own prefix.
set -e
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/windows/wine-prefix}"
export WINEDEBUG=-all
export WINEARCH=win64
# Tests place stand-ins for these system tools in the prefix's system folder; Wine runs such a file
# instead of its built-in tool only when the override names it native (Windows processes cannot set
# WINE* variables for their children, so it is set here).
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-netsh.exe,ipconfig.exe,schtasks.exe,taskkill.exe=n,b}"
exec /usr/lib/wine/wine64 "$@"
