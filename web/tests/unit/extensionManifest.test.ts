// The extension asks the browser for no more than its code uses, and no web page can reach it.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const EXT = resolve(import.meta.dirname, "../../../extension");
const manifest = JSON.parse(readFileSync(join(EXT, "manifest.json"), "utf8")) as {
  permissions: string[];
  host_permissions: string[];
  externally_connectable?: unknown;
};
const code = readdirSync(join(EXT, "src"))
  .filter((f) => f.endsWith(".ts"))
  .map((f) => readFileSync(join(EXT, "src", f), "utf8"))
  .join("\n");

// What each permission lets the code do, as the code does it.
const USES: Record<string, RegExp> = {
  storage: /chrome\.storage\./,
  clipboardRead: /navigator\.clipboard\.readText\(|execCommand\("paste"\)/,
};

describe("extension manifest", () => {
  it("asks only for the hosts the service worker calls", () => {
    for (const pattern of manifest.host_permissions) {
      const host = /^http:\/\/([^/:]+)\/\*$/.exec(pattern)?.[1];
      expect(host, pattern).toBeDefined();
      expect(code, `${pattern} is never called`).toContain(`http://${host}:`);
    }
  });

  it("asks only for permissions its code uses, and no page can connect to it", () => {
    for (const p of manifest.permissions) {
      expect(USES[p], `${p} has no known use`).toBeDefined();
      expect(code).toMatch(USES[p]!);
    }
    expect(manifest.externally_connectable).toBeUndefined();
  });
});
