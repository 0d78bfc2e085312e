"""Shared measuring loop of tools/bench-shell.sh: one desktop process lifecycle per run."""
import glob
import signal
import statistics
import subprocess
import time


def wait_for_line(pattern, text, deadline_s):
    """Returns the moment `text` first appears in a file matching `pattern`."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        for path in glob.glob(pattern):
            with open(path, encoding="utf-8", errors="replace") as f:
                if text in f.read():
                    return time.monotonic()
        time.sleep(0.0005)
    raise SystemExit(f"timed out waiting for {text!r} in {pattern}")


def new_samples():
    return {"healthy": [], "completed": [], "second": [], "shutdown": []}


def measure_run(args, log, samples, deadline_s, **popen):
    """Startup, second instance and shutdown of one first instance started with `args`.
    The first instance is stopped however the run ends, so a failed run leaks no process."""
    first = None
    try:
        t0 = time.monotonic()
        first = subprocess.Popen(args, **popen)
        samples["healthy"].append(wait_for_line(log, "Backend reported healthy on port", deadline_s) - t0)
        samples["completed"].append(wait_for_line(log, "Desktop shell startup completed.", deadline_s) - t0)
        wait_for_line(log, "Single-instance sentinel listening on loopback.", deadline_s)
        t1 = time.monotonic()
        rc = subprocess.run(args, **popen).returncode
        samples["second"].append(time.monotonic() - t1)
        if rc != 0:
            raise SystemExit(f"second instance exited with {rc}")
        wait_for_line(log, "Primary surface focused via relaunch/reopen signal.", deadline_s)
        t2 = time.monotonic()
        first.send_signal(signal.SIGTERM)
        first.wait(timeout=20)
        samples["shutdown"].append(time.monotonic() - t2)
    finally:
        if first is not None and first.poll() is None:
            first.send_signal(signal.SIGTERM)
            first.wait(timeout=20)


def row(name, values, target):
    ms = [v * 1000 for v in values]
    print(f"  {name:<44} median {statistics.median(ms):7.1f} ms   min {min(ms):7.1f}   max {max(ms):7.1f}   {target}")


def report(title, samples, targets):
    """`targets` holds the note printed after each of the four figures, in order."""
    print(title)
    row("startup to backend healthy", samples["healthy"], targets[0])
    row("startup to 'startup completed' (+500 ms pause)", samples["completed"], targets[1])
    row("second instance start to exit", samples["second"], targets[2])
    row("shutdown: SIGTERM to exit", samples["shutdown"], targets[3])
