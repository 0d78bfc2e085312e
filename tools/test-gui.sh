#!/usr/bin/env bash
# Runs the desktop tests (ctest label "gui") the way a person's desktop would host them: a
# private X display (Xvfb), a window manager (openbox: keep-above, size hints, moves), a
# compositing manager (xcompmgr: transparency) and a private D-Bus session with a
# notification daemon. Everything started here is stopped on exit.
#   tools/test-gui.sh [build-dir] [extra ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
[ -d "$build" ] || { echo "test-gui: no build folder $build" >&2; exit 1; }

# A display number nobody uses.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
export DISPLAY=":$n"
unset WAYLAND_DISPLAY

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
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
dbus-run-session -- bash -c '
  daemon=/usr/lib/notification-daemon/notification-daemon
  if [ -x "$daemon" ]; then "$daemon" >/dev/null 2>&1 & fi
  trap "kill %1 2>/dev/null || true" EXIT
  ctest --test-dir "$0" -L gui --output-on-failure --timeout 600 "${@}"
' "$build" "$@"
