import { describe, expect, it } from "vitest";
import {
  budgetSpendFrom,
  dailySpendFrom,
  deriveSnapshot,
  failedSnapshot,
  initialSnapshot,
  staleness,
  type EndpointResult,
  type PollAnswers,
  type PollKey,
} from "../../src/telemetry/telemetry";
import { normalizeSettings } from "../../src/telemetry/settings";

const ok = (data: unknown): EndpointResult => ({ ok: true, status: 200, data, error: null });
// As the backend decides it ("/alerts/current").
const WARNING = {
  kind: "budget_warning",
  key: "budget:warning:Global:cycle:80",
  level: "warning",
  scope: null,
  title: "Warning threshold reached",
  message: "Current Tarn month spend is at $85.00 of $100.00. Warning at $80.00.",
  dismissible: true,
};
const down: EndpointResult = { ok: false, status: null, data: null, error: "Failed to fetch" };

function answers(
  over: Partial<Record<PollKey, EndpointResult>> = {},
  providerState: unknown = null,
): PollAnswers {
  const base: Record<PollKey, EndpointResult> = {
    stats: ok({
      total_cost: 41.5,
      cost_partial: true,
      rpm: 12,
      tpm: 900,
      latency: 820,
      latency_label: "P50",
      total_tokens: 123456,
      total_requests: 321,
      providers: {
        openai: { requests: 10, cost: 3 },
        anthropic: { requests: 0, cost: 0.5 },
        google: { requests: 0, cost: 0 },
      },
      tarn_budget_cycle: { spend_usd: 85, spend_known_rows: 30, spend_unknown_rows: 0 },
      active_model: "gpt-6",
    }),
    settings: ok({ budget_limit: 100, warning_limit: 80, budget_enforcement_enabled: true }),
    burn: ok({ total_burn_velocity: 1500, defcon: 3 }),
    background: ok({ mode: "live", extension_connected: true }),
    spending: ok([
      { day: "2026-12-20", amount: 9 },
      { day: "2026-12-21", amount: 4.25, amount_partial: false, amount_unknown_rows: 0 },
    ]),
    notifications: ok({ channels: {} }),
    frontier: ok({}),
    replay: ok({
      entries: [
        { provider: "openai", model: "gpt-6", cost: 0.012, timestamp: "2026-12-21T08:00:00Z" },
      ],
    }),
    alerts: ok({ alerts: [WARNING], not_enforced: null }),
  };
  return {
    results: { ...base, ...over },
    providerState,
    backgroundRequest: "GET /background/status",
    fetchedAtMs: 1000,
  };
}

const ctx = { nowMs: 5_000, today: "2026-12-21" };
const derive = (a: PollAnswers) => deriveSnapshot(initialSnapshot(), a, ctx);

