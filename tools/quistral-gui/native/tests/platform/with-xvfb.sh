#!/usr/bin/env bash
# Runs a command on a private Xvfb display whose number Xvfb picks itself, and stops Xvfb after.
set -euo pipefail

tmp=$(mktemp -d)
xvfb=
cleanup() {
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkfifo "$tmp/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x1000x24 3>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
display=
read -r -t 60 display <"$tmp/display" || true
if [[ ! $display =~ ^[0-9]+$ ]]; then
  echo "with-xvfb: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=:$display "$@"
