#!/usr/bin/env bash
# Measures the desktop on a private headless desktop and prints the figures: median over N
# runs (default 5) of process start -> "Main window shown.", process start -> the dashboard's
# first contentful paint, total PSS of all processes with the six windows created, and the
# bridge round trip (median and p95 of 300 sequential calls); then the same start and paint
# figures of a minimal WebKitGTK window program (the floor) measured in the same run.
#   tools/bench-desktop.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
runs=${2:-5}
prog="$build/shell/tests/gui/tarn_desktop_preview"
[ -x "$prog" ] || { echo "bench-desktop: $prog is missing; build first" >&2; exit 1; }

"$root/tools/test-gui.sh" --run bash -c '
  prog=$0; runs=$1
  median() { sort -g | awk "{ v[NR] = \$1 } END { if (NR == 0) { print \"n/a\"; exit } m = int((NR + 1) / 2); print v[m] }"; }
  app=$(mktemp); floor=$(mktemp)
  trap "rm -f $app $floor" EXIT
  for i in $(seq 1 "$runs"); do
    t0=$(date +%s%3N); "$prog" --bench "$t0" 2>/dev/null >>"$app"
    t0=$(date +%s%3N); "$prog" --floor "$t0" 2>/dev/null >>"$floor"
  done
  pick() { awk -v k="$2" "\$1 == k { print \$2 }" "$1" | median; }
  printf "desktop shell (median of %s runs)\n" "$runs"
  printf "  start -> Main window shown.   %8s ms\n" "$(pick "$app" main_window_shown_ms)"
  printf "  start -> first paint          %8s ms\n" "$(pick "$app" first_paint_ms)"
  printf "  PSS, six windows              %8s kB\n" "$(pick "$app" pss_total_kb)"
  printf "  bridge round trip median      %8s ms\n" "$(pick "$app" bridge_rtt_median_ms)"
  printf "  bridge round trip p95         %8s ms\n" "$(pick "$app" bridge_rtt_p95_ms)"
  printf "minimal WebKitGTK window (floor, median of %s runs)\n" "$runs"
  printf "  start -> window shown         %8s ms\n" "$(pick "$floor" window_shown_ms)"
  printf "  start -> first paint          %8s ms\n" "$(pick "$floor" first_paint_ms)"
' "$prog" "$runs"
