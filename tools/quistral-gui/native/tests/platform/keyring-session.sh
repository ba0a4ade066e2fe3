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
  # One empty line is the empty password that creates and unlocks the login keyring. The
  # daemon stays in the foreground, as our child, so that it ends with this session.
  echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  # A test may stop and continue the daemon, as a keyring that hangs for a while.
  export QUISTRAL_KEYRING_PID=$keyring
  trap "kill -CONT $keyring 2>/dev/null || true; kill $keyring 2>/dev/null || true; wait $keyring 2>/dev/null || true" EXIT
  # Until it owns its bus name a client would have D-Bus start a second, locked daemon.
  for ((i = 0; i < 600; i++)); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets |
        grep -q "boolean true"; then
      "$@"
      exit
    fi
    sleep 0.1
  done
  echo "keyring-session: the Secret Service did not start" >&2
  exit 1
' keyring-session "$binary" "$@"
