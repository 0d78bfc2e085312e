import { describe, expect, it } from "vitest";
import { addCustom, editTier, nextTrackerReset, normalizeTrackers, progress, remainingSeconds, removeTracker, restoreDismissed, setRemaining, startNow } from "../../src/agents/trackers";
import { normalizeLane, normalizeLaneStore, quickAdvance, statusFromText, statusLabel, updateLane, SEEDS, LANES_KEY, LANES_V1_KEY } from "../../src/agents/lanes";
import { LaneStore } from "../../src/agents/laneStore";

const NOW = 1_800_000_000_000;

describe("reset trackers", () => {
  it("normalises stored trackers", () => {
    const s = normalizeTrackers({
      trackers: [
        { id: "codex", name: "Mine", session: { intervalSeconds: 30 } },
        { id: "x1", name: "  Far  ", session: { intervalSeconds: 30 }, weekly: { intervalSeconds: 40 * 86400 }, sourceStatus: "Connected" },
        { id: "x2", intervalSeconds: 7200, resetAt: 1_800_000_500 },
        { id: "x1", name: "duplicate" },
      ],
    });
    expect(s.trackers.map((t) => t.id)).toEqual(["codex", "claude-code", "antigravity", "x1", "x2"]);
    expect(s.trackers[0]).toMatchObject({ name: "Codex", custom: false, session: { intervalSeconds: 18000 } });
    expect(s.trackers[3]).toMatchObject({ name: "Far", custom: true, sourceStatus: "Manual", session: { intervalSeconds: 60 }, weekly: { intervalSeconds: 2592000 } });
    expect(s.trackers[4]).toMatchObject({ session: { intervalSeconds: 7200, resetAt: 1_800_000_500 }, weekly: { intervalSeconds: 604800, resetAt: null } });
    expect(normalizeTrackers("garbage").trackers).toHaveLength(3);
  });

  it("runs, counts down and picks the next reset", () => {
    let s = normalizeTrackers(null);
    s = editTier(s, "codex", "session", startNow, NOW);
    s = editTier(s, "claude-code", "session", setRemaining(10), NOW);
    const claude = s.trackers[1]!.session;
    expect(remainingSeconds(claude, NOW)).toBe(60);
    expect(progress(s.trackers[0]!.session, NOW + 9000_000)).toBeCloseTo(0.5);
    expect(nextTrackerReset(s, "session", NOW)?.id).toBe("claude-code");
    expect(nextTrackerReset(s, "weekly", NOW)).toBeNull();
  });

  it("deletes custom trackers, dismisses only built-ins without telemetry", () => {
    let s = addCustom(normalizeTrackers(null), NOW, () => 0.5);
    const custom = s.trackers[3]!;
    expect(custom.id).toMatch(/^custom-1800000000000-[0-9a-z]{4}$/);
    expect(custom).toMatchObject({ name: "Custom Tracker", color: "#818CF8" });
    s = removeTracker(removeTracker(removeTracker(s, custom.id), "antigravity"), "codex");
    expect(s.trackers.map((t) => t.id)).toEqual(["codex", "claude-code"]);
    expect(normalizeTrackers(s).trackers).toHaveLength(2);
    expect(restoreDismissed(s).trackers).toHaveLength(3);
  });
});

