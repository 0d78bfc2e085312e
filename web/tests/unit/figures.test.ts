import { afterEach, describe, expect, it, vi } from "vitest";
import {
  deriveSnapshot,
  failedSnapshot,
  fetchJson,
  initialSnapshot,
  projectsFrom,
  type EndpointResult,
  type PollAnswers,
  type PollKey,
} from "../../src/telemetry/telemetry";
import { VisibilityPoller } from "../../src/telemetry/poller";
import {
  callCostText,
  floorText,
  overText,
  remaining,
  remainingText,
  spend,
} from "../../src/telemetry/spend";
import { backendHealth, figureState, syncText } from "../../src/dashboard/health";
import { averagePerDay } from "../../src/dashboard/series";
import { mergeFeed } from "../../src/dashboard/api";
import { backendAddress, flattenDiagnostics } from "../../src/dashboard/ui";
import { windowTitle } from "../../src/dashboard/TopNote";

const ok = (data: unknown): EndpointResult => ({ ok: true, status: 200, data, error: null });
const fail = (name: string, status: number | null = 500): EndpointResult => ({
  ok: false,
  status,
  data: null,
  error: name,
});
const NOT_ASKED: EndpointResult = { ok: false, status: null, data: null, error: null };

function poll(over: Partial<Record<PollKey, EndpointResult>>, providerState: unknown = null) {
  const results: Record<PollKey, EndpointResult> = {
    stats: ok({
      rpm: 4,
      tpm: 36_360,
      latency: 700,
      total_requests: 40,
      total_tokens: 90_000,
      total_cost: 36.5,
      providers: { openai: { requests: 40, cost: 36.5 } },
      tarn_budget_cycle: { spend_usd: 36.5, spend_known_rows: 39, spend_unknown_rows: 1 },
      project_spend: { apollo: { requests: 3, tokens: 900, cost: 1.25, cost_partial: false } },
    }),
    settings: ok({ budget_limit: 3, warning_limit: 2, budget_enforcement_enabled: true }),
    burn: ok({ defcon: 1, total_burn_velocity: 7272 }),
    background: ok({}),
    spending: ok({ rows: [{ day: "2026-12-21", amount: 36.5 }] }),
    notifications: NOT_ASKED,
    frontier: ok({}),
    replay: NOT_ASKED,
    alerts: NOT_ASKED,
    ...over,
  };
  const a: PollAnswers = { results, providerState, backgroundRequest: "GET", fetchedAtMs: 0 };
  return a;
}
const ctx = (nowMs: number) => ({ nowMs, today: "2026-12-21" });

describe("figures under failure", () => {
  it("a failed stats call keeps the last figures, marks them stale and never says Synced", () => {
    const first = deriveSnapshot(initialSnapshot(), poll({}), ctx(1000));
    const second = deriveSnapshot(
      first,
      poll({ stats: fail("stats unavailable"), burn: fail("burn rate unavailable") }),
      ctx(6000),
    );
    expect(second).toMatchObject({
      liveRPM: 4,
      liveTPM: 36_360,
      liveLatency: 700,
      totalRequests: 40,
      totalTokens: 90_000,
      defconLevel: 1,
      isLive: true,
    });
    expect(second.projects.apollo).toMatchObject({ spent: 1.25 });
    expect(second.failedEndpoints).toEqual(["stats unavailable", "burn rate unavailable"]);
    expect(figureState("live", second, "stats")).toBe("stale");
    expect(figureState("live", second, "settings")).toBe("fresh");
    expect(syncText("live", second)).toMatch(
      /^Partly synced .* stats unavailable, burn rate unavailable/,
    );
  });

  it.each([
    [
      "before any answer",
      initialSnapshot(),
      "starting",
      "Waiting for the local backend…",
      "unknown",
    ],
    [
      "backend gone after an answer",
      failedSnapshot(
        deriveSnapshot(initialSnapshot(), poll({}), ctx(1000)),
        new Error("Backend unreachable"),
      ),
      "unreachable",
      /^BACKEND UNREACHABLE · Backend unreachable · showing figures from .* · retrying$/,
      "stale",
    ],
    [
      "all answered",
      deriveSnapshot(initialSnapshot(), poll({}), ctx(1000)),
      "ok",
      /^Synced /,
      "fresh",
    ],
  ] as const)("%s", (_what, s, health, text, statsState) => {
    expect(backendHealth("live", s)).toBe(health);
    expect(syncText("live", s)).toMatch(text);
    expect(figureState("live", s, "stats")).toBe(statsState);
  });

  it("an unknown posture before the first burn answer, and after an answer without a level", () => {
    expect(initialSnapshot().defconLevel).toBeNull();
    const s = deriveSnapshot(
      initialSnapshot(),
      poll({ burn: ok({ total_burn_velocity: 3 }) }),
      ctx(1),
    );
    expect(s.defconLevel).toBeNull();
  });
});

