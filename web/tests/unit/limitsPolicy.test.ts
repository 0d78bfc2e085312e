import { describe, expect, it } from "vitest";
import { parseAmount, amountError } from "../../src/limits/numbers";
import {
  derivedDollarLimit,
  effectiveLimit,
  flattenPolicy,
  normaliseModel,
  validateEdit,
  validatePolicy,
} from "../../src/limits/policy";
import { planSetLimit, reconcileLegacy, resolveConflicts } from "../../src/limits/planner";
import { normalizeFlightRules, flightCallout, lastActionText } from "../../src/limits/flightRules";
import { projectLimitScope } from "../../src/limits/projectScope";

const TABLE: Record<string, string[]> = { "gpt-4o": ["openai"], "claude-sonnet-4": ["anthropic"] };
const lookup = (m: string) => TABLE[normaliseModel(m)] ?? [];
const monthly = (limit: number, extra: Record<string, unknown> = {}) => ({
  budget: { monthly: { enabled: true, limit, ...extra } },
});

describe("model identity", () => {
  it.each([
    ["GPT-4o-2024-08-06", "gpt-4o"],
    ["models/gemini-2.5-pro-preview-05-06", "gemini-2-5-pro"],
    ["claude-3-5-sonnet-latest", "claude-3-5-sonnet"],
    ["claude-sonnet-4-20250514", "claude-sonnet-4"],
    [" my_model  x ", "my-model-x"],
    ["gemini-exp-1206", "gemini"],
  ])("%s -> %s", (raw, want) => expect(normaliseModel(raw)).toBe(want));
});

describe("amounts", () => {
  it.each([
    ["dollars", 0.105, "Use whole cents within safe currency precision."],
    ["dollars", -1, "Enter a finite nonnegative number."],
    ["dollars", 0.29, ""],
    ["dollars", 35184372088832, "Use whole cents within safe currency precision."],
    ["rpm", 1.5, "Use a nonnegative safe integer for RPM/TPM."],
    ["tpm", "5", "Enter a finite nonnegative number."],
  ] as const)("%s %s", (unit, v, msg) => expect(amountError(unit, v)).toBe(msg));

  it.each([
    ["12.50", { ok: true, value: 12.5 }],
    [".5", { ok: true, value: 0.5 }],
    ["0.105", { ok: false, message: "Use whole cents." }],
    ["1e3", { ok: false, message: "Enter a decimal currency value." }],
    ["$5", { ok: false, message: "Enter a decimal currency value." }],
    ["35184372088831.99", { ok: true, value: 35184372088831.99 }],
    ["35184372088832", { ok: false, message: "Use whole cents within safe currency precision." }],
  ])("typed %s", (text, want) => expect(parseAmount("dollars", text)).toEqual(want));
});

