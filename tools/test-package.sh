#!/usr/bin/env bash
# Builds the Debian package of a build, unpacks it into a scratch root with `dpkg -x` (no
# container, nothing installed on the machine) and starts the unpacked launcher on the current
# display as an isolated identity: it must find its own backend beside it and finish its startup.
#   tools/test-package.sh [build-dir]        (run on a display, e.g. through tools/test-gui.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d /tmp/tarn-package-XXXXXX)
app=
cleanup() {
  if [ -n "$app" ] && kill -0 "$app" 2>/dev/null; then kill -TERM "$app"; wait "$app" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "test-package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/*.deb)
dpkg-deb --field "$deb" Depends | grep -q libwebkit2gtk-4.1 || fail "the package does not declare its libraries"
dpkg -x "$deb" "$work/root"
usr="$work/root/usr"
for f in bin/tarn-monitor-desktop bin/tarn-monitor-desktop-gtk lib/tarn-monitor/tarn-backend \
         lib/tarn-monitor/catalogue/models.json share/icons/hicolor/512x512/apps/tarn-monitor.png; do
  [ -e "$usr/$f" ] || fail "missing $f"
done
entry=$(ls "$usr"/share/applications/*.desktop)
grep -qx 'Exec=tarn-monitor-desktop' "$entry" || fail "the desktop entry does not start the launcher"
grep -qx 'Icon=tarn-monitor' "$entry" || fail "the desktop entry names no icon"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry" || fail "invalid desktop entry"; fi
identifier=$(basename "$entry" .desktop)

name="package-$$"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" TARN_ISOLATED_IDENTITY="$name"
mkdir -p "$HOME"
"$usr/bin/tarn-monitor-desktop" >"$work/app.out" 2>&1 &
app=$!
log="$XDG_DATA_HOME/$identifier.isolated.$name/launcher.log"
for _ in $(seq 1 600); do
  grep -q "Desktop shell startup completed." "$log" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
grep -q "Desktop shell startup completed." "$log" 2>/dev/null || { cat "$work/app.out" "$log" >&2 2>/dev/null; fail "the unpacked app did not start"; }
grep -q "Resolved packaged backend sidecar (OneFile): $usr/lib/tarn-monitor/tarn-backend" "$log" ||
  { cat "$log" >&2; fail "the unpacked app did not use its own backend"; }
kill -TERM "$app"
status=0
wait "$app" || status=$?
app=
[ "$status" -eq 0 ] || fail "the unpacked app exited with $status"
echo "test-package: $(basename "$deb") ($(du -h "$deb" | cut -f1)) unpacked, started and stopped"
