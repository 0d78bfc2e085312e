#!/usr/bin/env bash
# Prints the proxy's measured figures against one local fake upstream, side by side:
# direct, through tarn-backend (capture on, rows to SQLite), through the proxy module alone
# (capture into memory; shows the module without the server's own settings), and through
# nginx as a plain reverse proxy.
#   tools/bench-proxy.sh [build-dir]      (default: build; DURATION=5 seconds per run)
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

body='{"model":"gpt-test","messages":[{"role":"user","content":"hello"}]}'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-bench"
LUA

declare -A url=(
  [direct]="http://127.0.0.1:$up/v1/chat/completions"
  [tarn]="http://127.0.0.1:$px/proxy/openai/v1/chat/completions"
  [nginx]="http://127.0.0.1:$ng/proxy/openai/v1/chat/completions"
  [module]="http://127.0.0.1:$md/proxy/openai/v1/chat/completions"
)

# wrk's latency distribution in microseconds: "p50 p99 req/s".
measure() {
  local out; out=$(wrk -t"$2" -c"$2" -d"${duration}s" --latency -s "$work/post.lua" "$1")
  python3 - "$out" <<'PY'
import re, sys
t = sys.argv[1]
def us(v):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", v)
    if not m:
        sys.exit("cannot read wrk latency '" + v + "' from:\n" + t)
    n, u = m.groups()
    return float(n) * {"us": 1, "ms": 1e3, "s": 1e6, "m": 6e7}[u]
try:
    p50 = us(re.search(r"^\s*50%\s+(\S+)", t, re.M).group(1)); p99 = us(re.search(r"^\s*99%\s+(\S+)", t, re.M).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
except AttributeError:
    sys.exit("unexpected wrk output:\n" + t)
print(f"{p50:.1f} {p99:.1f} {rps:.0f}")
PY
}

# Time to the first streamed byte (curl), microseconds: "p50 p99".
ttfb() {
  python3 - "$1" <<'PY'
import subprocess, sys
url = sys.argv[1]
body = '{"model":"gpt-test","stream":true}'
xs = []
for _ in range(300):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_starttransfer}", "-H", "Content-Type: application/json",
                          "-H", "Authorization: Bearer sk-bench", "-d", body, url], capture_output=True, text=True).stdout
    xs.append(float(out) * 1e6)
xs.sort()
print(f"{xs[len(xs)//2]:.1f} {xs[int(len(xs)*0.99)-1]:.1f}")
PY
}

echo "warming up"; for k in direct tarn module nginx; do wrk -t1 -c1 -d1s -s "$work/post.lua" "${url[$k]}" >/dev/null; done
printf '\n%-8s %-4s %10s %10s %10s\n' path conc p50_us p99_us req_per_s
declare -A r
for c in 1 16; do
  for k in direct tarn module nginx; do
    r[$k,$c]=$(measure "${url[$k]}" "$c")
    read -r a b s <<<"${r[$k,$c]}"
    printf '%-8s %-4s %10s %10s %10s\n' "$k" "$c" "$a" "$b" "$s"
  done
done
echo
echo "added latency over direct (microseconds)"
for c in 1 16; do
  read -r d50 d99 _ <<<"${r[direct,$c]}"
  for k in tarn module nginx; do
    read -r a b _ <<<"${r[$k,$c]}"
    # Signed: at c=16 the direct path's own tail can be the longest, and a proxy's p99 then
    # reads below it.
    printf '  %-6s c=%-3s p50 %+9.1f   p99 %+9.1f\n' "$k" "$c" "$(echo "$a - $d50" | bc -l)" "$(echo "$b - $d99" | bc -l)"
  done
done
echo
echo "time to first streamed byte (microseconds, 300 curl runs)"
declare -A t
for k in direct tarn module nginx; do t[$k]=$(ttfb "${url[$k]}"); read -r a b <<<"${t[$k]}"; printf '  %-6s p50 %8s   p99 %8s\n' "$k" "$a" "$b"; done
read -r d50 d99 <<<"${t[direct]}"; read -r a b <<<"${t[tarn]}"
printf '  added by tarn: p50 %+.1f  p99 %+.1f\n' "$(echo "$a - $d50" | bc -l)" "$(echo "$b - $d99" | bc -l)"
read -r a b <<<"${t[module]}"
printf '  added by the proxy module alone: p50 %+.1f  p99 %+.1f\n' "$(echo "$a - $d50" | bc -l)" "$(echo "$b - $d99" | bc -l)"
read -r _ _ s <<<"${r[tarn,16]}"
echo
echo "captured requests per second through tarn (c=16): $s"
echo
echo "targets"
read -r d50 d99 _ <<<"${r[direct,1]}"; read -r a b _ <<<"${r[tarn,1]}"
verdict() { if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo "met"; else printf 'missed by %.1f\n' "$(echo "$1 - $2" | bc -l)"; fi; }
printf '  c=1 added p50 <= 100 us: %s\n' "$(verdict "$(echo "$a - $d50" | bc -l)" 100)"
printf '  c=1 added p99 <= 250 us: %s\n' "$(verdict "$(echo "$b - $d99" | bc -l)" 250)"
read -r _ _ ts <<<"${r[tarn,16]}"; read -r _ _ ns <<<"${r[nginx,16]}"
printf '  c=16 throughput >= nginx (%s req/s): %s\n' "$ns" "$(verdict "$ns" "$ts")"
read -r d50 d99 <<<"${t[direct]}"; read -r a b <<<"${t[tarn]}"
printf '  added time to first streamed byte p99 < 1000 us: %s\n' "$(verdict "$(echo "$b - $d99" | bc -l)" 1000)"
printf '  captured requests per second >= 5000: %s\n' "$(verdict 5000 "$ts")"
kill "${pids[1]}"; wait "${pids[1]}" 2>/dev/null || true
cat "$work/proxy.log"
[ -f "$work/proxy.out" ] && grep "stopped" "$work/proxy.out" || true