describe("policy validation", () => {
  it("refuses a project above the global monthly limit and names one active limit", () => {
    const doc = { global: monthly(200), projects: { acme: monthly(300) } };
    const v = validatePolicy(doc, lookup);
    expect(v).toHaveLength(1);
    expect(v[0]).toMatchObject({
      code: "hierarchy",
      message: "Project acme monthly exceeds 1 active applicable limit",
      max_allowed: 200,
      path: "/projects/acme/budget/monthly",
    });
  });

  it.each([
    [
      "dated alias beside its model",
      {
        providers: {
          openai: { models: { "gpt-4o": monthly(5), "gpt-4o-2024-08-06": monthly(5) } },
        },
      },
      "ambiguous_model",
    ],
    ["model of an unknown provider", { models: { "mystery-1": monthly(5) } }, "provider_unknown"],
    ["warning above limit", { global: monthly(10, { warning: 11 }) }, "invalid_number"],
    [
      "non-boolean enabled",
      { global: { budget: { monthly: { enabled: "yes", limit: 5 } } } },
      "invalid_number",
    ],
    [
      "enabled ancestor with a bad ceiling",
      {
        global: { budget: { monthly: { enabled: true, limit: "x" } } },
        providers: { openai: monthly(5) },
      },
      "ancestor_unknown",
    ],
    [
      "unknown window",
      { global: { budget: { weekly: { enabled: true, limit: 1 } } } },
      "invalid_shape",
    ],
    ["global nested in a provider", { providers: { openai: { global: {} } } }, "invalid_shape"],
    ["untrimmed scope id", { providers: { " openai": monthly(1) } }, "invalid_shape"],
    [
      "mixed per-minute wrapper",
      { global: { rpm: { minute: { enabled: true, limit: 5 }, limit: 3 } } },
      "invalid_shape",
    ],
  ])("%s", (_name, doc, code) => {
    expect(validatePolicy(doc, lookup).map((v) => v.code)).toContain(code);
  });

  it.each([
    [
      "a disabled parent",
      {
        global: { budget: { monthly: { enabled: false, limit: 10 } } },
        providers: { openai: monthly(50) },
      },
    ],
    [
      "a shorter window above a longer one is not compared backwards",
      {
        global: { budget: { hourly: { enabled: true, limit: 1 } } },
        providers: { openai: monthly(50) },
      },
    ],
    [
      "rpm does not constrain dollars",
      { global: { rpm: { enabled: true, limit: 1 } }, providers: { openai: monthly(50) } },
    ],
    ["another provider's limit", { providers: { anthropic: monthly(1), openai: monthly(50) } }],
    [
      "a project model under a provider model of another project",
      {
        projects: {
          b: { models: { "gpt-4o": monthly(1) } },
          a: { providers: { openai: { models: { "gpt-4o": monthly(9) } } } },
        },
      },
    ],
  ])("accepts %s", (_name, doc) => {
    expect(validatePolicy(doc, lookup)).toEqual([]);
  });

  it("a top-level model limit reaches the same model inside a project", () => {
    const doc = {
      models: { "gpt-4o": monthly(1) },
      projects: { a: { models: { "gpt-4o-2024-08-06": monthly(9) } } },
    };
    expect(validatePolicy(doc, lookup).map((v) => v.label)).toEqual([
      "Project a Model gpt-4o-2024-08-06",
    ]);
  });

  it("reports only what an edit brings in, not an old conflict elsewhere", () => {
    const prev = {
      global: monthly(100),
      providers: { openai: monthly(300) },
      projects: { a: monthly(10) },
    };
    const next = { ...prev, projects: { a: monthly(20) } };
    expect(validateEdit(prev, next, lookup)).toEqual([]);
    const worse = { ...prev, projects: { a: monthly(150) } };
    expect(validateEdit(prev, worse, lookup).map((v) => v.label)).toEqual(["Project a"]);
  });
});

describe("effective and derived limits", () => {
  it("takes the lowest active constraining limit, unknown when an ancestor is invalid", () => {
    const doc = {
      global: monthly(500),
      providers: { openai: { ...monthly(200), models: { "gpt-4o": monthly(300) } } },
    };
    const flat = flattenPolicy(doc, lookup).entries;
    const model = flat.find((e) => e.label === "Provider openai Model gpt-4o")!;
    const eff = effectiveLimit(flat, model);
    expect(eff.kind === "limit" && [eff.limit, eff.by.label]).toEqual([200, "Provider openai"]);
    const bad = flattenPolicy(
      { ...doc, global: { budget: { monthly: { enabled: true, limit: -1 } } } },
      lookup,
    ).entries;
    expect(
      effectiveLimit(
        bad,
        bad.find((e) => e.label === "Provider openai")!,
      ).kind,
    ).toBe("unknown");
    const none = flattenPolicy(
      { providers: { openai: { budget: { monthly: { enabled: false, limit: 5 } } } } },
      lookup,
    ).entries;
    expect(effectiveLimit(none, none[0]!).kind).toBe("unlimited");
  });

  it.each([
    [{ monthly: { enabled: true, limit: 300 } }, "daily", 10],
    [{ monthly: { enabled: true, limit: 300 } }, "hourly", 0.41],
    [{ monthly: { enabled: true, limit: 300 }, daily: { enabled: true, limit: 48 } }, "hourly", 2],
    [{ monthly: { enabled: false, limit: 300 } }, "daily", 0],
    [{ daily: { enabled: false, limit: 7 } }, "daily", 7],
    [{}, "monthly", 0],
  ] as const)("derives %j %s", (budget, window, want) =>
    expect(derivedDollarLimit(budget, window)).toBe(want),
  );
});

