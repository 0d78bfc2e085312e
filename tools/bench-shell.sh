#!/usr/bin/env bash
# Prints measured figures of the desktop shell's process lifecycle, using the whole application
# on the in-memory platform (no windows are drawn) and the fixture backend:
#   - startup: process start -> "Backend reported healthy" and -> "Desktop shell startup completed."
#     (the latter includes the fixed 500 ms pause before the companion steps)
#   - second instance: start -> exit of a second process while the first is idle
#   - shutdown: SIGTERM -> exit of the first process with a backend that exits on SIGTERM
# Usage: tools/bench-shell.sh [runs]   (BUILD_DIR defaults to build/)
# With REAL_BUILD_DIR set to a build configured with an isolated -DTARN_BUNDLE_IDENTIFIER, the
# same figures are also taken from the real desktop (GTK, WebKitGTK, the real backend) on a
# private Xvfb display; an isolated identity keeps it off the production sentinel and port 8000.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${1:-10}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target tarn_fake_desktop tarn_fixture_backend >/dev/null
harness=$(find "$build/shell/tests/app" -maxdepth 1 -name tarn_fake_desktop -type f | head -1)
fixture=$(find "$build/shell/tests/fixtures" -maxdepth 1 -name tarn_fixture_backend -type f | head -1)

python3 - "$root/tools" "$harness" "$fixture" "$runs" <<'PY'
import os, shutil, socket, subprocess, sys, tempfile

sys.dont_write_bytecode = True  # keeps tools/ free of a __pycache__ folder
sys.path.insert(0, sys.argv[1])
from bench_lifecycle import measure_run, new_samples, report

harness, fixture, runs = sys.argv[2], sys.argv[3], int(sys.argv[4])

def sentinel_port(identifier):
    h = 0xcbf29ce484222325
    for b in identifier.encode():
        h = ((h ^ b) * 0x100000001b3) % 2**64
    return 45800 + h % 200

def free_identifier(run):
    # The sentinel ports lie in Linux's ephemeral range; skip one that a passing connection holds.
    for attempt in range(50):
        ident = f"dev.tarnmonitor.bench-{os.getpid()}-{run}-{attempt}"
        with socket.socket() as s:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", sentinel_port(ident)))
                return ident
            except OSError:
                pass
    raise SystemExit("no free sentinel port")

samples = new_samples()
for run in range(runs):
    tmp = tempfile.mkdtemp(prefix="tarn-bench-")
    try:
        os.makedirs(f"{tmp}/R")
        shutil.copy(fixture, f"{tmp}/R/tarn-backend")
        with open(f"{tmp}/R/tarn-backend.mode", "w") as f:
            f.write("healthy\n")
        ident = free_identifier(run)
        args = [harness, "--support", f"{tmp}/support", "--resources", f"{tmp}/R", "--identifier", ident]
        measure_run(args, f"{tmp}/support/{ident}/launcher.log", samples, 20.0, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

report(f"desktop shell lifecycle, {runs} runs (in-memory platform, fixture backend)", samples,
       ["(target < 300 ms, no windows)", "(includes the fixed pause)", "(target < 50 ms)", "(target < 50 ms)"])
PY

if [ -n "${REAL_BUILD_DIR:-}" ]; then
  cmake --build "$REAL_BUILD_DIR" --target tarn-monitor-desktop tarn-backend >/dev/null
  python3 - "$root/tools" "$REAL_BUILD_DIR/shell/tarn-monitor-desktop" "$runs" <<'PY'
import os, shutil, subprocess, sys, tempfile

sys.dont_write_bytecode = True  # keeps tools/ free of a __pycache__ folder
sys.path.insert(0, sys.argv[1])
from bench_lifecycle import measure_run, new_samples, report

guard, runs = sys.argv[2], int(sys.argv[3])
xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
display = ":" + xvfb.stdout.readline().decode().strip()

samples = new_samples()
try:
    for run in range(runs):
        tmp = tempfile.mkdtemp(prefix="tarn-bench-real-")
        env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=f"{tmp}/data", HOME=tmp)
        env.pop("WAYLAND_DISPLAY", None)
        try:
            measure_run([guard], f"{tmp}/data/*/launcher.log", samples, 30.0,
                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
finally:
    xvfb.terminate()
    xvfb.wait()

report(f"real desktop (GTK + WebKitGTK on Xvfb, real backend), {runs} runs", samples,
       ["(target < 300 ms)", "(includes the pause and six windows)", "(target < 50 ms)", "(target < 50 ms)"])
PY
fi