describe("poll derivations", () => {
  it("maps a full set of answers to the snapshot", () => {
    const s = derive(answers());
    expect(s).toMatchObject({
      isLive: true,
      liveRPM: 12,
      liveTPM: 900, // the same 60 s as the requests, not the five-minute burn velocity
      liveLatency: 820,
      liveLatencyLabel: "P50",
      liveLatencyScope: "unavailable",
      totalTokens: 123456,
      totalRequests: 321,
      totalSpend: 41.5,
      totalSpendPartial: true,
      dailySpend: 4.25,
      budgetSpend: 85,
      budgetSpendPartial: false,
      budgetLimit: 100,
      warningThreshold: 80,
      defconLevel: 3,
      activeProviders: ["openai", "anthropic"],
      activeProviderCount: 2,
      latestCallCostStatus: "available",
      latestCallCost: 0.012,
      latestCallModel: "gpt-6",
      frontierConnected: true,
      apiActiveModel: "gpt-6",
      lastSyncMs: 5000,
      syncError: null,
    });
    expect(s.currentBudgetAlert).toEqual({
      key: WARNING.key,
      level: "warning",
      title: WARNING.title,
      message: WARNING.message,
      dismissible: true,
      scope: null,
    });
    expect(s.frontierStatus?.label).toBe("FRONTIER LINK CONNECTED");
  });

  it("falls back per endpoint: no burn rate is an unknown posture, no rows for today is unknown", () => {
    const s = derive(
      answers({
        burn: down,
        spending: ok([{ date: "2026-12-20", amount: 3 }]),
        replay: ok({ entries: [] }),
      }),
    );
    expect(s.liveTPM).toBe(900);
    expect(s.defconLevel).toBeNull();
    expect(s.failedEndpoints).toEqual(["burn rate unavailable"]);
    expect(s.dailySpend).toBeNull();
    expect(s.latestCallCostStatus).toBe("no_rows");
    expect(s.isLive).toBe(true);
  });

  it.each([
    [{ entries: [{ cost: -1 }] }, "no_cost"],
    [{ entries: [{ model: "x" }] }, "no_cost"],
    [{ entries: [] }, "no_rows"],
  ])("latest call %j -> %s", (data, status) => {
    expect(derive(answers({ replay: ok(data) })).latestCallCostStatus).toBe(status);
    expect(derive(answers({ replay: down })).latestCallCostStatus).toBe("unavailable");
  });

  it("the alert is the backend's decision, whatever the figures seem to say", () => {
    const kill = { ...WARNING, kind: "kill_switch", key: "kill:Global", level: "enforcement" };
    const limit = {
      ...WARNING,
      key: "budget:limit:Global:cycle:100",
      level: "limit",
      dismissible: false,
    };
    const cases: [EndpointResult, unknown, unknown][] = [
      // Figures past the limit, and the backend raised nothing (for example: no limit set).
      [ok({ alerts: [], not_enforced: null }), null, null],
      // The kill switch has its own display; the budget card shows the budget alert after it.
      [ok({ alerts: [kill, limit] }), { key: limit.key, level: "limit", dismissible: false }, null],
      [
        ok({ alerts: [], not_enforced: { level: "warning", threshold: 80 } }),
        null,
        { level: "warning", threshold: 80 },
      ],
    ];
    for (const [answer, alert, notEnforced] of cases) {
      const s = derive(answers({ alerts: answer }));
      if (alert) expect(s.currentBudgetAlert).toMatchObject(alert as object);
      else expect(s.currentBudgetAlert).toBeNull();
      expect(s.budgetNotEnforced).toEqual(notEnforced);
    }
    // An answer that fails keeps what was last decided and says the figures are stale.
    const before = derive(answers());
    const after = deriveSnapshot(before, answers({ alerts: down }), ctx);
    expect(after.currentBudgetAlert).toEqual(before.currentBudgetAlert);
    expect(after.failedEndpoints).toEqual(["alerts unavailable"]);
  });

  it("with enforcement off the limits read zero and nothing alerts", () => {
    const s = derive(
      answers({
        settings: ok({ budget_limit: 100, warning_limit: 80, budget_enforcement_enabled: false }),
      }),
    );
    expect(s).toMatchObject({ budgetLimit: 100, warningThreshold: 0 });
  });

  it.each([
    [{ budget_limit: 50, warning_limit: 80 }, 50],
    [{ budget_limit: 0, warning_limit: 30 }, 30],
    [{ budget_limit: -5, warning_limit: -2 }, 0],
  ])("warning threshold of %j is %s", (limits, expected) => {
    const s = derive(answers({ settings: ok({ ...limits, budget_enforcement_enabled: true }) }));
    expect(s.warningThreshold).toBe(expected);
  });

  it("summarises kill switches and keeps the global flag", () => {
    const s = derive(
      answers({
        settings: ok({
          kill_switch_active: true,
          provider_killswitches: { openai: true, google: false },
          model_killswitches: { a: 1, b: true },
          project_killswitches: {},
        }),
      }),
    );
    expect(s.killSwitchSummary).toEqual({
      providers: 1,
      models: 2,
      projects: 0,
      total: 3,
      global: true,
    });
    expect(s.killSwitchActive).toBe(true);
  });

  it.each([
    [{ background_recording: { enabled: false } }, {}, "FRONTIER LINK PAUSED"],
    [
      { background_recording: { frontier_enabled: false } },
      { extension_connected: true },
      "FRONTIER LINK PAUSED",
    ],
    [{}, { extension_connected: false }, "FRONTIER LINK DISCONNECTED"],
    [{}, { frontier: { connected: true } }, "FRONTIER LINK CONNECTED"],
  ])("frontier status for settings %j and background %j", (settings, bg, label) => {
    const s = derive(answers({ settings: ok(settings), background: ok(bg) }));
    expect(s.frontierStatus?.label).toBe(label);
  });

  it("takes projects from the native provider state before the settings", () => {
    const settings = ok({ projects: { fromSettings: { spent: 1 } } });
    expect(Object.keys(derive(answers({ settings })).projects)).toEqual(["fromSettings"]);
    expect(
      Object.keys(derive(answers({ settings }, { projects: { native: {} } })).projects),
    ).toEqual(["native"]);
  });

  it("keeps context pressure only with a signal and drops negative numbers", () => {
    const bg = {
      frontier: {
        context_pressure: { has_signal: true, band: "HANDOFF", score: 0.8, turn_count: -1 },
      },
    };
    expect(derive(answers({ background: ok(bg) })).frontierContextPressure).toEqual({
      has_signal: true,
      stale: false,
      band: "HANDOFF",
      score: 0.8,
    });
    const none = { frontier: { context_pressure: { has_signal: false } } };
    expect(derive(answers({ background: ok(none) })).frontierContextPressure).toBeNull();
    expect(derive(answers({ background: ok({}) })).contextGaugeFetch).toMatchObject({
      error: "context gauge snapshot unavailable",
      status: 200,
    });
  });

  it("a backend that answers neither stats nor settings keeps the last figures and reports the error", () => {
    const good = derive(answers());
    let next;
    try {
      next = deriveSnapshot(good, answers({ stats: down, settings: down }), {
        nowMs: 9000,
        today: ctx.today,
      });
    } catch (error) {
      next = failedSnapshot(good, error);
    }
    expect(next).toMatchObject({
      isLive: false,
      syncError: "Backend unreachable",
      totalSpend: 41.5,
      lastSyncMs: 5000,
    });
    expect(() =>
      deriveSnapshot(
        good,
        answers({ stats: { ...down, status: 500, error: "stats unavailable" }, settings: down }),
        ctx,
      ),
    ).toThrow("stats unavailable");
    expect(failedSnapshot(good, new Error("")).syncError).toBe("Backend unreachable");
  });

  it("settings alone keep the page live", () => {
    const s = derive(answers({ stats: down }));
    expect(s.isLive).toBe(true);
    expect(s.totalSpend).toBeNull();
  });
});

