import { describe, expect, it } from "vitest";
import { commitWindowPrefs, readWindowPrefs, type WindowPrefs } from "../../src/cockpitPage/windowPrefs";

describe("cockpit window preferences", () => {
  it.each<[string, unknown, WindowPrefs]>([
    ["nothing stored gives the defaults", null, { opacity: 0.94, expanded: false, pinned: true }],
    ["opacity below the floor is raised", { opacity: 0.1, pinned: false }, { opacity: 0.4, expanded: false, pinned: false }],
    ["opacity above one is lowered", { opacity: 3, expanded: true }, { opacity: 1, expanded: true, pinned: true }],
    ["wrong types fall back", { opacity: "0.5", pinned: "no", expanded: 1 }, { opacity: 0.94, expanded: false, pinned: true }],
    ["a non-finite opacity falls back", { opacity: Number.NaN }, { opacity: 0.94, expanded: false, pinned: true }],
  ])("%s", (_, raw, want) => {
    expect(readWindowPrefs(raw)).toEqual(want);
  });

  const prev: WindowPrefs = { opacity: 0.94, expanded: true, pinned: true };
  const next: WindowPrefs = { opacity: 0.6, expanded: true, pinned: false };

  it("a saved change holds and is sent whole, clamped", async () => {
    const sent: WindowPrefs[] = [];
    const r = await commitWindowPrefs(prev, { ...next, opacity: 0.2 }, async (p) => void sent.push(p));
    expect(r).toEqual({ prefs: { ...next, opacity: 0.4 }, error: null });
    expect(sent).toEqual([{ opacity: 0.4, expanded: true, pinned: false }]);
  });

  it.each<[string, unknown, string]>([
    ["an error", new Error("disk full"), "Cockpit window preferences were not saved: disk full"],
    ["a bare text", "window gone", "Cockpit window preferences were not saved: window gone"],
    ["an empty text", "", "Cockpit window preferences were not saved: unknown error"],
  ])("a refused save with %s keeps the previous value and says why", async (_, failure, message) => {
    const r = await commitWindowPrefs(prev, next, () => Promise.reject(failure));
    expect(r).toEqual({ prefs: prev, error: message });
  });
});