describe("execution lanes", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown> | null]>([
    ["custom without state reads as planned", { id: "a", status: "CUSTOM" }, { status: "NOT_SENT", name: "Untitled lane" }],
    ["unknown status reads as planned", { id: "a", status: "FLYING" }, { status: "NOT_SENT" }],
    ["texts trimmed and cut", { id: "a", name: `  ${"n".repeat(200)}`, goal: "   ", notes: "x".repeat(2000) }, { name: "n".repeat(120) }],
    ["no id", { name: "x" }, null],
  ])("%s", (_, raw, expected) => {
    const lane = normalizeLane(raw);
    if (expected === null) expect(lane).toBeNull();
    else {
      expect(lane).toMatchObject(expected);
      expect(lane!.goal).toBeUndefined();
      if (raw.notes) expect((lane!.notes as string).length).toBe(1000);
    }
  });

  it("advances planned → running → returned → validated → committed → planned; others go to planned", () => {
    const chain = ["NOT_SENT", "SENT_RUNNING", "RETURNED", "VALIDATED", "COMMITTED"] as const;
    expect(chain.map(quickAdvance)).toEqual(["SENT_RUNNING", "RETURNED", "VALIDATED", "COMMITTED", "NOT_SENT"]);
    expect(quickAdvance("BLOCKED")).toBe("NOT_SENT");
    expect(statusFromText("waiting on USER")).toEqual({ status: "WAITING" });
    expect(statusFromText("Deploying")).toEqual({ status: "CUSTOM", customState: "Deploying" });
    expect(statusLabel(normalizeLane({ id: "a", status: "CUSTOM", customState: "deploying" })!)).toBe("DEPLOYING");
  });

  it("stamps updates and drops those that change nothing", () => {
    const lane = SEEDS[1]!;
    const running = updateLane(lane, { status: "SENT_RUNNING" }, NOW)!;
    expect(running).toMatchObject({ origin: "user", lastRunningAt: NOW, lastUpdateAt: NOW, manualExecutionUpdatedAt: NOW });
    expect(updateLane(running, { status: "SENT_RUNNING" }, NOW + 5)).toBeNull();
    const notes = updateLane(running, { notes: "hi" }, NOW + 9)!;
    expect(notes.manualExecutionUpdatedAt).toBe(NOW);
    const reported = updateLane(running, { nextAction: "ship" }, NOW + 10, true)!;
    expect(reported).toMatchObject({ executionTimingTracked: true, manualExecutionUpdatedAt: NOW });
  });

  it("seeds once and drops duplicates", () => {
    expect(normalizeLaneStore(null).lanes.map((l) => l.id)).toEqual(SEEDS.map((s) => s.id));
    const s = normalizeLaneStore({ seededDefaultsVersion: 1, seededIds: [], lanes: [{ id: "u" }, { id: "u" }] });
    expect(s.lanes.map((l) => l.id)).toEqual(["u"]);
  });
});

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return { data, read: (k: string) => data.get(k) ?? null, write: (k: string, v: string) => void data.set(k, v) };
}

describe("lane store across windows", () => {
  it("answers changed when another window saved the lane since the user saw it, and writes nothing", async () => {
    const storage = memoryStorage();
    const a = new LaneStore(storage, null, () => NOW);
    const b = new LaneStore(storage, null, () => NOW + 1);
    const seenByA = a.getSnapshot().lanes[0]!;
    expect(await b.update(b.getSnapshot().lanes[0]!, { status: "BLOCKED" })).toBe("saved");
    const before = storage.data.get(LANES_KEY);
    expect(await a.update(seenByA, { status: "DONE" })).toBe("changed");
    expect(storage.data.get(LANES_KEY)).toBe(before);
    expect(a.getSnapshot().lanes[0]!.status).toBe("BLOCKED");
    expect(await a.update(a.getSnapshot().lanes[0]!, { status: "DONE" })).toBe("saved");
  });

  it("keeps a change that could not be written and turns it into a draft when another window saves", async () => {
    const storage = memoryStorage();
    let fail = true;
    const a = new LaneStore({ read: storage.read, write: (k, v) => { if (fail) throw new Error("full"); storage.write(k, v); } }, null, () => NOW);
    expect(await a.advance(a.getSnapshot().lanes[1]!)).toBe("saved");
    expect(a.pending).toBe(true);
    const b = new LaneStore(storage, null, () => NOW);
    await b.remove(b.getSnapshot().lanes[0]!);
    fail = false;
    expect(await a.remove(a.getSnapshot().lanes[2]!)).toBe("removed");
    expect(a.draft?.reason).toBe("another_window_saved");
    expect(a.getSnapshot().lanes.map((l) => l.id)).not.toContain("lane-control");
  });

  it("runs changes under the cross-window lock when the engine offers one", async () => {
    const names: string[] = [];
    const locks = { request: async <T,>(name: string, cb: () => T | Promise<T>) => (names.push(name), cb()) };
    const s = new LaneStore(memoryStorage(), locks, () => NOW);
    const lane = await s.create({ name: "Ship it", agent: "Codex" }, () => 0);
    expect(lane.id).toMatch(/^lane-user-[0-9a-z]+-0000$/);
    expect(await s.restore(s.getSnapshot().lanes.find((l) => l.id === lane.id)!)).toBe("not_example");
    expect(names).toEqual(["tarn-execution-lanes", "tarn-execution-lanes"]);
  });

  it("migrates the older store once", () => {
    const storage = memoryStorage({ [LANES_V1_KEY]: JSON.stringify({ overrides: { "lane-codex": { status: "SENT_RUNNING", branch: "main" } } }) });
    const s = new LaneStore(storage, null, () => NOW);
    const codex = s.getSnapshot().lanes.find((l) => l.id === "lane-codex")!;
    expect(codex).toMatchObject({ origin: "user", status: "SENT_RUNNING", branch: "main" });
    expect(JSON.parse(storage.data.get(LANES_KEY)!).version).toBe(2);
  });
});
