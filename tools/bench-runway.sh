#!/usr/bin/env bash
# Prints the latency of GET /intelligence/runway (median, p99) with 100 000 and 1 000 000
# recorded rows.
#   tools/bench-runway.sh [build-dir]      (default: build; SAMPLES=100 requests per figure)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
samples=${SAMPLES:-100}
cmake --build "$build" --target tarn-backend tarn-backend-seed >/dev/null
backend="$build/backend/tarn-backend"
seed="$build/backend/tarn-backend-seed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-10s %-11s %-11s %s\n' rows runway_p50 runway_p99 first_ms
for rows in 100000 1000000; do
  db="$work/tarn-$rows.db"
  "$seed" --db-path "$db" --rows "$rows" >/dev/null
  python3 - "$backend" "$db" "$rows" "$samples" <<'PY'
import http.client, os, socket, statistics, subprocess, sys, time
backend, db, rows, samples = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
token = "b" * 64
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
p = subprocess.Popen([backend, "--bind-host", "127.0.0.1", "--bind-port", str(port), "--db-path", db],
                     env=dict(os.environ, TARN_LOCAL_TOKEN=token), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
headers = {"X-Tarn-Local-Token": token, "Host": "127.0.0.1:%d" % port}
deadline = time.time() + 30
while True:
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", "/health", headers=headers); conn.getresponse().read()
        break
    except OSError:
        if p.poll() is not None or time.time() > deadline:
            sys.exit("tarn-backend did not start")
        time.sleep(0.01)
def once():
    t = time.perf_counter()
    conn.request("GET", "/intelligence/runway?source=live&source=frontier", headers=headers)
    r = conn.getresponse(); r.read()
    return (time.perf_counter() - t) * 1000
first = once()  # cold: the page cache is empty and the proxy is still reading its spend history
time.sleep(3)
conn = http.client.HTTPConnection("127.0.0.1", port)  # the idle connection was closed meanwhile
times = []
for _ in range(samples):
    t = time.perf_counter()
    conn.request("GET", "/intelligence/runway?source=live&source=frontier", headers=headers)
    r = conn.getresponse(); r.read()
    if r.status != 200:
        sys.exit("runway answered %d" % r.status)
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print("%-10s %-11.2f %-11.2f %.1f" % (rows, statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))], first))
p.terminate(); p.wait()
PY
done
echo "(latencies in ms over $samples sequential keep-alive requests from python http.client on this machine)"
