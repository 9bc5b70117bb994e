#!/usr/bin/env bash
# The end-to-end test: a private home, a D-Bus session with an unlocked Secret Service, a virtual display
# with the accessibility bus, and a fresh development backend; then the journeys of e2e.py.
#
#   run.sh PROGRAM DEVBACKEND PORT KEY [JOURNEY...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export PELTO_E2E_PROGRAM=$1 PELTO_DEVBACKEND_BIN=$2 PELTO_E2E_PORT=$3 PELTO_E2E_KEY=$4
shift 4
build=${PELTO_BUILD_DIR:-$root/build}
export PELTO_E2E_OUTPUT=$build/screenshots/e2e
rm -rf "$PELTO_E2E_OUTPUT"
mkdir -p "$PELTO_E2E_OUTPUT"

private=$(mktemp -d)
stack=e2e-$$
cleanup() {
    set +e
    "$root/scripts/devbackend" stop --name "$stack" >/dev/null 2>&1
    rm -rf "$private"
}
trap cleanup EXIT
mkdir -p "$private/home" "$private/run"
chmod 700 "$private/run"
export HOME=$private/home XDG_DATA_HOME=$private/home/.local/share XDG_CACHE_HOME=$private/home/.cache \
    XDG_CONFIG_HOME=$private/home/.config XDG_RUNTIME_DIR=$private/run
export PELTO_E2E_STACK=$stack PELTO_E2E_ROOT=$root

"$root/scripts/devbackend" start --name "$stack" --port "$PELTO_E2E_PORT" --key "$PELTO_E2E_KEY" >/dev/null
export PELTO_E2E_ENV=$build/devbackend/$stack/env

# Inside one D-Bus session: the keyring, the accessibility bus and the display, then the driver.
exec_in_session() {
    printf %s e2e-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
    xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" /usr/bin/python3 "$here/e2e.py" "$@"
}
export -f exec_in_session
export here
dbus-run-session -- bash -c 'exec_in_session "$@"' bash "$@"
