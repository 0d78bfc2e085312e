import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const ROOT = resolve(import.meta.dirname, "../..");
const SRC = join(ROOT, "src");

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(e.name) && !e.name.endsWith(".d.ts") ? [path] : [];
  });
}

const { config } = ts.readConfigFile(join(ROOT, "tsconfig.json"), ts.sys.readFile);
const { options } = ts.parseJsonConfigFileContent(config, ts.sys, ROOT);

/** Each page module and the page modules it imports: static, type-only, re-exports and lazy. */
function importGraph(files: string[]): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const info = ts.preProcessFile(readFileSync(file, "utf8"), true, true);
    const targets = info.importedFiles.flatMap(({ fileName }) => {
      const found = ts.resolveModuleName(fileName, file, options, ts.sys).resolvedModule;
      const path = found?.resolvedFileName;
      return path && path.startsWith(SRC + "/") && !path.includes("/node_modules/") ? [path] : [];
    });
    graph.set(file, targets);
  }
  return graph;
}

/** The first import circle found, as the chain of files that closes it, or null. */
function firstCircle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, "open" | "done">();
  const chain: string[] = [];
  const visit = (file: string): string[] | null => {
    if (state.get(file) === "done") return null;
    if (state.get(file) === "open") return [...chain.slice(chain.indexOf(file)), file];
    state.set(file, "open");
    chain.push(file);
    for (const next of graph.get(file) ?? []) {
      const circle = visit(next);
      if (circle) return circle;
    }
    chain.pop();
    state.set(file, "done");
    return null;
  };
  for (const file of graph.keys()) {
    const circle = visit(file);
    if (circle) return circle;
  }
  return null;
}

describe("page module imports", () => {
  it("finds a circle, type-only and lazy imports included", () => {
    const a = "/a.ts";
    const b = "/b.ts";
    expect(
      firstCircle(
        new Map([
          [a, [b]],
          [b, []],
        ]),
      ),
    ).toBeNull();
    expect(
      firstCircle(
        new Map([
          [a, [b]],
          [b, [a]],
        ]),
      ),
    ).toEqual([a, b, a]);
    // A view the app loads on demand is one of its imports.
    const graph = importGraph(sources(SRC));
    const app = join(SRC, "dashboard/App.tsx");
    expect(graph.get(app)).toContain(join(SRC, "dashboard/views/BurnView.tsx"));
  });

  it("form no circle", () => {
    const circle = firstCircle(importGraph(sources(SRC)));
    expect(circle?.map((f) => f.slice(SRC.length + 1)) ?? null).toBeNull();
  });
});
