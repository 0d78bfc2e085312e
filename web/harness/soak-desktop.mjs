// The real desktop program with its backend, driven through WebKitWebDriver, measured as a
// person uses it all day: the five companions showing over a minimised main window, every view
// of the dashboard visited once, then a soak with one proxied call every 2 s. Prints the PSS of
// each process (the shell, the web process, the network process, the backend) fresh, after the
// views and during and after the soak, and how long SIGTERM takes to end the program.
// Figures only; nothing passes or fails here. Run on a desktop (tools/test-gui.sh --run).
//   node harness/soak-desktop.mjs <tarn_desktop_automated> <identifier> [soak seconds, default 3600]
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { proxied, startFakeUpstream, waitFor } from "./backend.mjs";

const [binary, identifier, soakArg] = process.argv.slice(2);
const soakSeconds = Number(soakArg ?? 3600);
const name = `soak-${process.pid}`;
const home = mkdtempSync(join(tmpdir(), "tarn-soak-"));
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function children(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry), ...children(Number(entry)));
    } catch {
      /* gone meanwhile */
    }
  }
  return out;
}
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
};
const pssKb = (pid) => {
  try {
    return Number(
      /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))?.[1] ?? 0,
    );
  } catch {
    return 0;
  }
};
const privateKb = (pid) => {
  try {
    const t = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return ["Private_Dirty", "Swap"].reduce(
      (n, k) => n + Number(new RegExp(`^${k}:\\s+(\\d+)`, "m").exec(t)?.[1] ?? 0),
      0,
    );
  } catch {
    return 0;
  }
};

let appPid = 0;
// One reading of every process of the program: PSS (shared pages split among the processes
// mapping them, so it reads lower while another copy of the engine runs on the machine) and
// private dirty memory with swap (what no other process could share: heaps, layers, caches; the
// figure to compare between runs on a busy machine).
function reading() {
  const procs = [appPid, ...children(appPid)];
  const parts = procs.map((p) => ({ name: comm(p), pss: pssKb(p), priv: privateKb(p) }));
  const sum = (list, key) => list.reduce((n, p) => n + p[key], 0);
  const by = (re) => parts.filter((p) => re.test(p.name));
  return {
    pss: sum(parts, "pss"),
    priv: sum(parts, "priv"),
    web: by(/WebKitWeb/),
    net: by(/WebKitNetwork/),
    shell: parts.filter((p, i) => i === 0),
    backend: by(/tarn-backend/),
    sum,
  };
}
const mb = (kb) => (kb / 1024).toFixed(0);
function print(label, r, spread = "") {
  const part = (list) => `${mb(r.sum(list, "pss"))} [${mb(r.sum(list, "priv"))}]`;
  console.log(
    `  ${label.padEnd(34)} PSS ${mb(r.pss).padStart(4)} MB${spread}, private dirty ${mb(r.priv).padStart(4)} MB  (web ${part(r.web)}, network ${part(r.net)}, shell ${part(r.shell)}, backend ${part(r.backend)})  load ${load()}`,
  );
}
// The engine gives memory back in steps (its pressure checks, garbage collection), so one
// reading can land on either side of a release: the median of five readings 3 s apart, with
// their range, is the figure.
async function sample(label) {
  const readings = [];
  for (let i = 0; i < 5; i++) {
    if (i) await sleep(3000);
    readings.push(reading());
  }
  readings.sort((a, b) => a.pss - b.pss);
  const median = readings[2];
  print(label, median, ` (${mb(readings[0].pss)}-${mb(readings[4].pss)})`);
  return median;
}

const port = Number(
  execFileSync("python3", [
    "-c",
    "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])",
  ]).toString(),
);
const upstream = await startFakeUpstream();
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, "data"),
  XDG_CONFIG_HOME: join(home, "config"),
  XDG_CACHE_HOME: join(home, "cache"),
  TARN_ISOLATED_IDENTITY: name,
  TARN_PROXY_UPSTREAM_OPENAI: `${upstream.base}/v1`,
};
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
const wd = async (method, path, body) => {
  const r = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body ? JSON.stringify(body) : undefined,
  });
  return (await r.json()).value;
};
let session = "";
const run = (script) => wd("POST", `/session/${session}/execute/sync`, { script, args: [] });
const invoke = (cmd) =>
  wd("POST", `/session/${session}/execute/async`, {
    script: `var done = arguments[0]; window.__TARN_IPC__.invoke(${JSON.stringify(cmd)}, {}).then(function () { done(true); }, function (e) { done(String(e)); });`,
    args: [],
  });
const toMain = async () => {
  for (const h of await wd("GET", `/session/${session}/window/handles`)) {
    await wd("POST", `/session/${session}/window`, { handle: h });
    if (
      String(await wd("GET", `/session/${session}/url`)).startsWith("tarn://localhost/index.html")
    )
      return true;
  }
  return false;
};

