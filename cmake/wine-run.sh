#!/usr/bin/env bash
# Runs a Windows test executable under Wine, in a prefix beside the build.
set -eu
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
exe=$1; shift
: "${WINEPREFIX:=$(cd "$(dirname "$exe")/.." && pwd)/wineprefix}"
export WINEPREFIX WINEDEBUG=-all
exec "$wine" "$exe" "$@"
