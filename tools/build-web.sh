#!/usr/bin/env bash
# Builds the pages into web/dist unless the output is newer than every source file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/web"
if [ -f dist/index.html ] && [ -z "$(find . ../catalogue -newer dist/index.html -type f \
      -not -path './node_modules/*' -not -path './dist/*' -not -path './test-results/*' -print -quit 2>/dev/null)" ]; then
  exit 0
fi
npm run --silent build
