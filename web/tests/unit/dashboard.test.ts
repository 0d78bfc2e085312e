import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import {
  appendCapped,
  collectorResultText,
  collectorRunningText,
  limitSaveAnswer,
  pinAnswer,
  terminalEntries,
} from "../../src/dashboard/api";
import { defconRow } from "../../src/dashboard/defcon";
import { initialView, terminalTitle, VIEWS } from "../../src/dashboard/views";
import { providerFigures } from "../../src/dashboard/useDashboardData";
import type { EndpointResult } from "../../src/telemetry/telemetry";

const answer = (
  status: number | null,
  data: unknown = null,
  error: string | null = null,
): EndpointResult => ({
  ok: status !== null && status >= 200 && status < 300,
  status,
  data,
  error,
});

describe("Master PIN answers", () => {
  it.each([
    [200, null, "ok", ""],
    [400, null, "invalid", "Master PIN must be exactly 4 digits."],
    [401, null, "unauthorized", "This window is not authorized to talk to Tarn's local service."],
    [403, null, "incorrect", "Incorrect Master PIN."],
    [409, null, "not_set", "No Master PIN is set yet."],
    [429, null, "locked", "Too many incorrect attempts. Try again shortly."],
    [null, null, "offline", "Tarn's local service is not reachable."],
    [500, null, "error", "The PIN could not be checked."],
    [403, { detail: "Wrong PIN, 2 tries left." }, "incorrect", "Wrong PIN, 2 tries left."],
  ])("status %s -> %s", (status, data, outcome, message) => {
    expect(pinAnswer(answer(status, data))).toEqual({ outcome, message });
  });
});

describe("limit saves", () => {
  it.each([
    [answer(200, { limits_revision: 4 }), "saved"],
    [answer(409, { detail: "stale" }), "conflict"],
    [
      answer(400, {
        violations: [{ code: "hierarchy" }],
        detail: "Model x monthly exceeds 1 active applicable limit",
      }),
      "violations",
    ],
    [answer(500), "failed"],
    [answer(null), "failed"],
  ])("%j -> %s", (result, kind) => {
    const a = limitSaveAnswer(result);
    expect(a.kind).toBe(kind);
    if (a.kind === "failed") expect(a.message).toBe("Limit settings could not be saved.");
    if (a.kind === "violations")
      expect(a.message).toBe("Model x monthly exceeds 1 active applicable limit");
  });
});

describe("provider collector texts", () => {
  it.each([
    [
      "validate",
      answer(200, { ok: true }),
      "OpenAI credential validates against the backend collector path.",
    ],
    ["validate", answer(200, { ok: false }), "OpenAI collector validation did not pass."],
    [
      "sync",
      answer(200, { ok: true, delta: { rows_added: 3, requests_added: 3, cost_added: 0.2 } }),
      "OpenAI sync completed and stored new live API telemetry.",
    ],
    [
      "sync",
      answer(200, { ok: true, delta: { rows_added: 0, requests_added: 0, cost_added: 0 } }),
      "OpenAI sync completed, but it did not add new live API rows.",
    ],
    ["sync", answer(200, { ok: false }), "OpenAI sync did not store live API telemetry."],
    ["sync", answer(null, null, "Failed to fetch"), "OpenAI sync request failed. Failed to fetch"],
    [
      "validate",
      answer(502, { detail: "admin key missing" }),
      "OpenAI validation request failed. admin key missing",
    ],
    [
      "validate",
      answer(500, null),
      "OpenAI validation request failed. Backend collector diagnostics are unavailable right now.",
    ],
  ] as const)("%s with %j", (action, result, text) => {
    expect(collectorResultText("OpenAI", action, result)).toBe(text);
  });

  it("names what is running", () => {
    expect(collectorRunningText("Anthropic", "validate")).toBe(
      "Validating Anthropic collector credential...",
    );
    expect(collectorRunningText("Anthropic", "sync")).toBe(
      "Running Anthropic collector sync now...",
    );
  });
});

