import { describe, expect, it } from "vitest";
import { NO_CHORDS, chordsFrom, withChord } from "../../src/bridge/shortcuts";

describe("the chords the pages name", () => {
  it("follow the shell's answer, and name nothing the shell does not bind", () => {
    const c = chordsFrom({ halo: "Super+Shift+H", ghost: null, cockpit: "", assistant: 7, unknown: "X" });
    expect(c.halo).toBe("Super+Shift+H");
    expect([c.ghost, c.cockpit, c.assistant, c.miniCockpit]).toEqual([null, null, null, null]);
    expect(Object.keys(c)).not.toContain("unknown");
    expect(chordsFrom(null)).toEqual(NO_CHORDS);
  });

  it.each([
    ["Toggle HALO Gauge", "Ctrl+Alt+H", "Toggle HALO Gauge (Ctrl+Alt+H)"],
    ["Toggle HALO Gauge", null, "Toggle HALO Gauge"],
  ])("%s with %s", (label, chord, text) => {
    expect(withChord(label, chord)).toBe(text);
  });
});
