#!/usr/bin/env bash
# Runs the desktop tests (ctest label "gui") the way a person's desktop would host them: a
# private X display (Xvfb), a window manager (openbox: keep-above, size hints, moves), a
# compositing manager (xcompmgr: transparency) and a private D-Bus session with a
# notification daemon. Everything started here is stopped on exit.
#   tools/test-gui.sh [build-dir] [extra ctest arguments...]
#   tools/test-gui.sh --run <command...>    runs one command on that desktop instead
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=ctest
if [ "${1:-}" = "--run" ]; then
  mode=run
  shift
  [ $# -gt 0 ] || { echo "test-gui: --run needs a command" >&2; exit 2; }
else
  build=${1:-$root/build}
  shift || true
  [ -d "$build" ] || { echo "test-gui: no build folder $build" >&2; exit 1; }
fi

# A display number nobody uses.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
export DISPLAY=":$n"
unset WAYLAND_DISPLAY

# A home of the tests' own: whatever the session starts on demand (a keyring, the engine's
# caches) writes there, never into the home of whoever runs the tests.
test_home=$(mktemp -d "${TMPDIR:-/tmp}/tarn-gui-home.XXXXXX")
export HOME=$test_home XDG_CONFIG_HOME=$test_home/.config XDG_DATA_HOME=$test_home/.local/share \
  XDG_CACHE_HOME=$test_home/.cache
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$test_home"
}
trap cleanup EXIT

Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
[ -e "/tmp/.X11-unix/X$n" ] || { echo "test-gui: Xvfb did not start" >&2; exit 1; }
openbox >/dev/null 2>&1 &
pids+=($!)
xcompmgr >/dev/null 2>&1 &
pids+=($!)

# The session bus and the notification daemon live only as long as the tests.
session='
  daemon=/usr/lib/notification-daemon/notification-daemon
  if [ -x "$daemon" ]; then "$daemon" >/dev/null 2>&1 & fi
  trap "kill %1 2>/dev/null || true" EXIT
  if [ "$0" = run ]; then "$@"; else ctest --test-dir "$1" -L gui --output-on-failure --timeout 600 "${@:2}"; fi
'
if [ "$mode" = run ]; then
  dbus-run-session -- bash -c "$session" run "$@"
else
  dbus-run-session -- bash -c "$session" ctest "$build" "$@"
fi
