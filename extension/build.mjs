// Builds the extension into dist/ (what a user loads) and, with --test, dist-test/ whose
// content script also runs on loopback fake chat pages for the browser tests.
import { execFileSync } from "node:child_process";
import {
  copyFileSync,
  mkdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { dirname, join, resolve } from "node:path";

const here = import.meta.dirname;
const tsc = resolve(here, "../web/node_modules/typescript/bin/tsc");
const test = process.argv.includes("--test");

function build(out, hosts) {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  execFileSync(
    process.execPath,
    [tsc, "-p", join(here, "tsconfig.json"), "--outDir", out],
    { stdio: "inherit" },
  );
  const manifest = JSON.parse(
    readFileSync(join(here, "manifest.json"), "utf8"),
  );
  if (Object.keys(hosts).length) {
    for (const cs of manifest.content_scripts)
      cs.matches.push(...Object.keys(hosts).map((h) => `http://${h}/*`));
  }
  writeFileSync(join(out, "manifest.json"), JSON.stringify(manifest, null, 2));
  writeFileSync(
    join(out, "config.js"),
    `globalThis.__TARN_EXT_HOSTS = ${JSON.stringify(hosts)};\n`,
  );
  copyFileSync(join(here, "options.html"), join(out, "options.html"));
}

build(join(here, "dist"), {});
if (test) build(join(here, "dist-test"), { localhost: "chatgpt" });
console.log(
  `extension built: ${dirname(join(here, "dist", "x"))}${test ? " (and dist-test)" : ""}`,
);
