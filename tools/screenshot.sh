#!/usr/bin/env bash
# Saves a PNG of the running desktop app on a private headless desktop (Xvfb + openbox +
# xcompmgr + a private D-Bus session): the main dashboard with overlays on top.
#   tools/screenshot.sh [out.png] [build-dir]       (default: screenshots/desktop.png, build/)
# With the application (build/shell/tarn-monitor-desktop, which starts its backend) the
# overlays are opened with their global shortcuts; without it, the desktop preview program
# shows the same windows with an unreachable backend.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/screenshots/desktop.png}")
build=$(realpath -m "${2:-$root/build}")
app="$build/shell/tarn-monitor-desktop"
preview="$build/shell/tests/gui/tarn_desktop_preview"
command -v import >/dev/null || { echo "screenshot: 'import' (imagemagick) is missing; run tools/install-deps.sh" >&2; exit 1; }
if [ ! -x "$app" ] && [ ! -x "$preview" ]; then
  echo "screenshot: neither $app nor $preview is built" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"

"$root/tools/test-gui.sh" --run bash -c '
  app=$0; preview=$1; out=$2
  home=$(mktemp -d /tmp/tarn-screenshot-XXXXXX)
  pid=
  trap "[ -n \"\$pid\" ] && kill \$pid 2>/dev/null; wait 2>/dev/null; rm -rf $home" EXIT
  wait_for() {  # wait_for <seconds> <command...>: polls until the command succeeds
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do
      [ $SECONDS -lt $deadline ] || return 1
      kill -0 "$pid" 2>/dev/null || { echo "screenshot: the program ended early" >&2; return 1; }
      sleep 0.1
    done
  }
  if [ -x "$app" ]; then
    # A private data and config folder: no installed copy sees this run.
    XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config "$app" >"$home/app.log" 2>&1 &
    pid=$!
    started() { cat "$home"/data/*/launcher.log 2>/dev/null | grep -q "Desktop shell startup completed."; }
    wait_for 90 started \
      || { echo "screenshot: the app did not finish starting" >&2; cat "$home/app.log" >&2; exit 1; }
    xdotool key super+shift+h super+shift+m super+shift+g  # the default chords (shortcuts.json can change them)
    sleep 3  # the dashboard and the overlays render their first frames
  else
    "$preview" --show halo,ghost,cockpit-mini --ready-file "$home/ready" 2>/dev/null &
    pid=$!
    wait_for 90 test -e "$home/ready" || exit 1
  fi
  import -window root "$out"
' "$app" "$preview" "$out"
echo "screenshot saved: $out"
