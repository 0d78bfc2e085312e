#!/usr/bin/env bash
# Prints the proxy's measured figures against one local fake upstream, side by side and from
# the same run: direct, through tarn-backend (capture on, rows to SQLite), through the proxy
# module alone (capture into memory), and through nginx (one worker) as a plain reverse proxy:
# latency and throughput at 1 and 16 connections, processor time, system calls and context
# switches per proxied call, the first streamed byte on fresh and kept-alive connections,
# start to healthy and the processor share at rest; then each target, met or by how much.
# The load average is printed beside each figure: the machine may be shared.
#   tools/bench-proxy.sh [build-dir]      (default: build; DURATION=5 seconds per run,
#                                          IDLE_SECONDS=30 at rest; needs wrk, curl, strace)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
duration=${DURATION:-5}
targets="proxy_bench_upstream proxy_bench_server"
if [ -f "$root/backend/src/app/CMakeLists.txt" ]; then targets="$targets tarn-backend"; fi
cmake --build "$build" --target $targets >/dev/null
upstream_bin=$(find "$build" -name proxy_bench_upstream -type f -perm -u+x | head -1)
backend_bin=$(find "$build" -name tarn-backend -type f -perm -u+x | head -1)
proxy_bin=$(find "$build" -name proxy_bench_server -type f -perm -u+x | head -1)
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

wait_port_file() { for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done; echo "no port in $1" >&2; exit 1; }

"$upstream_bin" >"$work/up.port" & pids+=($!)
wait_port_file "$work/up.port"; up=$(head -1 "$work/up.port")

export TARN_CATALOGUE_PATH="$root/backend/tests/proxy/fixture_catalogue.json"
export TARN_PROXY_UPSTREAM_OPENAI="http://127.0.0.1:$up/v1"
"$proxy_bin" >"$work/module.port" 2>"$work/module.log" & pids+=($!)
wait_port_file "$work/module.port"; md=$(head -1 "$work/module.port")
if [ -n "$backend_bin" ]; then
  # The real backend (standalone mode, its own database): capture goes to SQLite in batches.
  "$backend_bin" --bind-host 127.0.0.1 --bind-port 0 --db-path "$work/tarn.db" >"$work/proxy.out" 2>"$work/proxy.log" & pids+=($!)
  for _ in $(seq 200); do grep -q 'listening on' "$work/proxy.out" 2>/dev/null && break; sleep 0.05; done
  px=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/proxy.out" | grep -o '[0-9]*$')
  proxy_name="tarn-backend"
else
  "$proxy_bin" >"$work/proxy.port" 2>"$work/proxy.log" & pids+=($!)
  wait_port_file "$work/proxy.port"; px=$(head -1 "$work/proxy.port")
  proxy_name="proxy module alone (no tarn-backend built)"
fi
echo "proxy under test: $proxy_name on port $px"

