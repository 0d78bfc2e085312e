// Builds the extension into dist/ (what a user loads) and, with --test, dist-test/ whose
// content script also runs on loopback fake chat pages for the browser tests. The sources are
// type-checked, then each entry is bundled into one file: the content script as a classic
// script (the browser loads content scripts that way), the service worker as a module.
import { execFileSync } from "node:child_process";
import {
  copyFileSync,
  mkdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const here = import.meta.dirname;
const modules = resolve(here, "../web/node_modules");
const { build: bundle } = await import(
  pathToFileURL(join(modules, "rolldown/dist/index.mjs")).href
);
const test = process.argv.includes("--test");

execFileSync(
  process.execPath,
  [join(modules, "typescript/bin/tsc"), "-p", join(here, "tsconfig.json")],
  { stdio: "inherit" },
);

const ENTRIES = [
  ["content", "iife"],
  ["options", "iife"],
  ["background", "esm"],
];

async function build(out, hosts) {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  for (const [name, format] of ENTRIES)
    await bundle({
      input: join(here, "src", `${name}.ts`),
      logLevel: "warn",
      output: { format, file: join(out, `${name}.js`) },
      write: true,
    });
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

await build(join(here, "dist"), {});
if (test) await build(join(here, "dist-test"), { localhost: "chatgpt" });
console.log(
  `extension built: ${join(here, "dist")}${test ? " (and dist-test)" : ""}`,
);