describe("terminal feed", () => {
  it("never holds more than 400 entries and keeps the newest", () => {
    let list: number[] = [];
    for (let i = 0; i < 450; i++) list = appendCapped(list, [i]);
    expect(list).toHaveLength(400);
    expect(list[0]).toBe(50);
    expect(list.at(-1)).toBe(449);
    expect(
      appendCapped(
        Array.from({ length: 80 }, (_, i) => i),
        Array.from({ length: 390 }, (_, i) => 100 + i),
      ),
    ).toHaveLength(400);
  });

  it.each([
    [[{ message: "a" }, 3, null], [{ message: "a" }]],
    [{ entries: [{ message: "b" }] }, [{ message: "b" }]],
    [{ lines: [{ text: "c" }] }, [{ text: "c" }]],
    [null, []],
  ])("entries of %j", (data, expected) => {
    expect(terminalEntries(data)).toEqual(expected);
  });

  it.each([
    ["live", "LIVE TERMINAL & SYSTEM FEED"],
    ["showcase", "SHOWCASE TERMINAL & SYSTEM FEED"],
    ["sandbox", "SANDBOX TERMINAL & SYSTEM FEED"],
  ])("title in %s", (mode, title) => {
    expect(terminalTitle(mode)).toBe(title);
  });
});

describe("views and posture", () => {
  it("opens every sidebar view from a link to its id, each id once", () => {
    const ids = VIEWS.map((v) => v.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids.map((id) => initialView("dashboard", `#/${id}`))).toEqual(ids);
  });

  it.each([
    ["models", "", "models"],
    ["nope", "", "dashboard"],
    [null, "#/limits", "limits"],
    ["models", "#burn", "burn"],
    ["models", "#/unknown", "models"],
    // Ids the terminal and signal views had before still open them.
    ["alerts", "", "terminal"],
    ["models", "#/threat", "signal"],
    ["alerts_center", "", "alerts_center"],
  ])("stored %j and hash %j open %s", (stored, hash, view) => {
    expect(initialView(stored, hash)).toBe(view);
  });

  it.each([
    [1, "DEFCON 1", "#EF4444", true],
    [3, "DEFCON 3", "#F59E0B", false],
    [5, "DEFCON 5", "#10B981", false],
    // An unknown posture is never reported as nominal.
    [9, "DEFCON --", "#94A3B8", false],
    [null, "DEFCON --", "#94A3B8", false],
    [undefined, "DEFCON --", "#94A3B8", false],
  ])("defcon %s", (level, label, color, flashing) => {
    expect(defconRow(level)).toMatchObject({ label, color, flashing });
  });

  it("calls only a known level 5 nominal, and no posture it cannot know", () => {
    const nominal = (level: unknown) => defconRow(level).description.startsWith("NOMINAL");
    expect([1, 2, 3, 4, 5].map(nominal)).toEqual([false, false, false, false, true]);
    expect([0, 6, null, NaN, "5"].some(nominal)).toBe(false);
  });

  it("takes provider figures from /stats/providers, else from the stats", () => {
    const stats = answer(200, { providers: { openai: { requests: 1 } } });
    expect(providerFigures(answer(200, { providers: { xai: { requests: 2 } } }), stats)).toEqual({
      xai: { requests: 2 },
    });
    expect(providerFigures(answer(200, [{ provider: "groq", requests: 5 }]), stats)).toEqual({
      groq: { provider: "groq", requests: 5 },
    });
    expect(providerFigures(answer(500), stats)).toEqual({ openai: { requests: 1 } });
    expect(providerFigures(answer(500), answer(500))).toEqual({});
  });
});

describe("web manifest", () => {
  it("carries the fixed identity and icon", () => {
    const m = JSON.parse(
      readFileSync(resolve(import.meta.dirname, "../../public/tarn.webmanifest"), "utf8"),
    );
    expect(m).toEqual({
      name: "Tarn-Monitor",
      short_name: "Tarn",
      description: "AI monitoring and control-room product.",
      start_url: "/",
      scope: "/",
      display: "standalone",
      background_color: "#000000",
      theme_color: "#000000",
      icons: [
        {
          src: "/assets/full-horizon/day.svg",
          sizes: "any",
          type: "image/svg+xml",
          purpose: "any",
        },
      ],
    });
  });
});