ng=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  upstream fake { server 127.0.0.1:$up; keepalive 64; }
  server {
    listen 127.0.0.1:$ng;
    location /proxy/openai/ {
      proxy_pass http://fake/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' & pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ng/" && break; sleep 0.05; done

nginx_master=$(cat "$work/nginx.pid")
nginx_worker=$(pgrep -P "$nginx_master" | head -1)
tarn_pid=${pids[2]}
module_pid=${pids[1]}

python3 - "$work" "$duration" "$up" "$px" "$md" "$ng" "$tarn_pid" "$module_pid" "$nginx_master" "$nginx_worker" \
  "${backend_bin:-}" "$proxy_name" <<'PY'
import glob, os, re, socket, statistics, subprocess, sys, time
work, duration = sys.argv[1], int(sys.argv[2])
ports = {"direct": int(sys.argv[3]), "tarn": int(sys.argv[4]), "module": int(sys.argv[5]), "nginx": int(sys.argv[6])}
pids = {"tarn": [int(sys.argv[7])], "module": [int(sys.argv[8])], "nginx": [int(sys.argv[9]), int(sys.argv[10])]}
backend_bin, proxy_name = sys.argv[11], sys.argv[12]
paths = {"direct": "/v1/chat/completions", "tarn": "/proxy/openai/v1/chat/completions",
         "module": "/proxy/openai/v1/chat/completions", "nginx": "/proxy/openai/v1/chat/completions"}
url = {k: "http://127.0.0.1:%d%s" % (ports[k], paths[k]) for k in ports}
proxies = ["tarn", "module", "nginx"]
body = '{"model":"gpt-test","messages":[{"role":"user","content":"hello"}]}'
post_lua = os.path.join(work, "post.lua")
with open(post_lua, "w") as f:
    f.write('wrk.method = "POST"\nwrk.body = \'%s\'\nwrk.headers["Content-Type"] = "application/json"\n'
            'wrk.headers["Authorization"] = "Bearer sk-bench"\n' % body)
ticks = os.sysconf("SC_CLK_TCK")

def load():
    return "load %s" % " ".join(open("/proc/loadavg").read().split()[:3])

def us(v):
    n, u = re.match(r"([\d.]+)(us|ms|s|m)$", v).groups()
    return float(n) * {"us": 1, "ms": 1e3, "s": 1e6, "m": 6e7}[u]

def wrk(k, conc, seconds):
    out = subprocess.run(["wrk", "-t%d" % conc, "-c%d" % conc, "-d%ds" % seconds, "--latency", "-s", post_lua, url[k]],
                         capture_output=True, text=True).stdout
    try:
        return {"p50": us(re.search(r"^\s*50%\s+(\S+)", out, re.M).group(1)),
                "p99": us(re.search(r"^\s*99%\s+(\S+)", out, re.M).group(1)),
                "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
                "n": int(re.search(r"(\d+) requests in", out).group(1)),
                "errors": "Non-2xx" in out or "Socket errors" in out}
    except AttributeError:
        sys.exit("unexpected wrk output:\n" + out)

def cpu(ps):
    total = 0
    for p in ps:
        f = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
        total += int(f[11]) + int(f[12])
    return total / ticks

def switches(ps):
    n = 0
    for p in ps:
        for st in glob.glob("/proc/%d/task/*/status" % p):
            for line in open(st):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
    return n

def threads(ps):
    return sum(len(os.listdir("/proc/%d/task" % p)) for p in ps)

print("proxy under test: %s; the same fake upstream behind all; %s" % (proxy_name, load()))
for k in ports:
    wrk(k, 1, 1)  # warm up

# Latency and throughput, every path in turn at each concurrency, with the CPU the proxy
# process spent and its context switches over the same run.
res = {}
print("\n%-7s %-4s %9s %9s %9s %11s %10s  %s" % ("path", "conc", "p50_us", "p99_us", "req/s", "cpu_us/call", "cs/call", "load"))
for conc in (1, 16):
    for k in ["direct"] + proxies:
        c0 = cpu(pids[k]) if k in pids else 0
        s0 = switches(pids[k]) if k in pids else 0
        r = wrk(k, conc, duration)
        if k in pids:
            r["cpu"] = (cpu(pids[k]) - c0) / r["n"] * 1e6
            r["cs"] = (switches(pids[k]) - s0) / r["n"]
        res[k, conc] = r
        print("%-7s %-4d %9.1f %9.1f %9.0f %11s %10s  %s%s" % (
            k, conc, r["p50"], r["p99"], r["rps"], "%.1f" % r["cpu"] if "cpu" in r else "-",
            "%.2f" % r["cs"] if "cs" in r else "-", load(), "  (errors!)" if r["errors"] else ""))

print("\nadded over direct (us), signed: at c=16 the direct path's own tail can be the longest")
for conc in (1, 16):
    for k in proxies:
        print("  %-6s c=%-3d p50 %+9.1f   p99 %+9.1f" % (k, conc, res[k, conc]["p50"] - res["direct", conc]["p50"],
                                                     res[k, conc]["p99"] - res["direct", conc]["p99"]))

# System calls per proxied call: strace counts them over a short run of its own (strace slows
# the process down; the count per call is what matters).
syscalls = {}
for k in proxies:
    out = os.path.join(work, "strace-" + k)
    st = subprocess.Popen(["strace", "-f", "-c", "-o", out] + sum([["-p", str(p)] for p in pids[k]], []),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    r = wrk(k, 1, 2)
    time.sleep(0.2)
    st.send_signal(2); st.wait()
    text = open(out).read()
    m = re.search(r"^\s*100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M)
    syscalls[k] = int(m.group(1)) / r["n"] if m else float("nan")
print("\nper proxied call (c=1 for system calls, c=16 for processor time and switches):")
for k in proxies:
    print("  %-6s %6.1f system calls   %6.1f us processor   %5.2f context switches   %3d threads" % (
        k, syscalls[k], res[k, 16]["cpu"], res[k, 16]["cs"], threads(pids[k])))

# Time to the first streamed byte: on a fresh connection per call (curl; and raw from this
# process), and on one kept-alive connection (raw HTTP/1.1, the next call sent once the last
# has ended).
stream_body = '{"model":"gpt-test","stream":true}'
def ttfb_fresh(k, runs=300):
    xs = []
    for _ in range(runs):
        o = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer}", "-H", "Content-Type: application/json",
                            "-H", "Authorization: Bearer sk-bench", "-d", stream_body, url[k]], capture_output=True, text=True).stdout
        xs.append(float(o) * 1e6)
    xs.sort()
    return xs[len(xs) // 2], xs[int(len(xs) * 0.99) - 1]

def stream_request(k):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nAuthorization: Bearer sk-bench\r\n"
            "Content-Length: %d\r\n\r\n%s" % (paths[k], ports[k], len(stream_body), stream_body)).encode()

# Reads one streamed answer to its last chunk; returns when its first body byte came and what
# followed the answer.
def read_stream(s, k, buf=b""):
    first = None
    while True:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(k + " closed a stream before its end")
        buf += chunk
        head_end = buf.find(b"\r\n\r\n")
        if first is None and head_end >= 0 and len(buf) > head_end + 4:
            first = time.perf_counter()
        if head_end >= 0 and buf.find(b"\r\n0\r\n\r\n", head_end) >= 0:
            return first, buf[buf.find(b"\r\n0\r\n\r\n", head_end) + 7:]

def ttfb_kept(k, runs=300):
    s = socket.create_connection(("127.0.0.1", ports[k]))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    req = stream_request(k)
    xs = []
    buf = b""
    for _ in range(runs):
        t = time.perf_counter()
        s.sendall(req)
        first, buf = read_stream(s, k, buf)
        xs.append((first - t) * 1e6)
    s.close()
    xs.sort()
    return xs[len(xs) // 2], xs[int(len(xs) * 0.99) - 1]

# A fresh connection per call from this one process: unlike curl, no process starts between
# calls, so the processors stay awake. Beside the curl figure it tells what a new connection
# costs the proxy from what waking an idle machine costs every hop of the path.
def ttfb_fresh_warm(k, runs=300):
    xs = []
    for _ in range(runs):
        t = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", ports[k]))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(stream_request(k))
        xs.append(read_stream(s, k)[0] - t)
        s.close()
    xs = sorted(x * 1e6 for x in xs)
    return xs[len(xs) // 2], xs[int(len(xs) * 0.99) - 1]

print("\ntime to the first streamed byte (us, 300 calls each): p50 / p99, and added over direct")
print("  (fresh: curl, one process per call; fresh-warm: one process, a new connection per call)")
tt = {}
for kind, fn in (("fresh", ttfb_fresh), ("fresh-warm", ttfb_fresh_warm), ("kept-alive", ttfb_kept)):
    for k in ["direct"] + proxies:
        tt[kind, k] = fn(k)
    for k in ["direct"] + proxies:
        a, b = tt[kind, k]
        extra = "" if k == "direct" else "   added %+8.1f / %+8.1f" % (a - tt[kind, "direct"][0], b - tt[kind, "direct"][1])
        print("  %-10s %-6s %8.1f / %8.1f%s  %s" % (kind, k, a, b, extra, load()))

# Start to healthy: a fresh process on a fresh database until /health answers, against nginx
# from its start until it answers.
def until_answers(port, proc):
    t0 = time.perf_counter()
    while True:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=0.5)
            c.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            if c.recv(16).startswith(b"HTTP/1.1"):
                c.close()
                return (time.perf_counter() - t0) * 1000
            c.close()
        except OSError:
            pass
        if proc.poll() is not None:
            sys.exit("the process ended before it answered")
        time.sleep(0.0002)

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

starts = {"tarn": [], "nginx": []}
for i in range(10):
    if backend_bin:
        port = free_port()
        p = subprocess.Popen([backend_bin, "--bind-host", "127.0.0.1", "--bind-port", str(port), "--db-path",
                              os.path.join(work, "start-%d.db" % i)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        starts["tarn"].append(until_answers(port, p))
        p.terminate(); p.wait()
    port = free_port()
    conf = os.path.join(work, "nginx-start.conf")
    with open(conf, "w") as f:
        f.write("worker_processes 1; pid %s/nginx-start.pid; error_log %s/nginx-start.log; events {}\n"
                "http { access_log off; client_body_temp_path %s/nginx; proxy_temp_path %s/nginx;"
                " fastcgi_temp_path %s/nginx; uwsgi_temp_path %s/nginx; scgi_temp_path %s/nginx;"
                " server { listen 127.0.0.1:%d; location / { return 200; } } }\n" % ((work,) * 7 + (port,)))
    p = subprocess.Popen(["nginx", "-c", conf, "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    starts["nginx"].append(until_answers(port, p))
    p.terminate(); p.wait()
print("\nstart to healthy (ms, median of 10 starts on a fresh database): tarn %s, nginx %.1f  %s" % (
    "%.1f" % statistics.median(starts["tarn"]) if starts["tarn"] else "-", statistics.median(starts["nginx"]), load()))

# At rest: processor share over IDLE_SECONDS with nothing to do.
idle = float(os.environ.get("IDLE_SECONDS", "30"))
a = {k: cpu(pids[k]) for k in proxies}
time.sleep(idle)
shares = {k: 100.0 * (cpu(pids[k]) - a[k]) / idle for k in proxies}
print("at rest over %.0f s (%% of one core, resolved to %.3f): tarn %.3f, module %.3f, nginx %.3f  %s" % (
    idle, 100.0 / ticks / idle, shares["tarn"], shares["module"], shares["nginx"], load()))

print("\ntargets (beside each one missed: nginx's figure from the same run, and so where the distance lies)")
def verdict(ok, distance):
    return "met" if ok else "not met (%s)" % distance
def against_nginx(limit, tarn_figure, nginx_figure, unit):
    # nginx missing the same limit in the same run puts the distance on the machine, not the proxy.
    where = ("nginx misses it too: the machine's load" if nginx_figure > limit
             else "tarn's own, %+.1f %s over nginx" % (tarn_figure - nginx_figure, unit))
    return "%+.1f %s; nginx %+.1f %s, %s" % (tarn_figure - limit, unit, nginx_figure, unit, where)
d1, t1, n1, n16, t16 = res["direct", 1], res["tarn", 1], res["nginx", 1], res["nginx", 16], res["tarn", 16]
added50, added99 = t1["p50"] - d1["p50"], t1["p99"] - d1["p99"]
nginx50, nginx99 = n1["p50"] - d1["p50"], n1["p99"] - d1["p99"]
print("  c=1 added p50 <= 100 us: %s" % verdict(added50 <= 100, against_nginx(100, added50, nginx50, "us")))
print("  c=1 added p99 <= 250 us: %s" % verdict(added99 <= 250, against_nginx(250, added99, nginx99, "us")))
print("  processor per call <= 2x nginx's (%.1f us): %s" % (
    n16["cpu"], verdict(t16["cpu"] <= 2 * n16["cpu"], "%.1f us, %.2fx" % (t16["cpu"], t16["cpu"] / n16["cpu"]))))
print("  c=16 throughput >= nginx's (%.0f req/s): %s" % (n16["rps"], verdict(t16["rps"] >= n16["rps"], "%.0f req/s" % t16["rps"])))
for kind in ("fresh", "kept-alive"):
    extra = tt[kind, "tarn"][1] - tt[kind, "direct"][1]
    nginx_extra = tt[kind, "nginx"][1] - tt[kind, "direct"][1]
    print("  added first streamed byte p99 < 1000 us, %s: %s" % (
        kind, verdict(extra < 1000, against_nginx(1000, extra, nginx_extra, "us"))))
if starts["tarn"]:
    m = statistics.median(starts["tarn"])
    print("  start to healthy < 50 ms: %s" % verdict(m < 50, "%.1f ms" % m))
print("  at rest < 0.1 %% of a core: %s" % verdict(shares["tarn"] < 0.1, "%.3f %%" % shares["tarn"]))
print("  (measured on a shared machine: %s)" % load())
PY
kill "$tarn_pid"; wait "$tarn_pid" 2>/dev/null || true
[ -f "$work/proxy.out" ] && grep "stopped" "$work/proxy.out" || true