describe("spend texts", () => {
  it("says how far over the limit a spend is, and keeps the floor mark", () => {
    expect(overText(spend(36.5), 3)).toBe("over by $33.50 (1217% of the limit)");
    expect(overText(spend(36.5, true), 3)).toBe("over by ≥$33.50 (≥1216% of the limit)");
    expect(overText(spend(2), 3)).toBeNull();
    expect(overText(spend(null), 3)).toBeNull();
    expect(floorText(spend(4, true))).toBe("≥$4.00");
    expect(floorText(spend(null, true))).toBe("--");
  });

  it.each([
    [spend(0.0000347), "$0.000035"], // never "$0.0000" or "<$0.01"
    [spend(0.0000347, true), "≥$0.000035"], // never "≥<$0.01"
    [spend(0.004), "$0.0040"],
    [spend(0.5, true), "≥$0.50"],
    [spend(0), "$0.00"],
    [spend(null), "--"],
  ])("a call's cost %j reads %s", (v, text) => expect(callCostText(v)).toBe(text));

  it("what is left of a limit behind a floor is at most that", () => {
    expect(remainingText(remaining(spend(40, true), 100))).toBe("≤$60.00");
    expect(remainingText(remaining(spend(40), 100))).toBe("$60.00");
  });

  it.each([
    [
      "one day of data is one day's average",
      [{ amount: 0 }, { amount: 0 }, { amount: 6, requests: 2 }],
      6,
      false,
      1,
    ],
    [
      "a day with unknown cost makes a floor",
      [
        { amount: 2, requests: 1 },
        { amount: null, amount_unknown_rows: 3 },
      ],
      1,
      true,
      2,
    ],
    ["no traffic is unknown", [{ amount: 0 }, { amount: 0 }], null, false, 0],
  ])("average per day: %s", (_what, rows, amount, partial, days) => {
    expect(averagePerDay(rows)).toEqual({ amount, partial, days });
  });
});

describe("projects", () => {
  it("joins the backend's per-project spend with the native state's projects", () => {
    const projects = projectsFrom(
      { projects: { apollo: { limit: 10 }, zeus: { active: false } } },
      { ignored: {} },
      { apollo: { requests: 3, tokens: 900, cost: 1.25 }, hermes: { requests: 1, cost: null } },
    );
    expect(Object.keys(projects).sort()).toEqual(["apollo", "hermes", "zeus"]);
    expect(projects.apollo).toMatchObject({ limit: 10, spent: 1.25, spend_source: "verified" });
    expect(projects.hermes).toMatchObject({ spent: null, spend_source: "unknown", active: true });
    expect(projectsFrom(null, { solo: {} }, {})).toEqual({ solo: {} });
  });
});

describe("one poll at a time, each with a deadline", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("never starts a poll while the previous one is still out, and refreshes once after it", async () => {
    vi.useFakeTimers();
    const doc = Object.assign(new EventTarget(), { hidden: false });
    let running = 0;
    let most = 0;
    let runs = 0;
    const resolvers: (() => void)[] = [];
    const p = new VisibilityPoller(
      () =>
        new Promise<void>((resolve) => {
          runs++;
          running++;
          most = Math.max(most, running);
          resolvers.push(() => {
            running--;
            resolve();
          });
        }),
      1000,
      doc,
    );
    p.start();
    await vi.advanceTimersByTimeAsync(10_000);
    p.runNow();
    p.runNow();
    expect(runs).toBe(1);
    resolvers.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toBe(2); // the refresh asked for meanwhile, once
    resolvers.shift()!();
    await vi.advanceTimersByTimeAsync(1000);
    expect(runs).toBe(3);
    expect(most).toBe(1);
    p.stop();
  });

  it("a call that never answers fails after the deadline", async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      "fetch",
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) =>
          init.signal?.addEventListener("abort", () => reject(new Error("aborted"))),
        ),
    );
    const pending = fetchJson("http://x/stats", "stats unavailable", undefined, 8000);
    await vi.advanceTimersByTimeAsync(8000);
    await expect(pending).resolves.toEqual({
      ok: false,
      status: null,
      data: null,
      error: "stats unavailable (no answer within 8 s)",
    });
  });
});

