#!/bin/sh
# Runs a command in a private D-Bus session with its own gnome-keyring daemon,
# under a temporary HOME and XDG_RUNTIME_DIR that are removed afterwards.
#   run_with_keyring.sh unlocked|none COMMAND [ARGS...]
# "unlocked": a login keyring is created and unlocked with a test password.
# "none": the secret service runs without any keyring.
# Exits 77 (skipped) when dbus-run-session or gnome-keyring-daemon is missing.
set -eu

if [ "${1:-}" = "--inside" ]; then
  shift
  mode=$1
  shift
  if [ "$mode" = unlocked ]; then
    # The test password goes through a pipe, never through argv or the environment.
    printf '%s' 'kelvora test keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  else
    gnome-keyring-daemon --start --components=secrets >/dev/null
  fi
  KVR_KEYRING_MODE=$mode
  export KVR_KEYRING_MODE
  exec "$@"
fi

mode=$1
shift
case "$mode" in
  unlocked|none) ;;
  *) echo "run_with_keyring: unknown mode $mode" >&2; exit 2 ;;
esac
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_with_keyring: $tool is missing; skipped"
    exit 77
  fi
done

top=$(mktemp -d "${TMPDIR:-/tmp}/kvr-keyring.XXXXXX")
trap 'rm -rf "$top"' EXIT INT TERM
mkdir -p "$top/home" "$top/run"
chmod 700 "$top/run"
HOME=$top/home
XDG_RUNTIME_DIR=$top/run
XDG_DATA_HOME=$top/home/.local/share
XDG_CONFIG_HOME=$top/home/.config
XDG_CACHE_HOME=$top/home/.cache
export HOME XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
# No desktop, no display: nothing may prompt.
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION DBUS_SESSION_BUS_ADDRESS KDE_FULL_SESSION || true

status=0
dbus-run-session -- "$0" --inside "$mode" "$@" || status=$?
exit $status
