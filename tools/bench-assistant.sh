#!/usr/bin/env bash
# Prints the time from an assistant question to the first streamed answer token with a local
# fake model (Ollama's streamed shape, first token at once), asked directly and through
# tarn-backend (POST /assistant/query, local runtime, 100 000 recorded rows behind the context),
# and the backend's added time: what the backend spends before the model sees the question
# plus its delay in reading the first token.
#   tools/bench-assistant.sh [build-dir]    (default: build; RUNS=60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-60}
cmake --build "$build" --target tarn-backend tarn-backend-seed >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/backend/tarn-backend-seed" --db-path "$work/tarn.db" --rows 100000 >/dev/null
python3 - "$build/backend/tarn-backend" "$work" "$runs" <<'PY'
import http.client, json, os, socket, statistics, subprocess, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

backend, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
seen = {}

class Model(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        seen["recv"] = time.perf_counter()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        def chunk(obj):
            data = (json.dumps(obj) + "\n").encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data)); self.wfile.flush()
        chunk({"model": "fake", "message": {"content": "WHAT I'M SEEING: "}, "done": False})
        for w in ["spend ", "is ", "fine.\nWHY IT MATTERS: ok\nNEXT STEP: none"]:
            chunk({"model": "fake", "message": {"content": w}, "done": False})
        chunk({"model": "fake", "done": True, "eval_count": 5})
        self.wfile.write(b"0\r\n\r\n"); self.wfile.flush()

model = ThreadingHTTPServer(("127.0.0.1", 0), Model)
threading.Thread(target=model.serve_forever, daemon=True).start()
mport = model.server_address[1]

token = "a" * 64
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
proc = subprocess.Popen([backend, "--bind-host", "127.0.0.1", "--bind-port", str(port), "--db-path", f"{work}/tarn.db"],
                        env=dict(os.environ, TARN_LOCAL_TOKEN=token), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1); c.request("GET", "/health"); c.getresponse().read(); break
        except OSError:
            time.sleep(0.05)

    def direct():
        body = json.dumps({"model": "fake", "messages": [{"role": "user", "content": "q"}], "stream": True})
        c = http.client.HTTPConnection("127.0.0.1", mport)
        t0 = time.perf_counter()
        c.request("POST", "/api/chat", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        r.readline()
        t1 = time.perf_counter()
        r.read(); c.close()
        return (seen["recv"] - t0) * 1000, (t1 - t0) * 1000

    def via():
        body = json.dumps({"routing_policy": "local_only", "runtime_class": "local", "runtime_type": "ollama",
                           "local_base_url": f"http://127.0.0.1:{mport}", "local_model": "fake", "prompt": "How is my spend?",
                           "intent": "explain-posture", "current_view": "billing"})
        c = http.client.HTTPConnection("127.0.0.1", port)
        t0 = time.perf_counter()
        c.request("POST", "/assistant/query", body, {"Content-Type": "application/json", "X-Tarn-Local-Token": token,
                                                     "Host": f"127.0.0.1:{port}"})
        r = c.getresponse(); a = json.loads(r.read()); c.close()
        assert r.status == 200, a
        return (seen["recv"] - t0) * 1000, a["latency"]

    for _ in range(5): direct(); via()
    d_pre, d_ttft, v_pre, v_first, v_prep = [], [], [], [], []
    for _ in range(runs):
        p, t = direct(); d_pre.append(p); d_ttft.append(t)
        p, lat = via(); v_pre.append(p); v_first.append(lat["first_token_ms"]); v_prep.append(lat["backend_prepare_ms"])
    med = statistics.median
    # The backend's call start is its connect; the model's request arrives about one direct
    # send later, so the question-to-first-token through the backend is its time until the
    # model sees the question, minus that send, plus the backend's own first-token time.
    via_ttft = [vp - med(d_pre) + vf for vp, vf in zip(v_pre, v_first)]
    added = [v - med(d_ttft) for v in via_ttft]
    q = lambda xs: f"{med(xs):7.2f} {sorted(xs)[int(len(xs) * 0.95) - 1]:7.2f}"
    print(f"{'figure (ms, {} runs)'.format(runs):44s}  median     p95")
    print(f"{'direct: question -> first token':44s} {q(d_ttft)}")
    print(f"{'via backend: question -> first token':44s} {q(via_ttft)}")
    print(f"{'  of which context and request (prepare)':44s} {q(v_prep)}")
    print(f"{'  question -> model sees it (via - direct)':44s} {q([v - med(d_pre) for v in v_pre])}")
    print(f"{'backend added time to first token':44s} {q(added)}   (target < 5)")
finally:
    proc.terminate(); proc.wait(timeout=10); model.shutdown()
PY