describe("readable details", () => {
  it("merges feed entries once each, in time order", () => {
    const a = { id: 1, ts: 10, message: "a" };
    const b = { id: 2, ts: 20, message: "b" };
    const c = { id: 3, ts: 15, message: "c" };
    expect(mergeFeed([a, b], [b, c]).map((e) => e.message)).toEqual(["a", "c", "b"]);
  });

  it.each([
    [
      "http://127.0.0.1:45123",
      { base: "http://127.0.0.1:45123", host: "127.0.0.1", port: "45123" },
    ],
    ["http://localhost", { base: "http://localhost", host: "localhost", port: "80" }],
    ["not a url", { base: "not a url", host: "--", port: "--" }],
  ])("backend address of %s", (base, expected) => {
    expect(backendAddress(base)).toEqual(expected);
  });

  it("flattens diagnostics into rows", () => {
    expect(
      flattenDiagnostics({ backend: { port: 45123, owner: null }, pids: [1, 2], notes: [] }),
    ).toEqual([
      ["backend.port", "45123"],
      ["backend.owner", "--"],
      ["pids.0", "1"],
      ["pids.1", "2"],
      ["notes", "none"],
    ]);
  });

  it.each([
    ["dashboard", "Tarn-Monitor Dashboard"],
    ["burn", "Burn Rate · Tarn-Monitor"],
    ["nope", "Tarn-Monitor Dashboard"],
  ])("window title of %s", (id, title) => {
    expect(windowTitle(id)).toBe(title);
  });
});

describe("replay and burn rows", async () => {
  const { replayCells, localStamp } = await import("../../src/dashboard/views/ReplayView");
  const { providerBurn } = await import("../../src/dashboard/views/BurnView");

  it.each([
    [
      { blocked: true, status: 403, block_reason: "The kill switch for provider openai is active" },
      {
        tokens: "not sent",
        cost: "no spend",
        status: "blocked · 403",
        reason: "The kill switch for provider openai is active",
      },
    ],
    [
      { input_tokens: 10, output_tokens: 5, cost: 0.5, cost_partial: true, status: 200 },
      { tokens: "10 / 5", cost: "≥$0.50", status: "200", reason: null },
    ],
    [
      { input_tokens: 10, output_tokens: 5, cost: 0.0000347, cost_partial: true, status: 200 },
      { tokens: "10 / 5", cost: "≥$0.000035", status: "200", reason: null },
    ],
    [
      { input_tokens: 1, output_tokens: 1, cost: null, status: 200, observed: true },
      { tokens: "1 / 1", cost: "unknown", status: "200 · observed", reason: null },
    ],
  ])("replay row %j", (row, cells) => {
    expect(replayCells(row)).toEqual(cells);
  });

  it("stamps calls in local time", () => {
    const d = new Date(2026, 11, 21, 9, 5, 7);
    expect(localStamp(d.toISOString())).toBe("2026-12-21 09:05:07");
    expect(localStamp("junk")).toBe("--");
  });

  it("reads the burn answer's per-provider objects", () => {
    expect(
      providerBurn({
        providers: {
          anthropic: {
            tokens_per_minute: 10,
            requests_per_minute: 0.2,
            spend_per_hour_usd: 1,
            spend_partial: true,
          },
          openai: { tokens_per_minute: 240, requests_per_minute: 1.4, spend_per_hour_usd: 3 },
        },
      }),
    ).toEqual([
      {
        provider: "openai",
        tokensPerMinute: 240,
        requestsPerMinute: 1.4,
        spendPerHour: 3,
        spendPartial: false,
      },
      {
        provider: "anthropic",
        tokensPerMinute: 10,
        requestsPerMinute: 0.2,
        spendPerHour: 1,
        spendPartial: true,
      },
    ]);
  });
});
