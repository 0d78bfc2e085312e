import { describe, expect, it } from "vitest";
import { applyTierForm, intervalEntry, manualCap, parseDuration, remainingEntry, resetAtEntry } from "../../src/agents/trackerEntry";
import { addCustom, editTier, normalizeTrackers, remainingSeconds, setRemaining } from "../../src/agents/trackers";
import { addFieldRow, canAddField, fieldsFromRows, provenanceRows, removeFieldRow, type FieldRow } from "../../src/agents/laneFields";
import { LaneStore } from "../../src/agents/laneStore";
import { normalizeLane, type Lane } from "../../src/agents/lanes";

const NOW = 1_800_000_000_000; // a whole minute
const H = 3600;
const D = 86400;
const pad = (n: number) => String(n).padStart(2, "0");
const localText = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

describe("reading a typed time", () => {
  it.each<[string, number]>([
    ["90", 5400],
    ["1.5", 90],
    ["90m", 5400],
    [" 10 MIN ", 600],
    ["1.5h", 5400],
    ["2h 30m", 9000],
    ["2h30m", 9000],
    ["1 day 2 hours", 26 * H],
    ["3d", 3 * D],
    ["45s", 45],
    ["0", 0],
  ])("%j is %i s", (text, seconds) => {
    expect(parseDuration(text)).toEqual({ ok: true, value: seconds });
  });

  it.each(["", "   ", "abc", "-5m", "5x", "2h abc", "1e5", "h", "5m-", "2h, 30m", "½h"])("%j is refused with a reason", (text) => {
    const r = parseDuration(text);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(text.trim() ? /not a time Tarn can read.*90m, 2h 30m or 3d/ : /^Enter a time/);
  });
});

describe("bounds of a time set by hand", () => {
  it("stops one minute short of each default window", () => {
    expect(manualCap(18000)).toBe(4 * H + 59 * 60);
    expect(manualCap(604800)).toBe(6 * D + 23 * H + 59 * 60);
    expect(manualCap(60)).toBe(60);
  });

  it.each<[string, "session" | "weekly", number, number | RegExp]>([
    ["59s", "session", 18000, /At least 1 minute/],
    ["1m", "session", 18000, 60],
    ["4h 59m", "session", 18000, 17940],
    ["5h", "session", 18000, /session window is 5h: at most 4h 59m can remain/],
    ["400", "session", 18000, /at most 4h 59m/],
    ["6d 23h 59m", "weekly", 604800, 604740],
    ["7d", "weekly", 604800, /weekly window is 7d: at most 6d 23h 59m can remain/],
    ["9m", "session", 600, 540],
    ["10m", "session", 600, /at most 9m/],
    ["soon", "session", 18000, /not a time Tarn can read/],
  ])("time left %j on a %s window of %i s", (text, tier, interval, expected) => {
    const r = remainingEntry(text, tier, interval);
    if (typeof expected === "number") expect(r).toEqual({ ok: true, value: expected });
    else expect(!r.ok && r.error).toMatch(expected);
  });

  it.each<[string, (now: number) => string, "session" | "weekly", number | RegExp]>([
    ["two hours ahead", (n) => localText(n + 2 * H * 1000), "session", NOW / 1000 + 2 * H],
    ["two minutes ahead, with a space", (n) => localText(n + 120_000).replace("T", " "), "session", NOW / 1000 + 120],
    ["six days ahead on the weekly tier", (n) => localText(n + 6 * D * 1000), "weekly", NOW / 1000 + 6 * D],
    ["this very minute", (n) => localText(n), "session", /already passed/],
    ["an hour ago", (n) => localText(n - H * 1000), "session", /already passed/],
    ["five hours ahead on the session tier", (n) => localText(n + 5 * H * 1000), "session", /5h away\. The session window is 5h: at most 4h 59m/],
    ["a day that does not exist", () => "2027-02-30T10:00", "session", /not a local time that exists/],
    ["a word", () => "tomorrow", "session", /local date and time/],
  ])("reset at: %s", (_, text, tier, expected) => {
    const r = resetAtEntry(text(NOW), tier, tier === "session" ? 18000 : 604800, NOW);
    if (typeof expected === "number") expect(r).toEqual({ ok: true, value: expected });
    else expect(!r.ok && r.error).toMatch(expected);
  });

  it.each<[string, number | RegExp]>([
    ["30s", /at least 1 minute/],
    ["1m", 60],
    ["30d", 30 * D],
    ["30d 1m", /at most 30 days/],
    ["later", /not a time Tarn can read/],
  ])("window length %j", (text, expected) => {
    const r = intervalEntry(text);
    if (typeof expected === "number") expect(r).toEqual({ ok: true, value: expected });
    else expect(!r.ok && r.error).toMatch(expected);
  });
});

