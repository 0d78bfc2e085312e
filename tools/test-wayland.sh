#!/usr/bin/env bash
# The real program in a Wayland session: Debian's weston, headless, with XWayland, in a private
# runtime folder and a private D-Bus session. The windows must land on XWayland (the launch log
# says so, and says what weston's window manager allows), the global shortcuts must register
# there, and GTK must log no criticals.
#   tools/test-wayland.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
app_bin="$build/shell/tarn-monitor-desktop"
[ -x "$app_bin" ] || { echo "test-wayland: no $app_bin" >&2; exit 1; }
command -v weston >/dev/null && command -v Xwayland >/dev/null || { echo "test-wayland: weston and xwayland are needed" >&2; exit 1; }
work=$(mktemp -d /tmp/tarn-wayland-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "test-wayland: $*" >&2; cat "$work/app.out" 2>/dev/null >&2 || true; exit 1; }

mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
socket="tarn-wayland-$$"
weston --backend=headless-backend.so --xwayland --socket="$socket" --log="$work/weston.log" >/dev/null 2>&1 &
pids+=($!)
display=
for _ in $(seq 1 200); do
  display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log" 2>/dev/null | head -1 || true)
  [ -n "$display" ] && break
  sleep 0.05
done
[ -n "$display" ] || fail "weston did not start XWayland"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
pids+=("$(echo "$bus" | sed -n 2p)")

name="wayland-$$"
export WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE=wayland DISPLAY="$display" TARN_ISOLATED_IDENTITY="$name"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
unset GDK_BACKEND
mkdir -p "$HOME"
"$app_bin" >"$work/app.out" 2>&1 &
app=$!
pids+=("$app")
log=$(ls -d "$XDG_DATA_HOME"/*".isolated.$name" 2>/dev/null || true)
for _ in $(seq 1 900); do
  log=$(ls -d "$XDG_DATA_HOME"/*".isolated.$name" 2>/dev/null | head -1 || true)
  [ -n "$log" ] && grep -q "Desktop shell startup completed." "$log/launcher.log" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
[ -n "$log" ] && grep -q "Desktop shell startup completed." "$log/launcher.log" || fail "the app did not start"
grep -q "Wayland session: the windows run on XWayland" "$log/launcher.log" || fail "the launch log does not say where the windows run"
grep -q "HALO shortcut registered." "$log/launcher.log" || { cat "$log/launcher.log" >&2; fail "the shortcuts did not register"; }
# weston's X window manager places every window itself and has no always-on-top: the log must
# say so rather than claim what does not work there.
grep -q "Window manager Weston WM (weston's XWayland): weston places every window itself" "$log/launcher.log" ||
  { cat "$log/launcher.log" >&2; fail "the launch log does not say what weston allows"; }
if grep -q "always-on-top work" "$log/launcher.log"; then fail "the launch log claims always-on-top works under weston"; fi
if grep -q "CRITICAL" "$work/app.out"; then grep "CRITICAL" "$work/app.out" >&2; fail "GTK logged criticals"; fi
kill -TERM "$app"
status=0
wait "$app" || status=$?
[ "$status" -eq 0 ] || fail "the app exited with $status"
echo "test-wayland: started on weston ($display through XWayland), shortcuts registered, the log says what weston allows, no criticals"
