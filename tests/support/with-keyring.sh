#!/bin/sh
# Runs a test program on a private session bus with a fresh, unlocked gnome-keyring (Secret
# Service) and a fresh HOME, so that nothing of the user's own keyring is read or changed.
# Usage: with-keyring.sh [--no-keyring] program [args...]
#   --no-keyring: the bus only; the Secret Service is started on demand but holds no keyring.
set -eu
keyring=yes
if [ "${1:-}" = "--no-keyring" ]; then keyring=no; shift; fi
home=$(mktemp -d "${TMPDIR:-/tmp}/nubix-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
status=0
dbus-run-session -- sh -c '
  if [ "$0" = yes ]; then
    printf %s nubix-test | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null || exit 97
  fi
  exec "$@"' "$keyring" "$@" || status=$?
exit "$status"
