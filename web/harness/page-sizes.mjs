// Prints the initial JavaScript of every page (the entry module and its static imports).
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";
import { DIST } from "./backend.mjs";

function initialScripts(html) {
  const out = new Set();
  for (const m of html.matchAll(/<script[^>]*type="module"[^>]*src="([^"]+)"/g)) out.add(m[1]);
  for (const m of html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)) out.add(m[1]);
  return [...out];
}

// Every chunk the entry can load, static or on demand (an upper bound of what a page runs).
function reachable(scripts) {
  const seen = new Set();
  const queue = scripts.map((s) => s.replace(/^\//, ""));
  while (queue.length) {
    const file = queue.pop();
    if (seen.has(file)) continue;
    seen.add(file);
    const text = readFileSync(join(DIST, file), "utf8");
    for (const m of text.matchAll(/["'`](?:\.\/|\/assets\/|assets\/)([\w.-]+\.js)["'`]/g)) queue.push(`assets/${m[1]}`);
  }
  return [...seen];
}

const gzipKb = (files) => files.reduce((n, f) => n + gzipSync(readFileSync(join(DIST, f)), { level: 9 }).length, 0) / 1024;

export function printPageSizes() {
  console.log("Initial JavaScript per page (the entry module and its static imports):");
  console.log("  page                 files      raw KB     gzip KB   brotli KB   all reachable gzip KB");
  for (const file of readdirSync(DIST)
    .filter((f) => f.endsWith(".html"))
    .sort()) {
    const scripts = initialScripts(readFileSync(join(DIST, file), "utf8"));
    let raw = 0;
    let gz = 0;
    let br = 0;
    for (const s of scripts) {
      const bytes = readFileSync(join(DIST, s));
      raw += bytes.length;
      gz += gzipSync(bytes, { level: 9 }).length;
      br += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    }
    const kb = (n) => (n / 1024).toFixed(1).padStart(10);
    const all = gzipKb(reachable(scripts)).toFixed(1).padStart(12);
    console.log(`  ${file.padEnd(20)} ${String(scripts.length).padStart(5)} ${kb(raw)}  ${kb(gz)}  ${kb(br)}  ${all}`);
  }
}

if (import.meta.url === `file://${process.argv[1]}`) printPageSizes();