describe("spend rows", () => {
  it.each([
    [[{ day: "2026-12-21", amount: 2, amount_unknown_rows: 3 }], { amount: 2, partial: true }],
    [[{ day: "2026-12-21", amount: 2, amount_partial: true }], { amount: 2, partial: true }],
    [[{ day: "2026-12-21T00:00:00", amount: 0 }], { amount: 0, partial: false }],
    [
      [
        { day: "2026-12-21", amount: 1 },
        { day: "2026-12-21", amount: 7 },
      ],
      { amount: 7, partial: false },
    ],
    [{ rows: [{ date: "2026-12-21", amount: 5 }] }, { amount: 5, partial: false }],
    [[{ day: "2026-12-20", amount: 9 }], { amount: null, partial: false }],
    [[], { amount: null, partial: false }],
  ])("daily spend of %j", (rows, expected) => {
    expect(dailySpendFrom(rows, "2026-12-21")).toEqual(expected);
  });

  it.each([
    [
      { spend_usd: 10, spend_known_rows: 5, spend_unknown_rows: 0 },
      { amount: 10, partial: false },
    ],
    [
      { spend_usd: 10, spend_known_rows: 5, spend_unknown_rows: 2 },
      { amount: 10, partial: true },
    ],
    [
      { spend_usd: 0, spend_known_rows: 0, spend_unknown_rows: 2 },
      { amount: null, partial: false },
    ],
    [{ spend_usd: 10 }, { amount: 10, partial: true }],
    // Rows whose own cost is only a floor (a price missing for one token class).
    [
      { spend_usd: 10, spend_known_rows: 5, spend_unknown_rows: 0, spend_partial: true },
      { amount: 10, partial: true },
    ],
    [
      { spend_usd: -4, spend_known_rows: 1, spend_unknown_rows: 0 },
      { amount: 0, partial: false },
    ],
    [undefined, { amount: null, partial: false }],
  ])("month cycle %j", (cycle, expected) => {
    expect(budgetSpendFrom(cycle)).toEqual(expected);
  });
});

