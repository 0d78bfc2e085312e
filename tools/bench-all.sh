#!/usr/bin/env bash
# Prints the measured figures of every benchmark script (tools/bench-*.sh), one after another.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for script in "$root"/tools/bench-*.sh; do
  [ "$(basename "$script")" = bench-all.sh ] && continue
  echo
  echo "=== $(basename "$script" .sh)"
  bash "$script" || { echo "($(basename "$script") failed)"; status=1; }
done
exit $status