describe("edit planner and conflict strategies", () => {
  it("raises the global limit with a project and records why", () => {
    const plan = planSetLimit(
      { global: monthly(200) },
      { path: ["projects", "acme"], unit: "dollars", window: "monthly" },
      300,
      lookup,
    );
    expect(plan.kind).toBe("ready");
    if (plan.kind !== "ready") return;
    expect(plan.doc).toEqual({ global: monthly(300), projects: { acme: monthly(300) } });
    expect(plan.changes.find((c) => c.label === "Global")).toMatchObject({
      from: 200,
      to: 300,
      reason: "Must be at least Project acme monthly",
    });
    expect(plan.rises.length).toBeGreaterThan(0);
  });

  it("raises a chain and lowers a stored warning to the new limit", () => {
    const base = {
      global: monthly(50),
      providers: { openai: { ...monthly(40), models: { "gpt-4o": monthly(30, { warning: 25 }) } } },
    };
    const plan = planSetLimit(
      base,
      { path: ["providers", "openai", "models", "gpt-4o"], unit: "dollars", window: "monthly" },
      20,
      lookup,
    );
    expect(plan.kind === "ready" && plan.doc).toMatchObject({
      providers: {
        openai: { models: { "gpt-4o": { budget: { monthly: { limit: 20, warning: 20 } } } } },
      },
    });
    const up = planSetLimit(
      base,
      { path: ["providers", "openai", "models", "gpt-4o"], unit: "dollars", window: "monthly" },
      60,
      lookup,
    );
    expect(
      up.kind === "ready" && [
        getLimit(up.doc, ["global"]),
        getLimit(up.doc, ["providers", "openai"]),
      ],
    ).toEqual([60, 60]);
  });

  it.each([
    [["flight_rules", "x"], 10, "This is not an enforced limit scope."],
    [["projects", "a"], 0.105, "Use whole cents within safe currency precision."],
  ])("refuses %j", (path, amount, message) => {
    expect(
      planSetLimit({}, { path, unit: "dollars", window: "monthly" }, amount, lookup),
    ).toMatchObject({ kind: "refused", message });
  });

  it("refuses over an invalid stored warning and reports a no-op", () => {
    const bad = { global: { budget: { monthly: { enabled: true, limit: 5, warning: -2 } } } };
    expect(
      planSetLimit(bad, { path: ["global"], unit: "dollars", window: "monthly" }, 6, lookup),
    ).toMatchObject({ message: "Correct this policy’s warning first." });
    expect(
      planSetLimit(
        { global: monthly(5) },
        { path: ["global"], unit: "dollars", window: "monthly" },
        5,
        lookup,
      ).kind,
    ).toBe("noop");
  });

  it.each([
    ["match_effective", 100, 100, false],
    ["raise_parents", 150, 150, true],
  ] as const)("%s resolves a stored conflict", (strategy, globalTo, projectTo, raised) => {
    const doc = { global: monthly(100), projects: { a: monthly(150, { warning: 160 }) } };
    const r = resolveConflicts(doc, strategy, lookup);
    expect(r.remaining).toEqual([]);
    expect([getLimit(r.doc, ["global"]), getLimit(r.doc, ["projects", "a"]), r.raised]).toEqual([
      globalTo,
      projectTo,
      raised,
    ]);
  });

  it("folds legacy fields into the global monthly bucket, refusing disagreement", () => {
    expect(
      reconcileLegacy({}, { budget_limit: 50, budget_enforcement_enabled: true }),
    ).toMatchObject({
      ok: true,
      policy: { global: { budget: { monthly: { limit: 50, enabled: true } } } },
      legacy: { budget_limit: 50, warning_limit: 0, budget_enforcement_enabled: true },
    });
    expect(
      reconcileLegacy({}, { budget_limit: 50, enforced_limits_v1: { global: monthly(40) } }),
    ).toEqual({
      ok: false,
      message: "Legacy global fields must match the canonical monthly policy.",
    });
  });
});

