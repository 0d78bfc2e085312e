#!/usr/bin/env bash
# The real-client suite: the SDKs and the coding-agent CLIs against the real tarn-backend and a
# local provider. Everything runs inside a network namespace that holds only loopback, so no
# client can reach past this machine; without one (not root, and no unprivileged user
# namespaces) the SDK tests still run and the CLI tests are skipped, saying why.
#   clients/run.sh [build-dir]      (default: build)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
export TARN_BACKEND=${TARN_BACKEND:-$(cd "$build" && pwd)/backend/tarn-backend}
cd "$here"
if [ "$(id -u)" -eq 0 ]; then
  ns=(unshare --net)
elif unshare --user --map-root-user --net true 2>/dev/null; then
  ns=(unshare --user --map-root-user --net)
else
  echo "clients: the coding-agent CLI tests are SKIPPED: they run only in a network namespace with only loopback," \
       "which needs root or unprivileged user namespaces on this machine"
  exec node --test --test-concurrency=2 test/
fi
exec "${ns[@]}" -- sh -c 'ip link set lo up && TARN_CLIENTS_ISOLATED=1 exec node --test --test-concurrency=2 test/'
