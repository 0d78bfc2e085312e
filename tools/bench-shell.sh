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

python3 - "$harness" "$fixture" "$runs" <<'PY'
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

harness, fixture, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def wait_for_line(path, text, deadline_s=20.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if text in f.read():
                    return time.monotonic()
        except FileNotFoundError:
            pass
        time.sleep(0.0005)
    raise SystemExit(f"timed out waiting for {text!r} in {path}")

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

healthy, completed, second, shutdown = [], [], [], []
for run in range(runs):
    tmp = tempfile.mkdtemp(prefix="tarn-bench-")
    try:
        os.makedirs(f"{tmp}/R")
        shutil.copy(fixture, f"{tmp}/R/tarn-backend")
        with open(f"{tmp}/R/tarn-backend.mode", "w") as f:
            f.write("healthy\n")
        ident = free_identifier(run)
        args = [harness, "--support", f"{tmp}/support", "--resources", f"{tmp}/R", "--identifier", ident]
        log = f"{tmp}/support/{ident}/launcher.log"
        t0 = time.monotonic()
        first = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        healthy.append(wait_for_line(log, "Backend reported healthy on port") - t0)
        completed.append(wait_for_line(log, "Desktop shell startup completed.") - t0)
        wait_for_line(log, "Single-instance sentinel listening on loopback.")
        t1 = time.monotonic()
        rc = subprocess.run(args, stdout=subprocess.DEVNULL).returncode
        second.append(time.monotonic() - t1)
        if rc != 0:
            raise SystemExit(f"second instance exited with {rc}")
        wait_for_line(log, "Primary surface focused via relaunch/reopen signal.")
        t2 = time.monotonic()
        first.send_signal(signal.SIGTERM)
        first.wait(timeout=20)
        shutdown.append(time.monotonic() - t2)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

def row(name, values, target):
    ms = [v * 1000 for v in values]
    print(f"  {name:<44} median {statistics.median(ms):7.1f} ms   min {min(ms):7.1f}   max {max(ms):7.1f}   {target}")

print(f"desktop shell lifecycle, {runs} runs (in-memory platform, fixture backend)")
row("startup to backend healthy", healthy, "(target < 300 ms, no windows)")
row("startup to 'startup completed' (+500 ms pause)", completed, "(includes the fixed pause)")
row("second instance start to exit", second, "(target < 50 ms)")
row("shutdown: SIGTERM to exit", shutdown, "(target < 50 ms)")
PY

if [ -n "${REAL_BUILD_DIR:-}" ]; then
  cmake --build "$REAL_BUILD_DIR" --target tarn-monitor-desktop tarn-backend >/dev/null
  python3 - "$REAL_BUILD_DIR/shell/tarn-monitor-desktop" "$runs" <<'PY'
import glob, os, shutil, signal, statistics, subprocess, sys, tempfile, time

guard, runs = sys.argv[1], int(sys.argv[2])
xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
display = ":" + xvfb.stdout.readline().decode().strip()

def wait_for_line(pattern, text, deadline_s=30.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        for path in glob.glob(pattern):
            with open(path, encoding="utf-8", errors="replace") as f:
                if text in f.read():
                    return time.monotonic()
        time.sleep(0.0005)
    raise SystemExit(f"timed out waiting for {text!r}")

healthy, completed, second, shutdown = [], [], [], []
try:
    for run in range(runs):
        tmp = tempfile.mkdtemp(prefix="tarn-bench-real-")
        env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=f"{tmp}/data", HOME=tmp)
        env.pop("WAYLAND_DISPLAY", None)
        log = f"{tmp}/data/*/launcher.log"
        first = None
        try:
            t0 = time.monotonic()
            first = subprocess.Popen([guard], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            healthy.append(wait_for_line(log, "Backend reported healthy on port") - t0)
            completed.append(wait_for_line(log, "Desktop shell startup completed.") - t0)
            wait_for_line(log, "Single-instance sentinel listening on loopback.")
            t1 = time.monotonic()
            rc = subprocess.run([guard], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            second.append(time.monotonic() - t1)
            if rc != 0:
                raise SystemExit(f"second instance exited with {rc}")
            wait_for_line(log, "Primary surface focused via relaunch/reopen signal.")
            t2 = time.monotonic()
            first.send_signal(signal.SIGTERM)
            first.wait(timeout=20)
            shutdown.append(time.monotonic() - t2)
        finally:
            if first is not None and first.poll() is None:
                first.send_signal(signal.SIGTERM)
                first.wait(timeout=20)
            shutil.rmtree(tmp, ignore_errors=True)
finally:
    xvfb.terminate()
    xvfb.wait()

def row(name, values, target):
    ms = [v * 1000 for v in values]
    print(f"  {name:<44} median {statistics.median(ms):7.1f} ms   min {min(ms):7.1f}   max {max(ms):7.1f}   {target}")

print(f"real desktop (GTK + WebKitGTK on Xvfb, real backend), {runs} runs")
row("startup to backend healthy", healthy, "(target < 300 ms)")
row("startup to 'startup completed' (+500 ms pause)", completed, "(includes the pause and six windows)")
row("second instance start to exit", second, "(target < 50 ms)")
row("shutdown: SIGTERM to exit", shutdown, "(target < 50 ms)")
PY
fi
