#!/usr/bin/env bash
# Prints tarn-backend's measured figures: /health, /stats, /stats/burn_rate and
# /stats/usage_series?hours=720&bucket=day latency (median, p99) with 0,
# 100 000 and 1 000 000 recorded rows, memory at rest, and the time from start to the first
# healthy answer.
#   tools/bench-backend.sh [build-dir]      (default: build; SAMPLES=400 requests per figure)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
samples=${SAMPLES:-400}
cmake --build "$build" --target tarn-backend tarn-backend-seed >/dev/null
backend="$build/backend/tarn-backend"
seed="$build/backend/tarn-backend-seed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-10s %-9s %-9s %-9s %-9s %-9s %-11s %-9s %-9s %-10s %-10s %s\n' rows start_ms health_p50 health_p99 stats_p50 stats_p99 spend_p50 \
  burn_p50 burn_p99 series_p50 series_p99 rss_at_rest
for rows in 0 100000 1000000; do
  db="$work/tarn-$rows.db"
  "$seed" --db-path "$db" --rows "$rows" >/dev/null
  python3 - "$backend" "$db" "$rows" "$samples" <<'PY'
import http.client, os, socket, statistics, subprocess, sys, time
backend, db, rows, samples = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
token = "b" * 64
env = dict(os.environ, TARN_LOCAL_TOKEN=token)
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()

def healthy():
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=0.5)
        c.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
        ok = c.recv(64).startswith(b"HTTP/1.1 200")
        c.close()
        return ok
    except OSError:
        return False

t0 = time.perf_counter()
p = subprocess.Popen([backend, "--bind-host", "127.0.0.1", "--bind-port", str(port), "--db-path", db],
                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while not healthy():
    if p.poll() is not None:
        sys.exit("tarn-backend exited")
    time.sleep(0.0005)
start_ms = (time.perf_counter() - t0) * 1000
conn = http.client.HTTPConnection("127.0.0.1", port)
headers = {"X-Tarn-Local-Token": token, "Host": "127.0.0.1:%d" % port}

def measure(path):
    times = []
    for _ in range(samples):
        t = time.perf_counter()
        conn.request("GET", path, headers=headers)
        r = conn.getresponse(); r.read()
        if r.status != 200:
            sys.exit("%s answered %d" % (path, r.status))
        times.append((time.perf_counter() - t) * 1000)
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]

h50, h99 = measure("/health")
s50, s99 = measure("/stats?source=live")
d50, _ = measure("/stats/spending?source=live")
b50, b99 = measure("/stats/burn_rate?source=live")
u50, u99 = measure("/stats/usage_series?hours=720&bucket=day&source=live")
time.sleep(1.0)
rss = [l.split()[1] for l in open("/proc/%d/status" % p.pid) if l.startswith("VmRSS:")][0]
print("%-10s %-9.1f %-9.2f %-9.2f %-9.2f %-9.2f %-11.2f %-9.2f %-9.2f %-10.2f %-10.2f %s kB" %
      (rows, start_ms, h50, h99, s50, s99, d50, b50, b99, u50, u99, rss))
p.terminate(); p.wait()
PY
done
echo "(latencies in ms over $samples sequential keep-alive requests from python http.client on this machine)"
