#!/usr/bin/env bash
# Prints tarn-backend's measured figures: /health, /stats, /stats/burn_rate and
# /stats/usage_series?hours=720&bucket=day latency (median, p99) with 0,
# 100 000 and 1 000 000 recorded rows, memory at rest, and the time from start to the first
# healthy answer; then the processor share of a backend at rest and its wakeups, and /health
# while eight clients post 64 MiB bodies to the proxy. The load average is printed beside
# each part: the machine may be shared.
#   tools/bench-backend.sh [build-dir]      (default: build; SAMPLES=400 requests per figure,
#                                            IDLE_SECONDS=20 for the processor share at rest)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
samples=${SAMPLES:-400}
idle_seconds=${IDLE_SECONDS:-20}
cmake --build "$build" --target tarn-backend tarn-backend-seed >/dev/null
backend="$build/backend/tarn-backend"
seed="$build/backend/tarn-backend-seed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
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

python3 - "$backend" "$work/tarn-0.db" "$samples" "$idle_seconds" <<'PY'
import glob, http.client, os, socket, subprocess, sys, threading, time
backend, db, samples, idle_seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
token = "b" * 64
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
# Proxied calls go to a port where nothing listens: each body is read and checked, then 502.
env = dict(os.environ, TARN_LOCAL_TOKEN=token, TARN_PROXY_UPSTREAM_OPENAI="http://127.0.0.1:1/v1")
p = subprocess.Popen([backend, "--bind-host", "127.0.0.1", "--bind-port", str(port), "--db-path", db],
                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
ticks = os.sysconf("SC_CLK_TCK")
def cpu_seconds():
    fields = open("/proc/%d/stat" % p.pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime
def switches():
    n = 0
    for f in glob.glob("/proc/%d/task/*/status" % p.pid):
        for line in open(f):
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                n += int(line.split()[1])
    return n
def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])
headers = {"X-Tarn-Local-Token": token, "Host": "127.0.0.1:%d" % port}
for _ in range(2000):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1); c.request("GET", "/health", headers=headers)
        if c.getresponse().status == 200: break
    except OSError:
        time.sleep(0.005)
time.sleep(3.0)  # the start's own work (the spend history, the first scans) is done
c0, w0, t0 = cpu_seconds(), switches(), time.perf_counter()
time.sleep(idle_seconds)
c1, w1, t1 = cpu_seconds(), switches(), time.perf_counter()
share = 100.0 * (c1 - c0) / (t1 - t0)
print("at rest over %.0f s: %.3f %% of one core (target < 0.1 %%: %s), %.1f thread wakeups/s; load average %s" %
      (t1 - t0, share, "met" if share < 0.1 else "not met", (w1 - w0) / (t1 - t0), loadavg()))
print("  (CPU time from /proc utime+stime at %d ticks/s: the share is resolved to %.3f %% over this window)" %
      (ticks, 100.0 / ticks / (t1 - t0)))

def health_latencies(n):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    out = []
    for _ in range(n):
        t = time.perf_counter()
        conn.request("GET", "/health", headers=headers); r = conn.getresponse(); r.read()
        out.append((time.perf_counter() - t) * 1000)
    out.sort()
    return out[len(out) // 2], out[min(len(out) - 1, int(len(out) * 0.99))]

quiet = health_latencies(samples)
body_path = os.path.join(os.path.dirname(db), "body.json")
with open(body_path, "wb") as f:
    f.write(b'{"model":"gpt-test","messages":[{"role":"user","content":"' + b"a" * (64 << 20) + b'"}]}')
done_path = os.path.join(os.path.dirname(db), "posted")
open(done_path, "w").close()
# Each poster is a process of its own (curl), so the clients never slow the measuring one.
loop = ('while :; do curl -s -o /dev/null -H "Content-Type: application/json" --data-binary @%s '
        'http://127.0.0.1:%d/proxy/openai/v1/chat/completions; echo >> %s; done') % (body_path, port, done_path)
posters = [subprocess.Popen(["sh", "-c", loop], start_new_session=True) for _ in range(8)]
time.sleep(0.5)
conn = http.client.HTTPConnection("127.0.0.1", port)
times = []
while len(times) < samples or sum(1 for _ in open(done_path)) < 16:
    t = time.perf_counter()
    conn.request("GET", "/health", headers=headers); r = conn.getresponse(); r.read()
    times.append((time.perf_counter() - t) * 1000)
    time.sleep(0.001)
posted = sum(1 for _ in open(done_path))
for q in posters: os.killpg(q.pid, 15)
for q in posters: q.wait()
times.sort()
loaded = (times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))])
print("/health p50 / p99 ms: %.2f / %.2f alone, %.2f / %.2f over %d requests while 8 clients post 64 MiB bodies"
      " to the proxy (%d bodies read and refused unsent); load average %s" %
      (quiet[0], quiet[1], loaded[0], loaded[1], len(times), posted, loadavg()))
p.terminate(); p.wait()
PY
