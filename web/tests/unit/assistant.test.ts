import { describe, expect, it } from "vitest";
import {
  acceptSnapshot,
  buildSnapshot,
  freshness,
  readSnapshot,
  viewName,
  type ContextSnapshot,
} from "../../src/assistant/snapshot";
import { promptChips } from "../../src/assistant/prompts";
import { ask, EMPTY_DRAFT, statusLine, type Poster } from "../../src/assistant/query";
import { normalizeSelection } from "../../src/assistant/runtime";

const NOW = 1_800_000_000_000;
const snap = (over: Partial<ContextSnapshot> = {}): ContextSnapshot => ({
  ...buildSnapshot({
    currentPage: "limits",
    previousPage: null,
    mode: "live",
    now: NOW,
    visibility: "visible",
    focused: true,
  }),
  ...over,
});

describe("assistant context snapshot", () => {
  it.each([
    ["fresh", snap({ updated_at: NOW - 2000 }), null, "current", "Current", 2, null],
    ["at the limit", snap({ updated_at: NOW - 15000 }), null, "current", "Current", 15, null],
    [
      "16 s old",
      snap({ updated_at: NOW - 16000 }),
      null,
      "last_known",
      "Stale / last-known",
      16,
      "stale main-window snapshot",
    ],
    [
      "no timestamp",
      snap({ updated_at: NaN }),
      null,
      "last_known",
      "Stale / last-known",
      null,
      "snapshot missing timestamp",
    ],
    [
      "none, nav stored",
      null,
      "billing",
      "last_known",
      "Last-known",
      null,
      "no main-window snapshot",
    ],
    ["none at all", null, null, "unknown", "Unknown", null, null],
  ] as const)("%s", (_name, s, nav, status, label, age, detail) => {
    const v = freshness(s, nav, NOW);
    expect([v.status, v.label, v.ageSeconds, v.detail]).toEqual([status, label, age, detail]);
  });

  it("keeps the newest snapshot whichever path brings it", () => {
    const old = snap({ updated_at: NOW - 16000, current_page: "billing" });
    const fresh = snap({ updated_at: NOW - 1000, current_page: "burn" });
    expect(acceptSnapshot(old, fresh)).toBe(fresh);
    expect(acceptSnapshot(fresh, old)).toBe(fresh);
    expect(acceptSnapshot(fresh, snap({ updated_at: fresh.updated_at }))).toBe(fresh);
    expect(acceptSnapshot(null, old)).toBe(old);
    expect(acceptSnapshot(fresh, readSnapshot("not json"))).toBe(fresh);
    expect(readSnapshot(JSON.stringify(fresh))).toEqual(fresh);
    expect(readSnapshot({ version: 2, current_page: "x" })).toBeNull();
  });

  it("reads the former terminal and signal view ids as the current ones", () => {
    const held = readSnapshot({ ...snap(), current_page: "alerts", last_known_page: "threat" });
    expect([held?.current_page, held?.last_known_page]).toEqual(["terminal", "signal"]);
    expect(freshness(null, "alerts", NOW).page).toBe("terminal");
    expect(viewName(freshness(null, "alerts", NOW).page)).toBe("Terminal");
  });

  it("names the view before the assistant while the assistant view is open", () => {
    const s = buildSnapshot({
      currentPage: "assistant",
      previousPage: "limits",
      mode: "sandbox",
      now: NOW,
      visibility: undefined,
      focused: null,
    });
    expect(s).toMatchObject({
      current_page: "assistant",
      last_known_page: "limits",
      app_mode: "sandbox",
      visibility_state: "unknown",
    });
    expect(
      buildSnapshot({
        currentPage: null,
        previousPage: null,
        mode: "live",
        now: NOW,
        visibility: "hidden",
        focused: false,
      }).current_page,
    ).toBe("dashboard");
  });
});

describe("assistant prompts and asking", () => {
  it("offers at most four chips for the view, without repeats", () => {
    expect(
      promptChips({
        view: "limits",
        project: null,
        projectHasContext: false,
        hasAlerts: false,
      }).map((c) => c.label),
    ).toEqual(["LIMITS POSTURE", "LIMIT HEADROOM", "ENFORCEMENT", "TARN POSTURE"]);
    expect(
      promptChips({
        view: "dashboard",
        project: null,
        projectHasContext: false,
        hasAlerts: false,
      }).map((c) => c.label),
    ).toEqual(["PAGE CONTEXT", "SOURCE TRUTH", "TARN POSTURE", "COST TRADEOFFS"]);
    expect(
      promptChips({
        view: "projects",
        project: null,
        projectHasContext: false,
        hasAlerts: false,
      })[1]!.label,
    ).toBe("PROJECT SCOPE");
  });

  const input = (policy: string) => ({
    prompt: "How much?",
    intent: "custom",
    mode: "live",
    localApiKey: "",
    currentView: "billing",
    selectedProject: null,
    pageContext: null,
    selection: normalizeSelection({ routing_policy: policy }),
  });
  const poster =
    (
      answers: Record<string, { ok: boolean; status: number; data: unknown }>,
      calls: string[],
    ): Poster =>
    async (path, body) => {
      calls.push(`${path} ${(body as { routing_policy: string }).routing_policy}`);
      return answers[path]!;
    };

  it("draft-then-refine drafts locally first and never refines an empty draft", async () => {
    const calls: string[] = [];
    const empty = await ask(
      input("draft_then_refine"),
      poster({ "/assistant/query": { ok: true, status: 200, data: { answer: "  " } } }, calls),
    );
    expect(empty.error).toBe(EMPTY_DRAFT);
    expect(calls).toEqual(["/assistant/query local_only"]);

    const calls2: string[] = [];
    let shown = "";
    const out = await ask(
      input("draft_then_refine"),
      poster(
        {
          "/assistant/query": { ok: true, status: 200, data: { answer: "draft" } },
          "/assistant/query/refine": { ok: false, status: 503, data: { detail: "cloud down" } },
        },
        calls2,
      ),
      (d) => (shown = String(d.answer)),
    );
    expect(calls2).toEqual([
      "/assistant/query local_only",
      "/assistant/query/refine draft_then_refine",
    ]);
    expect(shown).toBe("draft");
    expect(out).toMatchObject({ partial: true, error: "cloud down" });
    expect(
      statusLine({
        pending: false,
        error: out.error,
        partial: out.partial,
        answer: out.answer,
        routeLabel: null,
      }),
    ).toBe("Local draft shown; cloud refine unavailable");
  });

  it("failure texts come from detail, then error, cut to 100 characters", async () => {
    const calls: string[] = [];
    const long = "x".repeat(150);
    const a = await ask(
      input("cloud_only"),
      poster({ "/assistant/query": { ok: false, status: 412, data: { detail: long } } }, calls),
    );
    expect(a.error!.length).toBe(100);
    const b = await ask(
      input("local_only"),
      poster({ "/assistant/query": { ok: false, status: 500, data: {} } }, calls),
    );
    expect(b.error).toBe("Assistant request failed");
    expect(
      statusLine({
        pending: false,
        error: null,
        partial: false,
        answer: { final_lane: "cloud_refine" },
        routeLabel: null,
      }),
    ).toBe("Final: cloud refine");
  });

  it("keeps the local key out of the stored selection", () => {
    const s = normalizeSelection({
      routing_policy: "local_only",
      local: { runtime_type: "vllm", api_key: "k" },
    });
    expect(s.local).toEqual({
      runtime_type: "openai_compatible",
      base_url: "http://127.0.0.1:8080",
      model: "",
    });
    expect(JSON.stringify(s)).not.toContain("api_key");
  });
});
