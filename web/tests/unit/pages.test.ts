import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { expandErrorOverlay } from "../../build-tools/errorOverlay";

const web = resolve(import.meta.dirname, "../..");

// The shell looks pages up by these file names and the recovery script relies on the root ids.
const pages = [
  { file: "index.html", title: "Tarn-Monitor Dashboard", root: "root", errorHeading: null },
  { file: "cockpit.html", title: "Tarn Cockpit", root: "cockpit-root", errorHeading: "COCKPIT ERROR" },
  { file: "cockpit-mini.html", title: "Tarn Mini", root: "mini-root", errorHeading: "MINI ERROR" },
  { file: "halo.html", title: "Tarn HALO", root: "halo-root", errorHeading: "HALO ERROR" },
  { file: "ghost.html", title: "Tarn Ghost", root: "ghost-root", errorHeading: "GHOST ERROR" },
  { file: "assistant.html", title: "Tarn Assistant", root: "assistant-root", errorHeading: null },
];

describe("entry pages", () => {
  it.each(pages)("$file has its title, one root and a loadable entry", (page) => {
    const html = expandErrorOverlay(readFileSync(resolve(web, page.file), "utf8"));
    expect(html).toContain(`<title>${page.title}</title>`);
    expect(html.match(/<div id="[^"]+"><\/div>/g)).toEqual([`<div id="${page.root}"></div>`]);
    const entry = html.match(/<script type="module" src="\/([^"]+)"><\/script>/);
    expect(entry).not.toBeNull();
    expect(existsSync(resolve(web, entry![1]!))).toBe(true);
    if (page.errorHeading) {
      expect(html).toContain(`h.textContent = "${page.errorHeading}"`);
      expect(html).toContain(`document.getElementById("${page.root}")`);
      expect(html).toContain("unhandledrejection");
      expect(html).not.toContain("tarn-error-overlay");
    } else {
      expect(html).not.toContain("ERROR");
    }
  });

  it.each(pages.filter((p) => p.file !== "index.html"))(
    "$file marks the surface booted before it renders",
    (page) => {
      const html = readFileSync(resolve(web, page.file), "utf8");
      const entry = html.match(/src="\/([^"]+\.tsx)"/)![1]!;
      const src = readFileSync(resolve(web, entry), "utf8");
      const booted = src.indexOf("markSurfaceBooted()");
      expect(booted).toBeGreaterThan(-1);
      expect(booted).toBeLessThan(src.indexOf("mount"));
    },
  );
});
