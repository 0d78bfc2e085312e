#!/usr/bin/env bash
# Starts the desktop app from the build tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app="$root/build/shell/tarn-monitor-desktop"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found (neither DISPLAY nor WAYLAND_DISPLAY is set)."
  echo "On a headless machine run it under a virtual display:"
  echo "  xvfb-run -a -s '-screen 0 1920x1080x24' dbus-run-session -- $app"
  echo "or take a screenshot of it with: bash tools/screenshot.sh"
  exit 1
fi
exec "$app"
