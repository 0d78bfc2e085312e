#!/usr/bin/env bash
# Prints the companion pages' figures: initial script per page (gzip), and on a private
# headless desktop with the real shell surfaces (tarn_desktop_preview, demo telemetry): CPU of a
# visible animating HALO, CPU with the five companions hidden, the PSS of all processes with the
# six windows showing their pages, and the time from showing a prewarmed companion to its second
# animation frame; then the real program with its backend (harness/soak-desktop.mjs): PSS per
# process fresh, after visiting every view and after a soak (one proxied call every 2 s), the
# show times in live mode and how long SIGTERM takes. Every figure carries the load average.
# Figures only; nothing passes or fails here.
#   tools/bench-companions.sh [build-dir] [seconds per CPU sample, default 20] [soak seconds, default 3600]
# BENCH_LOAD_PROCS=n also measures the show times with n busy loops running beside them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
seconds=${2:-20}
soak=${3:-3600}
prog="$build/shell/tests/gui/tarn_desktop_preview"
automated="$build/shell/tarn_desktop_automated"
identifier=$(sed -n 's/^TARN_BUNDLE_IDENTIFIER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null | head -1)
[ -x "$prog" ] || { echo "bench-companions: $prog is missing; build first" >&2; exit 1; }
(cd "$root/web" && node harness/page-sizes.mjs)

"$root/tools/test-gui.sh" --run bash -c '
  prog=$0; seconds=$1
  tree() { local p; for p in $(pgrep -P "$1"); do echo "$p"; tree "$p"; done; }
  ticks() { local sum=0 p f; for p in "$@"; do f=$(cut -d")" -f2 "/proc/$p/stat" 2>/dev/null) || continue; set -- $f; sum=$((sum + ${12} + ${13})); done; echo $sum; }
  pss() { local sum=0 p v; for p in "$@"; do v=$(awk "/^Pss:/ { print \$2 }" "/proc/$p/smaps_rollup" 2>/dev/null || echo 0); sum=$((sum + ${v:-0})); done; echo $sum; }
  hz=$(getconf CLK_TCK)
  # One run: start the surfaces, let them settle, hide the main window, sample CPU and PSS.
  run() {
    local show=$1 label=$2
    "$prog" --app-mode showcase --show "$show" --quit-after-ms $(( (seconds + 25) * 1000 )) >/dev/null 2>&1 &
    local pid=$!
    sleep 12
    for w in $(xdotool search --name "^Tarn-Monitor" 2>/dev/null); do xdotool windowminimize "$w" 2>/dev/null || true; done
    sleep 3
    local procs="$pid $(tree $pid)"
    local a; a=$(ticks $procs); sleep "$seconds"; local b; b=$(ticks $procs)
    local cpu; cpu=$(awk -v d=$((b - a)) -v hz="$hz" -v s="$seconds" "BEGIN { printf \"%.2f\", 100 * d / hz / s }")
    printf "  %-44s CPU %6s %% of one core   PSS %8s kB\n" "$label" "$cpu" "$(pss $procs)"
    wait $pid || true
  }
  shows() {
    "$prog" --app-mode showcase --show halo,cockpit,cockpit-mini,ghost,assistant --show-after-ms 8000 --quit-after-ms 20000 2>/dev/null |
      awk -v load="$(cut -d" " -f1-3 /proc/loadavg)" "\$1 == \"show_to_frame_ms\" { printf \"  %-14s %8s ms  load %s\\n\", \$2, \$3, load }"
  }
  echo "show of a prewarmed companion -> its second animation frame (each shown once, 1.5 s apart):"
  shows
  if [ "${BENCH_LOAD_PROCS:-0}" -gt 0 ]; then
    busy=()
    for _ in $(seq "$BENCH_LOAD_PROCS"); do sh -c "while :; do :; done" & busy+=($!); done
    echo "the same with $BENCH_LOAD_PROCS busy loops beside it:"
    shows
    kill "${busy[@]}"
  fi
  echo "real shell surfaces, demo telemetry, main window minimised ($seconds s samples):"
  run "" "five companions hidden"
  run "halo" "HALO visible and animating"
  run "halo,cockpit,cockpit-mini,ghost,assistant" "all five companions showing"
' "$prog" "$seconds"

if [ -x "$automated" ] && [ -x "$build/backend/tarn-backend" ] && [ -n "$identifier" ]; then
  "$root/tools/test-gui.sh" --run bash -c 'cd "$0" && node harness/soak-desktop.mjs "$1" "$2" "$3" 2>/dev/null' \
    "$root/web" "$automated" "$identifier" "$soak" | grep -v -e "^dbus-daemon" -e "^SpiRegistry" -e "^GNOME_KEYRING"
else
  echo "bench-companions: $automated or the backend is missing; the real program's figures are left out" >&2
fi
