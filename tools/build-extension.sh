#!/usr/bin/env bash
# Builds the browser extension into extension/dist (and extension/dist-test for the browser tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
node "$root/extension/build.mjs" --test