describe("settings and staleness", () => {
  it("defaults every field and reads non-numbers as zero", () => {
    const s = normalizeSettings({
      budget_limit: "100",
      warning_limit: 5,
      background_recording: { api_enabled: false },
    });
    expect(s).toMatchObject({
      budget_limit: 0,
      warning_limit: 5,
      budget_enforcement_enabled: false,
      kill_switch_active: false,
      ghost_handoff_prompt_template: "",
      background_recording: { enabled: true, frontier_enabled: true, api_enabled: false },
      warning_notifications: { in_app: true, channels: {} },
    });
    expect(normalizeSettings(null).budget_limit).toBe(0);
  });

  it.each([
    [0, 10_000, "never"],
    [10_000, 14_999, "fresh"],
    [10_000, 15_000, "recent"],
    [10_000, 24_999, "recent"],
    [10_000, 25_000, "stale"],
  ])("last sync %s at %s is %s", (last, now, expected) => {
    expect(staleness(last, now)).toBe(expected);
  });
});

describe("one poll", () => {
  it("asks the eight endpoints at once, the background status uncached with the live mode", async () => {
    const { pollOnce } = await import("../../src/telemetry/telemetry");
    const seen: { url: string; init?: RequestInit }[] = [];
    const original = globalThis.fetch;
    globalThis.fetch = (async (url: string, init?: RequestInit) => {
      seen.push({ url, init });
      if (url.includes("/settings")) return new Response("not json", { status: 200 });
      if (url.includes("/replay")) throw new Error("connection refused");
      return new Response(JSON.stringify({ ok: true }), { status: 200 });
    }) as typeof fetch;
    try {
      const answers = await pollOnce(1234);
      expect(seen.map((s) => s.url.replace("http://127.0.0.1:8000", "")).sort()).toEqual(
        [
          "/alerts/current",
          "/background/status?mode=live&_tarn_ctx_ts=1234",
          "/notifications/status",
          "/replay/recent?count=1",
          "/settings",
          "/stats/burn_rate?source=live",
          "/stats/spending?source=live",
          "/stats?source=frontier",
          "/stats?source=live",
        ].sort(),
      );
      const bg = seen.find((s) => s.url.includes("/background/status"))!;
      expect(bg.init?.cache).toBe("no-store");
      expect(bg.init?.headers).toEqual({
        "X-Tarn-Mode": "live",
        "Cache-Control": "no-cache",
        Pragma: "no-cache",
      });
      expect(answers.results.settings).toMatchObject({
        ok: false,
        error: "settings unavailable JSON parse failed",
      });
      expect(answers.results.replay).toMatchObject({
        ok: false,
        status: null,
        error: "connection refused",
      });
      expect(answers.results.stats.ok).toBe(true);
      expect(answers.providerState).toBeNull();
    } finally {
      globalThis.fetch = original;
    }
  });
});