try {
  await waitFor(
    "the driver",
    async () => (await fetch(`http://127.0.0.1:${port}/status`).catch(() => null))?.ok ?? null,
    30_000,
  );
  const created = await fetch(`http://127.0.0.1:${port}/session`, {
    method: "POST",
    body: JSON.stringify({
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: [] } } },
    }),
  });
  session = (await created.json()).value.sessionId;
  appPid = children(driver.pid).find((p) => comm(p).startsWith("tarn")) ?? 0;
  const data = join(home, "data", `${identifier}.isolated.${name}`);
  const base = await waitFor(
    "the backend",
    () => {
      try {
        return (
          /Main window ready with API base (http:\/\/127\.0\.0\.1:\d+)\./.exec(
            readFileSync(join(data, "launcher.log"), "utf8"),
          )?.[1] ?? null
        );
      } catch {
        return null;
      }
    },
    90_000,
  );
  await waitFor("the main window", () => toMain().then((ok) => ok || null), 60_000);
  await waitFor(
    "the companions",
    () => {
      const log = readFileSync(join(data, "launcher.log"), "utf8");
      return log.includes("Desktop shell startup completed.") || null;
    },
    90_000,
  );
  for (const cmd of [
    "open_detached_cockpit",
    "open_mini_cockpit",
    "open_halo_cockpit",
    "open_ghost_window",
    "open_detached_assistant",
  ]) {
    await toMain();
    await invoke(cmd);
  }
  await toMain();
  await run("window.__TARN_IPC__.window.minimize();");
  const call = () =>
    proxied(
      base,
      "/proxy/openai/v1/chat/completions",
      { model: "gpt-6", messages: [{ role: "user", content: "hi" }] },
      "soak",
    ).catch(() => undefined);
  await call();
  await sleep(20_000);
  console.log("the real program, five companions showing, main window minimised:");
  const fresh = await sample("fresh (20 s after start)");

  // Show times of the prewarmed companions in the real program: from the show call in the main
  // page to the second animation frame of the companion's page (both pages share one clock).
  console.log("show of a prewarmed companion -> its second animation frame (live mode):");
  const companions = [
    ["halo", "halo.html", "open_halo_cockpit", "hide_halo_cockpit"],
    ["cockpit", "cockpit.html", "open_detached_cockpit", "hide_detached_cockpit"],
    ["cockpit-mini", "cockpit-mini.html", "open_mini_cockpit", "hide_mini_cockpit"],
    ["ghost", "ghost.html", "open_ghost_window", "hide_ghost_window_cmd"],
    ["assistant", "assistant.html", "open_detached_assistant", "hide_detached_assistant"],
  ];
  const toPage = async (page) => {
    for (const h of await wd("GET", `/session/${session}/window/handles`)) {
      await wd("POST", `/session/${session}/window`, { handle: h });
      if (String(await wd("GET", `/session/${session}/url`)).startsWith(`tarn://localhost/${page}`))
        return true;
    }
    return false;
  };
  for (const [label, page, open, hide] of companions) {
    await toMain();
    await invoke(hide);
    await sleep(1500);
    await toPage(page);
    await run(
      "window.__frameAt = 0; document.addEventListener('visibilitychange', function () { if (!document.hidden) requestAnimationFrame(function () { requestAnimationFrame(function () { window.__frameAt = performance.timeOrigin + performance.now(); }); }); }, { once: true });",
    );
    await toMain();
    const t0 = await run(
      `var t = performance.timeOrigin + performance.now(); window.__TARN_IPC__.invoke(${JSON.stringify(open)}, {}); return t;`,
    );
    await toPage(page);
    const at = await waitFor(
      `${label} to show`,
      async () => (await run("return window.__frameAt;")) || null,
      10_000,
    ).catch(() => 0);
    console.log(
      `  ${label.padEnd(14)} ${at ? `${(at - t0).toFixed(0).padStart(5)} ms` : "  no frame"}  load ${load()}`,
    );
  }
  await toMain();

  const views = await run(
    "return Array.from(document.querySelectorAll('nav.sidebar button[data-view]')).map(function (b) { return b.getAttribute('data-view'); });",
  );
  for (const id of views) {
    await run(`document.querySelector('button[data-view="${id}"]').click();`);
    await sleep(2000);
  }
  await run("document.querySelector('button[data-view=\"dashboard\"]').click();");
  await sleep(20_000);
  const afterViews = await sample(`after visiting the ${views.length} views`);

  const started = Date.now();
  let next = started;
  let nextSample = started + 60_000;
  while (Date.now() - started < soakSeconds * 1000) {
    await call();
    next += 2000;
    if (Date.now() >= nextSample) {
      print(`soak ${Math.round((Date.now() - started) / 60_000)} min`, reading());
      nextSample += 60_000;
    }
    await sleep(Math.max(0, next - Date.now()));
  }
  const after = await sample(`after ${Math.round(soakSeconds / 60)} min of soak (one call / 2 s)`);
  console.log(
    `  growth: after the views ${mb(afterViews.pss - fresh.pss)} MB PSS, ${mb(afterViews.priv - fresh.priv)} MB private dirty; after the soak ${mb(after.pss - afterViews.pss)} MB PSS, ${mb(after.priv - afterViews.priv)} MB private dirty`,
  );
  const t0 = performance.now();
  process.kill(appPid, "SIGTERM");
  await waitFor(
    "the program to end",
    () => (children(driver.pid).includes(appPid) ? null : true),
    30_000,
  );
  console.log(
    `  SIGTERM to the end of the program: ${(performance.now() - t0).toFixed(0)} ms (load ${load()})`,
  );
} finally {
  driver.kill("SIGTERM");
  await upstream.close();
  await sleep(500);
  rmSync(home, { recursive: true, force: true });
}
