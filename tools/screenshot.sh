#!/usr/bin/env bash
# Saves a PNG of the running desktop app on a private headless desktop (Xvfb + openbox +
# xcompmgr): the main dashboard with the HALO, Ghost and mini cockpit overlays on top.
#   tools/screenshot.sh [out.png] [build-dir]       (default: screenshots/desktop.png, build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/screenshots/desktop.png}")
build=$(realpath -m "${2:-$root/build}")
prog="$build/shell/tests/gui/tarn_desktop_preview"
[ -x "$prog" ] || { echo "screenshot: $prog is missing; build first (cmake --build build)" >&2; exit 1; }
command -v import >/dev/null || { echo "screenshot: 'import' (imagemagick) is missing; run tools/install-deps.sh" >&2; exit 1; }
mkdir -p "$(dirname "$out")"

"$root/tools/test-gui.sh" --run bash -c '
  prog=$0; out=$1
  ready=$(mktemp -u /tmp/tarn-screenshot-XXXXXX)
  "$prog" --show halo,ghost,cockpit-mini --ready-file "$ready" 2>/dev/null &
  app=$!
  trap "kill $app 2>/dev/null || true; rm -f $ready" EXIT
  for _ in $(seq 1 1200); do
    [ -e "$ready" ] && break
    kill -0 "$app" 2>/dev/null || { echo "screenshot: the app ended early" >&2; exit 1; }
    sleep 0.05
  done
  [ -e "$ready" ] || { echo "screenshot: the app did not paint within a minute" >&2; exit 1; }
  import -window root "$out"
' "$prog" "$out"
echo "screenshot saved: $out"
