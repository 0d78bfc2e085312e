// Measures the extension's added main-thread script time on a chat page while the user types:
// the same minute of typing into the fake chat page with and without the extension loaded.
//   node harness/bench-extension.mjs [seconds]      (default 60; needs build/backend/tarn-backend)
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { api, cleanup, startBackend } from "./backend.mjs";
import { pairExtension } from "./extension.mjs";
import { startFakeChat } from "./fakeChat.mjs";

const seconds = Number(process.argv[2] ?? 60);
const ROOT = resolve(import.meta.dirname, "../..");
const EXT = join(ROOT, "extension/dist-test");
execFileSync(process.execPath, [join(ROOT, "extension/build.mjs"), "--test"], { stdio: "ignore" });

async function run(withExtension, backend) {
  const profile = mkdtempSync(join(tmpdir(), "tarn-bench-ext-"));
  const args = ["--headless=new", "--no-sandbox", "--disable-gpu"];
  if (withExtension) args.push(`--disable-extensions-except=${EXT}`, `--load-extension=${EXT}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TARN_CHROMIUM ?? "/usr/bin/chromium",
    headless: false,
    ignoreDefaultArgs: withExtension ? ["--disable-extensions"] : [],
    args,
  });
  if (withExtension) {
    const { secret } = await (await api(backend.base, "/monitor/pairing", { method: "POST" })).json();
    const paired = await pairExtension(context, backend.port, secret);
    if (!paired.startsWith("Paired.")) throw new Error(`pairing failed: ${paired}`);
  }
  const chat = await startFakeChat({ turns: 40 });
  const page = await context.newPage();
  await page.goto(`${chat.origin}/c/benchthread01`);
  await page.click("#prompt-textarea");
  await new Promise((r) => setTimeout(r, 2000));
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const get = (n) => metrics.find((m) => m.name === n)?.value ?? 0;
    return { script: get("ScriptDuration"), task: get("TaskDuration") };
  };
  const before = await metric();
  const end = Date.now() + seconds * 1000;
  let typed = 0;
  while (Date.now() < end) {
    await page.keyboard.type("word ", { delay: 40 }); // about 5 keys a second, a steady typist
    typed += 5;
  }
  const after = await metric();
  await context.close();
  await chat.close();
  cleanup(profile);
  const perMinute = (v) => (v * 1000 * 60) / seconds;
  return { script: perMinute(after.script - before.script), task: perMinute(after.task - before.task), typed };
}

const backend = await startBackend({});
try {
  const base = await run(false, backend);
  const ext = await run(true, backend);
  console.log(`typing ${seconds} s per run (${ext.typed} keys), main-thread figures per minute of typing:`);
  console.log(`  without extension: script ${base.script.toFixed(1)} ms, tasks ${base.task.toFixed(1)} ms`);
  console.log(`  with extension:    script ${ext.script.toFixed(1)} ms, tasks ${ext.task.toFixed(1)} ms`);
  console.log(`  added by the extension: script ${(ext.script - base.script).toFixed(1)} ms/min, tasks ${(ext.task - base.task).toFixed(1)} ms/min`);
} finally {
  await backend.stop();
  cleanup(backend.dir);
}
