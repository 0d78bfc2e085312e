#!/usr/bin/env bash
# Prints the pages' figures: initial script sizes per page (gzip and brotli), the dashboard's
# first paint against the real backend, and the CPU and requests of a hidden dashboard.
# BENCH_HIDDEN_SECONDS (default 60) and BENCH_PAINT_RUNS (default 7) shorten or lengthen it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/build-web.sh"
cd "$root/web"
node harness/bench.mjs
