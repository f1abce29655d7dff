#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked GNOME Keyring, in a
# scratch home, so tests of the Secret Service never touch a real user's keyring.
set -eu
base=${ZUVEX_TEST_RUN_DIR:-${TMPDIR:-/tmp}}
mkdir -p "$base"
scratch=$(mktemp -d "$base/keyring.XXXXXX")
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT INT TERM
mkdir -p "$scratch/home/.local/share" "$scratch/home/.config" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" \
       XDG_CONFIG_HOME="$scratch/home/.config" XDG_RUNTIME_DIR="$scratch/run" ZUVEX_PRIVATE_KEYRING=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The keyring daemon ends with the bus, which dbus-run-session ends after the command.
dbus-run-session -- sh -c '
    printf %s zuvex-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' keyring "$@"