describe("a submission of the tracker editor", () => {
  const base = () => {
    const s = addCustom(editTier(normalizeTrackers(null), "codex", "session", setRemaining(600), NOW - 1000), NOW, () => 0);
    return { s, custom: s.trackers[3]!.id };
  };

  it.each<[string, string, "session" | "weekly", Partial<{ left: string; at: string; length: string }>, RegExp]>([
    ["both a time left and a reset time", "codex", "session", { left: "1h", at: localText(NOW + H * 1000) }, /either a time left or a reset time/],
    ["nothing", "codex", "session", {}, /Enter a time left/],
    ["a time left past the window", "codex", "session", { left: "6h" }, /at most 4h 59m/],
    ["a window length for a built-in tracker", "codex", "session", { length: "2h" }, /Codex's windows are fixed/],
    ["a good time left with a bad window length", "custom", "session", { left: "1h", length: "40d" }, /at most 30 days/],
    ["a time left longer than the new window", "custom", "weekly", { left: "2h", length: "1h" }, /weekly window is 1h: at most 59m/],
  ])("with %s changes nothing", (_, id, tier, form, error) => {
    const { s, custom } = base();
    const before = JSON.stringify(s);
    const r = applyTierForm(s, id === "custom" ? custom : id, tier, { left: "", at: "", length: "", ...form }, NOW);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(error);
    expect(JSON.stringify(s)).toBe(before);
  });

  it("sets a custom window and its time left together, and a built-in tier by its reset time", () => {
    const { s, custom } = base();
    const r = applyTierForm(s, custom, "weekly", { left: "10d", at: "", length: "14d" }, NOW);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    const tier = r.store.trackers.find((t) => t.id === custom)!.weekly;
    expect(tier).toMatchObject({ intervalSeconds: 14 * D, updatedAt: NOW });
    expect(remainingSeconds(tier, NOW)).toBe(10 * D);
    // The window length survives the store's own reading.
    expect(normalizeTrackers(JSON.parse(JSON.stringify(r.store))).trackers[3]!.weekly.intervalSeconds).toBe(14 * D);

    const at = applyTierForm(r.store, "codex", "session", { left: "", at: localText(NOW + 3 * H * 1000), length: "" }, NOW);
    expect(at.ok && at.store.trackers[0]!.session).toMatchObject({ resetAt: NOW / 1000 + 3 * H, updatedAt: NOW, intervalSeconds: 18000 });
  });
});

describe("custom fields in the lane editor", () => {
  it("adds rows while fewer than 8 and removes the chosen one", () => {
    let rows: FieldRow[] = [];
    for (let i = 0; i < 10; i++) rows = addFieldRow(rows).map((r, j) => (j === rows.length ? { key: `k${j}`, value: `v${j}` } : r));
    expect(rows).toHaveLength(8);
    expect(canAddField(rows)).toBe(false);
    expect(addFieldRow(rows)).toBe(rows);
    rows = removeFieldRow(rows, 2);
    expect(rows.map((r) => r.key)).toEqual(["k0", "k1", "k3", "k4", "k5", "k6", "k7"]);
    expect(canAddField(rows)).toBe(true);
  });

  it.each<[string, FieldRow[], FieldRow[] | RegExp]>([
    ["trims and drops wholly empty rows", [{ key: " Commit ", value: " abc123 " }, { key: " ", value: "" }], [{ key: "Commit", value: "abc123" }]],
    ["no rows at all", [], []],
    ["a value without a name", [{ key: "", value: "x" }], /Custom field 1 has a value but no name/],
    ["a name without a value", [{ key: "PR", value: "  " }], /“PR” has no value/],
    ["a name used twice, in other case", [{ key: "PR", value: "1" }, { key: "pr", value: "2" }], /Two custom fields are named “pr”/],
    ["a name of 41 characters", [{ key: "k".repeat(41), value: "v" }], /longer than 40 characters/],
    ["a value of 201 characters", [{ key: "k", value: "v".repeat(201) }], /value of “k” is longer than 200/],
    ["nine fields", Array.from({ length: 9 }, (_, i) => ({ key: `k${i}`, value: "v" })), /at most 8 custom fields/],
  ])("%s", (_, rows, expected) => {
    const r = fieldsFromRows(rows);
    if (Array.isArray(expected)) expect(r).toEqual({ ok: true, fields: expected });
    else expect(!r.ok && r.error).toMatch(expected);
  });
});

function memoryStorage() {
  const data = new Map<string, string>();
  return { read: (k: string) => data.get(k) ?? null, write: (k: string, v: string) => void data.set(k, v) };
}

describe("saving custom fields from the editor", () => {
  const EARLIER = NOW - 60_000;
  it.each<[string, boolean, FieldRow[]]>([
    ["adding a Commit", true, [{ key: "Ticket", value: "T-1" }, { key: "PR", value: "#12" }, { key: "Commit", value: "abc" }]],
    ["changing the PR", true, [{ key: "Ticket", value: "T-1" }, { key: "PR", value: "#13" }]],
    ["a Commit typed in lower case", true, [{ key: "Ticket", value: "T-1" }, { key: "PR", value: "#12" }, { key: "commit", value: "abc" }]],
    ["removing the PR", true, [{ key: "Ticket", value: "T-1" }]],
    ["changing only another field", false, [{ key: "Ticket", value: "T-2" }, { key: "PR", value: "#12" }]],
    ["adding another field", false, [{ key: "Ticket", value: "T-1" }, { key: "PR", value: "#12" }, { key: "Owner", value: "me" }]],
  ])("%s stamps the manual execution time: %s", async (_, stamps, rows) => {
    let now = EARLIER;
    const store = new LaneStore(memoryStorage(), null, () => now);
    const created = await store.create({ name: "Ship", customFields: [{ key: "Ticket", value: "T-1" }, { key: "PR", value: "#12" }] });
    const seen = store.getSnapshot().lanes.find((l) => l.id === created.id)!;
    const fields = fieldsFromRows(rows);
    expect(fields.ok).toBe(true);
    now = NOW;
    expect(await store.update(seen, { customFields: fields.ok ? fields.fields : [] })).toBe("saved");
    const saved = store.getSnapshot().lanes.find((l) => l.id === created.id)!;
    expect(saved.customFields ?? []).toEqual(rows);
    expect(saved.lastUpdateAt).toBe(NOW);
    expect(saved.manualExecutionUpdatedAt).toBe(stamps ? NOW : undefined);
  });

  it("removing every field leaves the lane without custom fields", async () => {
    const store = new LaneStore(memoryStorage(), null, () => NOW);
    const lane = await store.create({ name: "Ship", customFields: [{ key: "Commit", value: "abc" }] });
    expect(await store.update(lane, { customFields: [] })).toBe("saved");
    const saved = store.getSnapshot().lanes.find((l) => l.id === lane.id)!;
    expect(saved.customFields).toBeUndefined();
    expect(saved.manualExecutionUpdatedAt).toBe(NOW);
  });
});

describe("a lane's report provenance", () => {
  it("keeps only its own members, as short texts, and says which are claims", () => {
    const lane = normalizeLane({
      id: "a",
      reportProvenance: {
        kind: "agent_self_report",
        git: "local_git_observed",
        github: { nested: true },
        usage: "agent_estimate",
        reportedAt: "2027-01-04T03:00:00Z" + "x".repeat(60),
        importedAt: NOW,
        extra: "<script>",
      },
    }) as Lane;
    expect(lane.reportProvenance).toEqual({
      kind: "agent_self_report",
      git: "local_git_observed",
      usage: "agent_estimate",
      reportedAt: ("2027-01-04T03:00:00Z" + "x".repeat(60)).slice(0, 40),
      importedAt: NOW,
    });
    const rows = provenanceRows(lane.reportProvenance);
    expect(rows.map((r) => [r.label, r.basis])).toEqual([
      ["Task", "claimed"],
      ["Git", "claimed"],
      ["GitHub", "claimed"],
      ["Usage", "claimed"],
      ["Reported", "claimed"],
      ["Imported", "observed"],
    ]);
    expect(rows.find((r) => r.label === "Git")!.value).toBe("agent says it read local git");
    expect(rows.find((r) => r.label === "GitHub")!.value).toBe("unknown");
    expect(rows.find((r) => r.label === "Usage")!.value).toBe("agent estimate");
    expect(rows.find((r) => r.label === "Imported")!.value).toBe(localText(NOW).replace("T", " "));
  });

  it("shows unknown, never a made-up time, when the report had none", () => {
    const rows = provenanceRows({ kind: "agent_self_report", git: "not_observed" });
    expect(rows.find((r) => r.label === "Git")!.value).toBe("not observed");
    expect(rows.find((r) => r.label === "Reported")!.value).toBe("unknown (agent's clock)");
    expect(rows.find((r) => r.label === "Imported")!.value).toBe("unknown");
    expect(provenanceRows(undefined)).toEqual([]);
    expect(provenanceRows({ kind: "telemetry" })).toEqual([]);
  });
});
