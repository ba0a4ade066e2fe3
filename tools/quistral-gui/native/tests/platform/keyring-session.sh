#!/usr/bin/env bash
# Runs a test binary against a real GNOME Keyring: a private D-Bus session, a temporary home and
# a login keyring unlocked with an empty password. Everything it starts ends with the session.
set -euo pipefail
binary=$1
shift

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
export XDG_RUNTIME_DIR=$tmp/runtime
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# No display: nothing may try to show a password prompt.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- bash -c '
  set -euo pipefail
  # One empty line is the empty password that creates and unlocks the login keyring.
  echo "" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' keyring-session "$binary" "$@"
