#!/usr/bin/env bash
# Installs what the project needs and is missing: the Debian packages of tools/packages.txt
# and the npm packages of web/ and clients/ from their lock files. Fast when everything is present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

want=$(grep -v -E '^\s*(#|$)' "$root/tools/packages.txt")
command -v node >/dev/null 2>&1 || want="$want nodejs"
command -v npm >/dev/null 2>&1 || want="$want npm"
missing=()
for p in $want; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

# The pages' packages, and the real AI clients the proxy is tested with (clients/).
for dir in web clients; do
  [ -f "$root/$dir/package-lock.json" ] || continue
  stamp="$root/$dir/node_modules/.tarn-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/$dir/package-lock.json" "$stamp"; then
    echo "[deps] npm ci ($dir)"
    (cd "$root/$dir" && npm ci --no-audit --no-fund)
    cp "$root/$dir/package-lock.json" "$stamp"
  fi
done
