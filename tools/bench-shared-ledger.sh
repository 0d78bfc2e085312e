#!/usr/bin/env bash
# Prints what the shared ledger adds to admission on loopback (p50, p99) and the admissions
# per second of four ledger clients together, against a PostgreSQL server it starts itself.
#   tools/bench-shared-ledger.sh [build-dir]      (default: build; DURATION=5 seconds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target shared_ledger_bench >/dev/null
bin=$(find "$build" -name shared_ledger_bench -type f -perm -u+x | head -1)
"$bin"
