import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

export interface BuildIdentity {
  build_id: string;
  commit: string;
  dirty: boolean;
  source_digest: string;
}

const SKIP = new Set(["node_modules", "dist", "test-results", "playwright-report"]);

function listFiles(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    if (SKIP.has(name) || name.startsWith(".")) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) listFiles(path, out);
    else out.push(path);
  }
  return out;
}

function git(cwd: string, args: string[]): string | null {
  try {
    return execFileSync("git", args, {
      cwd,
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    }).trim();
  } catch {
    return null;
  }
}

/** Digest over the page sources and the catalogue, so two builds of the same tree agree. */
export function buildIdentity(webRoot: string, extraRoots: string[]): BuildIdentity {
  const hash = createHash("sha256");
  const roots = [webRoot, ...extraRoots];
  const files = roots.flatMap((r) => listFiles(r)).sort();
  for (const file of files) {
    hash.update(relative(webRoot, file));
    hash.update("\0");
    hash.update(readFileSync(file));
    hash.update("\0");
  }
  const source_digest = hash.digest("hex");
  const head = git(webRoot, ["rev-parse", "HEAD"]);
  const commit = head && /^[0-9a-f]{40}$/.test(head) ? head : "0".repeat(40);
  const status = git(webRoot, ["status", "--porcelain", "--", ".", ...extraRoots]);
  const dirty = status === null ? true : status.length > 0;
  return {
    build_id: `${commit.slice(0, 10)}-${source_digest.slice(0, 12)}`,
    commit,
    dirty,
    source_digest,
  };
}
