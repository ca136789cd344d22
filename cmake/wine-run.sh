#!/usr/bin/env bash
# Runs Windows test executables under Wine, in a prefix of the build's own.
#
#   wine-run.sh PROGRAM [ARG...]  runs PROGRAM and returns its exit code
#                                 (CMake's cross-compiling emulator)
#   wine-run.sh --boot            creates the prefix, or brings it up to date,
#                                 before any test runs: Wine processes that start
#                                 together on a missing prefix race to create it
#
# WINEPREFIX defaults to wineprefix/ beside the program's folder (build/<preset>/).
# WINEDEBUG defaults to -all; set it to see Wine's own messages.
set -eu

wine=${MORVALEN_WINE:-}
if [ -z "$wine" ]; then
  # Debian installs the 64-bit loader off the PATH.
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      wine=$candidate
      break
    fi
  done
fi
if [ -z "$wine" ]; then
  echo "wine-run.sh: no Wine found (Debian package wine64)" >&2
  exit 127
fi

[ $# -ge 1 ] || { echo "usage: wine-run.sh --boot | PROGRAM [ARG...]" >&2; exit 2; }

if [ -z "${WINEPREFIX:-}" ]; then
  if [ "$1" = --boot ]; then
    echo "wine-run.sh --boot: set WINEPREFIX" >&2
    exit 2
  fi
  WINEPREFIX=$(cd "$(dirname "$1")/.." && pwd)/wineprefix
fi
: "${WINEDEBUG:=-all}"
# No Mono or Gecko: nothing here needs them, and Wine would offer to fetch them.
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# Console programs only; keep Wine off any display.
unset DISPLAY WAYLAND_DISPLAY

# Wine starts its server and system processes from the first program of a
# session, and they inherit that program's output. Were that CTest's pipe,
# CTest would wait for them to exit, seconds after the test; so the output
# goes through a file of ours and is shown once the program has ended.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$out"' EXIT
status=0
if [ "$1" = --boot ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ -f "$WINEPREFIX/system.reg" ]; then
    # An existing prefix: Wine updates it itself when Wine has changed.
    "$wine" wineboot </dev/null >"$out" 2>&1 || status=$?
  else
    "$wine" wineboot --init </dev/null >"$out" 2>&1 || status=$?
  fi
  cat "$out"
  [ $status -eq 0 ] && echo "Wine prefix ready: $WINEPREFIX ($("$wine" --version))"
  exit $status
fi

"$wine" "$@" </dev/null >"$out" 2>&1 || status=$?
cat "$out"
exit $status
