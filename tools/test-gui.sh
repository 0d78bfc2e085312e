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

# A display of our own: another run may pick the same free number at the same moment, so the
# display is ours only once its lock file names our server (else the next number is tried).
n=90
own=
while [ -z "$own" ] && [ $n -lt 190 ]; do
  if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then n=$((n + 1)); continue; fi
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 1 400); do
    kill -0 "$xvfb" 2>/dev/null || break
    if [ -e "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$xvfb" ]; then
      own=$n
      break
    fi
    sleep 0.05
  done
  if [ -z "$own" ]; then kill "$xvfb" 2>/dev/null || true; n=$((n + 1)); fi
done
[ -n "$own" ] || { echo "test-gui: Xvfb did not start" >&2; exit 1; }
pids+=("$xvfb")
export DISPLAY=":$own"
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