describe("global budget form", async () => {
  const { budgetPatch } = await import("../../src/dashboard/views/LimitsView");
  it.each([
    [
      { budget_limit: "100", warning_limit: "80", budget_enforcement_enabled: true },
      { budget_limit: 100, warning_limit: 80, budget_enforcement_enabled: true },
    ],
    [
      { budget_limit: "0", warning_limit: "25", budget_enforcement_enabled: false },
      { budget_limit: 0, warning_limit: 25, budget_enforcement_enabled: false },
    ],
    [
      { budget_limit: "", warning_limit: "1", budget_enforcement_enabled: true },
      "Enter a finite nonnegative number.",
    ],
    [
      { budget_limit: "-1", warning_limit: "1", budget_enforcement_enabled: true },
      "Enter a finite nonnegative number.",
    ],
    [
      { budget_limit: "abc", warning_limit: "1", budget_enforcement_enabled: true },
      "Enter a finite nonnegative number.",
    ],
    [
      { budget_limit: "10.005", warning_limit: "1", budget_enforcement_enabled: true },
      "Use whole cents within safe currency precision.",
    ],
    [
      { budget_limit: "0.29", warning_limit: "0.07", budget_enforcement_enabled: true },
      { budget_limit: 0.29, warning_limit: 0.07, budget_enforcement_enabled: true },
    ],
    [
      { budget_limit: "1e15", warning_limit: "0", budget_enforcement_enabled: true },
      "Use whole cents within safe currency precision.",
    ],
    [
      { budget_limit: "50", warning_limit: "60", budget_enforcement_enabled: true },
      "Warning must not exceed its configured ceiling.",
    ],
  ])("%j -> %j", (values, expected) => {
    expect(budgetPatch(values)).toEqual(expected);
  });
});

describe("usage series", async () => {
  const { seriesPoints } = await import("../../src/dashboard/views/AnalysisView");
  it("reads hourly points and marks unknown costs", () => {
    expect(
      seriesPoints({
        points: [
          {
            start: 1,
            start_iso: "2026-12-21T08:00:00Z",
            requests: 3,
            tokens: 900,
            cost: 0.02,
            cost_unknown_rows: 0,
          },
          {
            start: 2,
            start_iso: "2026-12-21T09:00:00Z",
            requests: 1,
            tokens: 10,
            cost: 0,
            cost_unknown_rows: 1,
          },
          "junk",
        ],
      }),
    ).toEqual([
      {
        start: 1,
        label: "2026-12-21T08:00:00Z",
        requests: 3,
        tokens: 900,
        cost: 0.02,
        partial: false,
      },
      { start: 2, label: "2026-12-21T09:00:00Z", requests: 1, tokens: 10, cost: 0, partial: true },
    ]);
    expect(seriesPoints({})).toEqual([]);
  });

  it("fills the hours without traffic", async () => {
    const { hourlySlots } = await import("../../src/dashboard/views/AnalysisView");
    const now = Date.UTC(2026, 11, 21, 9, 30);
    const at = (h: number) => Date.UTC(2026, 11, 21, h);
    const slots = hourlySlots(
      [
        { start: at(9), label: "", requests: 1, tokens: 50, cost: null, partial: false },
        { start: at(7), label: "", requests: 1, tokens: 20, cost: null, partial: false },
      ],
      now,
    );
    expect(slots).toHaveLength(24);
    expect(slots.at(-1)).toEqual({ label: "09:00", value: 50 });
    expect(slots.at(-2)).toEqual({ label: "08:00", value: 0 });
    expect(slots.at(-3)).toEqual({ label: "07:00", value: 20 });
    expect(slots[0]!.label).toBe("10:00");
  });
});
