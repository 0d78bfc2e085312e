// The runway answer of the demo modes, computed in the page from the demo telemetry and plans.
import type { DemoDataset } from "../telemetry/demo";
import {
  forecastSource,
  summarize,
  type Plan,
  type SourceForecast,
  type Summary,
} from "./forecast";

export const SANDBOX_PLANS_KEY = "tarn_token_intelligence_sandbox_plans_v1";

/** Showcase plan presets: name, monthly price, and the day of the month the plan started. */
export const SHOWCASE_PLAN_PRESETS: Record<
  string,
  { name: string | null; price: number; startDay: number }
> = {
  openai: { name: "Team API Plan", price: 300, startDay: 1 },
  anthropic: { name: "Scale API Plan", price: 250, startDay: 8 },
  google: { name: null, price: 0, startDay: 1 },
  xai: { name: "Builder Plan", price: 60, startDay: 15 },
};

function nextStart(startDay: number, nowMs: number): string {
  const now = new Date(nowMs);
  let d = new Date(now.getFullYear(), now.getMonth(), startDay);
  if (d.getTime() <= nowMs) d = new Date(now.getFullYear(), now.getMonth() + 1, startDay);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function showcasePlan(provider: string, nowMs: number): Plan | null {
  const p = SHOWCASE_PLAN_PRESETS[provider];
  if (!p) return null;
  return {
    configured: true,
    credit_usd: p.price,
    credit_label: p.name ?? "Showcase Demo Plan",
    plan_type: p.price === 0 ? "free-tier" : "monthly",
    reset_date: nextStart(p.startDay, nowMs),
    source: "demo_configured",
  };
}

export function readSandboxPlans(raw: string | null): Record<string, Plan> {
  if (!raw) return {};
  try {
    const v = JSON.parse(raw);
    if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
    const out: Record<string, Plan> = {};
    for (const [k, p] of Object.entries(v as Record<string, Record<string, unknown>>)) {
      if (typeof p !== "object" || p === null) continue;
      out[k] = {
        configured: true,
        credit_usd: typeof p.credit_usd === "number" && p.credit_usd >= 0 ? p.credit_usd : null,
        credit_label: typeof p.credit_label === "string" ? p.credit_label : "",
        plan_type: typeof p.plan_type === "string" ? p.plan_type : "pay-as-you-go",
        reset_date: typeof p.reset_date === "string" && p.reset_date ? p.reset_date : null,
        source: "demo_configured",
      };
    }
    return out;
  } catch {
    return {};
  }
}

export interface RunwayAnswer {
  mode: string;
  requested_sources: string[];
  providers: Record<
    string,
    { plan: Plan | null; api?: SourceForecast | null; frontier?: SourceForecast | null }
  >;
  summary: Summary;
  spending?: { api: unknown; frontier: unknown };
}

const TOKENS_PER_DOLLAR = 1000 / 0.006;

export function demoRunway(
  data: DemoDataset,
  plans: Record<string, Plan>,
  nowMs: number,
): RunwayAnswer {
  const rows = data.spending;
  const totalTokens = Object.values(data.providers).reduce((a, p) => a + Number(p.tokens ?? 0), 0);
  const dayTokens = (r: { amount: number }) => r.amount * TOKENS_PER_DOLLAR;
  const last = rows.at(-1);
  const prev = rows.at(-2);
  const week = rows.slice(-7).reduce((a, r) => a + dayTokens(r), 0);
  const providers: RunwayAnswer["providers"] = {};
  const all: SourceForecast[] = [];
  for (const [key, p] of Object.entries(data.providers)) {
    const share = totalTokens > 0 ? Number(p.tokens ?? 0) / totalTokens : 0;
    const plan = data.mode === "showcase" ? showcasePlan(key, nowMs) : (plans[key] ?? null);
    // The showcase's plans are for show; its API forecast does not spend their credit.
    const forecastPlan = data.mode === "showcase" && plan ? { ...plan, credit_usd: null } : plan;
    const api = forecastSource(
      {
        provider: key,
        source: "api",
        provenance: "demo_api",
        totalTokens: Number(p.tokens ?? 0),
        totalCost: Number(p.cost ?? 0),
        requests: Number(p.requests ?? 0),
        lastActivity: nowMs,
        windows: {
          five_minutes_tokens: (data.burn.providers[key] ?? 0) * 5,
          twenty_four_hours_tokens: (prev ? dayTokens(prev) : last ? dayTokens(last) : 0) * share,
          seven_days_tokens: week * share,
        },
        topModels: [
          {
            model: String(p.model ?? key),
            tokens: Number(p.tokens ?? 0),
            cost: Number(p.cost ?? 0),
            requests: Number(p.requests ?? 0),
          },
        ],
      },
      forecastPlan,
      nowMs,
      data.mode,
    );
    providers[key] = { plan, api, frontier: null };
    if (api) all.push(api);
  }
  return {
    mode: data.mode,
    requested_sources: ["api", "frontier"],
    providers,
    summary: summarize(all),
    spending: { api: rows, frontier: [] },
  };
}