describe("flight rules", () => {
  it.each([
    [{ observe_override: true }, "observe"],
    [{}, "block"],
    [{ action_mode: "nonsense", observe_override: false }, "block"],
    [{ action_mode: "reroute_same_provider_model" }, "reroute_same_provider_model"],
  ])("%j reads as %s", (raw, mode) => expect(normalizeFlightRules(raw).action_mode).toBe(mode));

  it("drops blank fallbacks and lower-cases providers; the callout says what is armed", () => {
    const r = normalizeFlightRules({
      action_mode: "reroute_same_provider_model",
      provider_fallback_models: { OpenAI: " gpt-4o-mini ", anthropic: " " },
    });
    expect(r.provider_fallback_models).toEqual({ openai: "gpt-4o-mini" });
    expect(flightCallout("live", r).title).toBe("Current mode is testable from Live");
    expect(flightCallout("live", { ...r, provider_fallback_models: {} }).title).toBe(
      "Reroute is selected but not armed",
    );
    expect(flightCallout("sandbox", r).title).toBe("SANDBOX is informational only");
  });

  it.each([
    [{}, "never"],
    [{ last_observed_at: 1000 - 90 }, "observed · 1m ago"],
    [
      { last_reroute_at: 1000 - 3 * 86400, last_reroute_status: "fallback_blocked" },
      "fallback blocked · 3d ago",
    ],
  ])("last action %j", (stats, want) => expect(lastActionText(stats, 1000 * 1000)).toBe(want));
});

function getLimit(doc: unknown, path: string[]): unknown {
  let cur = doc as Record<string, unknown>;
  for (const k of [...path, "budget", "monthly"]) cur = cur?.[k] as Record<string, unknown>;
  return cur?.limit;
}

describe("project limit scope", () => {
  it("writes a new project's buckets with 80 % warnings and disabled short windows", () => {
    const r = projectLimitScope({}, "acme", {
      limit: 50,
      providers: {
        openai: {
          limit: 20,
          tpmCap: 1000,
          rpmCap: 0,
          modelCaps: { "gpt-4o": 7, "gpt-4o-mini": 0 },
        },
      },
      limitModels: { "gpt-4o": true },
    });
    expect(r).toEqual({
      ok: true,
      policy: {
        projects: {
          acme: {
            budget: {
              monthly: { enabled: true, limit: 50, warning: 40 },
              daily: { enabled: false, limit: 0 },
              hourly: { enabled: false, limit: 0 },
            },
            providers: {
              openai: {
                budget: { monthly: { enabled: true, limit: 20, warning: 16 } },
                tpm: { enabled: true, limit: 1000, warning: 800 },
                models: { "gpt-4o": { rpm: { enabled: true, limit: 7, warning: 6 } } },
              },
            },
          },
        },
      },
    });
  });

  it("keeps an unchanged bucket, keeps a warning that still fits, and refuses a bad amount before writing", () => {
    const stored = {
      projects: {
        acme: { budget: { monthly: { enabled: false, limit: 50, warning: 10, note: "x" } } },
      },
    };
    const same = projectLimitScope(stored, "acme", { limit: 50 });
    expect(
      same.ok &&
        (same.policy.projects as Record<string, Record<string, Record<string, unknown>>>).acme!
          .budget!.monthly,
    ).toEqual({ enabled: false, limit: 50, warning: 10, note: "x" });
    const lower = projectLimitScope(stored, "acme", { limit: 5 });
    expect(
      lower.ok &&
        (lower.policy.projects as Record<string, Record<string, Record<string, unknown>>>).acme!
          .budget!.monthly,
    ).toMatchObject({ limit: 5, warning: 4 });
    expect(
      projectLimitScope(stored, "acme", { limit: 5, providers: { openai: { rpmCap: 2.5 } } }),
    ).toEqual({ ok: false, message: "Use a nonnegative safe integer for RPM/TPM." });
  });
});
