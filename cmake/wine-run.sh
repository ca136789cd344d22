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
# CTest would wait for them to exit, seconds after the test; so Wine writes
# to a file of ours, which is copied to our output as it grows.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
pid=
trap 'rm -f "$out"' EXIT
# A test stopped (CTest's time-out, Ctrl-C) takes its Windows program along.
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; exit 143' TERM INT HUP
run() {
  "$wine" "$@" </dev/null >"$out" 2>&1 &
  pid=$!
  local status=0
  tail -n +1 -s 0.05 -f --pid=$pid "$out" &
  local tail_pid=$!
  wait $pid || status=$?
  wait $tail_pid || true
  return $status
}

if [ "$1" = --boot ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  status=0
  if [ -f "$WINEPREFIX/system.reg" ]; then
    # An existing prefix: Wine updates it itself when Wine has changed.
    run wineboot || status=$?
  else
    run wineboot --init || status=$?
  fi
  [ $status -eq 0 ] && echo "Wine prefix ready: $WINEPREFIX ($("$wine" --version))"
  exit $status
fi

status=0
run "$@" || status=$?
exit $status
