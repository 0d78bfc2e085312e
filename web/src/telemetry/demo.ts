import type { AppMode } from "../bridge/mode";
import { isRecord } from "./settings";
import { alertLevel, floorText, moneyText, spend, thresholdReached } from "./spend";
import {
  deriveSnapshot,
  initialSnapshot,
  localDateKey,
  type PollAnswers,
  type TelemetrySnapshot,
} from "./telemetry";

// Demo telemetry: a deterministic month of plausible use, one scenario per demo mode. The same
// (mode, time, overrides) always gives the same figures, and nothing here ever touches live data.

export interface SandboxState {
  preset: "steady" | "spike" | "runaway";
  budget_limit: number;
  warning_limit: number;
  budget_enforcement_enabled: boolean;
  spend_multiplier: number;
}

export const SANDBOX_PRESETS: Record<SandboxState["preset"], SandboxState> = {
  steady: {
    preset: "steady",
    budget_limit: 400,
    warning_limit: 300,
    budget_enforcement_enabled: true,
    spend_multiplier: 1,
  },
  spike: {
    preset: "spike",
    budget_limit: 250,
    warning_limit: 180,
    budget_enforcement_enabled: true,
    spend_multiplier: 1.6,
  },
  runaway: {
    preset: "runaway",
    budget_limit: 150,
    warning_limit: 100,
    budget_enforcement_enabled: true,
    spend_multiplier: 2.6,
  },
};

export function normalizeSandboxState(input: unknown): SandboxState {
  const o = isRecord(input) ? input : {};
  const preset = o.preset === "spike" || o.preset === "runaway" ? o.preset : "steady";
  const base = SANDBOX_PRESETS[preset];
  const pos = (v: unknown, d: number) =>
    typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : d;
  return {
    preset,
    budget_limit: pos(o.budget_limit, base.budget_limit),
    warning_limit: pos(o.warning_limit, base.warning_limit),
    budget_enforcement_enabled:
      typeof o.budget_enforcement_enabled === "boolean"
        ? o.budget_enforcement_enabled
        : base.budget_enforcement_enabled,
    spend_multiplier: Math.min(10, pos(o.spend_multiplier, base.spend_multiplier)),
  };
}

function rng(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function hash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0;
}

const round2 = (v: number) => Math.round(v * 100) / 100;

interface ProviderMix {
  provider: string;
  model: string;
  share: number;
  costPer1k: number;
}

const SHOWCASE_MIX: ProviderMix[] = [
  { provider: "anthropic", model: "claude-sonnet-5-5", share: 0.38, costPer1k: 0.009 },
  { provider: "openai", model: "gpt-6", share: 0.3, costPer1k: 0.011 },
  { provider: "google", model: "gemini-3-1-pro", share: 0.17, costPer1k: 0.007 },
  { provider: "deepseek", model: "deepseek-chat", share: 0.09, costPer1k: 0.0004 },
  { provider: "mistral", model: "codestral", share: 0.06, costPer1k: 0.0006 },
];
const SANDBOX_MIX: ProviderMix[] = [
  { provider: "openai", model: "gpt-5-4-mini", share: 0.5, costPer1k: 0.0011 },
  { provider: "anthropic", model: "claude-haiku-5-5", share: 0.35, costPer1k: 0.003 },
  { provider: "xai", model: "grok-4-1-fast-reasoning", share: 0.15, costPer1k: 0.0004 },
];
const PROJECTS: Record<"showcase" | "sandbox", [string, number][]> = {
  showcase: [
    ["atlas-web", 0.34],
    ["billing-agent", 0.26],
    ["research-notebooks", 0.22],
    ["support-triage", 0.18],
  ],
  sandbox: [
    ["sandbox-playground", 0.6],
    ["prompt-lab", 0.4],
  ],
};

export interface DemoDataset {
  mode: Exclude<AppMode, "live">;
  settings: Record<string, unknown>;
  stats: Record<string, unknown>;
  providers: Record<string, Record<string, unknown>>;
  spending: { day: string; amount: number; amount_partial: boolean; amount_unknown_rows: number }[];
  burn: { total_burn_velocity: number; defcon: number; providers: Record<string, number> };
  replay: Record<string, unknown>[];
  terminal: Record<string, unknown>[];
  projects: Record<string, Record<string, unknown>>;
}

export function demoDataset(
  mode: Exclude<AppMode, "live">,
  nowMs: number,
  sandbox: SandboxState = SANDBOX_PRESETS.steady,
): DemoDataset {
  const now = new Date(nowMs);
  const monthStart = new Date(now.getFullYear(), now.getMonth(), 1);
  const dayOfMonth = now.getDate();
  const mix = mode === "showcase" ? SHOWCASE_MIX : SANDBOX_MIX;
  const multiplier = mode === "showcase" ? 1 : sandbox.spend_multiplier;
  const baseDaily = mode === "showcase" ? 14.5 : 4.2;
  const budgetLimit = mode === "showcase" ? 600 : sandbox.budget_limit;
  const warningLimit = mode === "showcase" ? 450 : sandbox.warning_limit;

  // Day figures depend only on the mode and the calendar day, so a refresh never rewrites history.
  const spending: DemoDataset["spending"] = [];
  let monthSpend = 0;
  let monthTokens = 0;
  for (let d = 1; d <= dayOfMonth; d++) {
    const date = new Date(monthStart.getFullYear(), monthStart.getMonth(), d);
    const r = rng(hash(`${mode}:${localDateKey(date)}`));
    const weekday = date.getDay();
    const weekend = weekday === 0 || weekday === 6 ? 0.45 : 1;
    const growth =
      mode === "sandbox" && sandbox.preset !== "steady"
        ? 1 + (d / dayOfMonth) * multiplier
        : multiplier;
    let amount = baseDaily * weekend * (0.7 + r() * 0.6) * growth;
    if (d === dayOfMonth) amount *= (now.getHours() * 60 + now.getMinutes() + 30) / 1440;
    amount = round2(amount);
    monthSpend += amount;
    monthTokens += Math.round((amount / 0.006) * 1000);
    spending.push({
      day: localDateKey(date),
      amount,
      amount_partial: false,
      amount_unknown_rows: 0,
    });
  }
  monthSpend = round2(monthSpend);

  const bucket = Math.floor(nowMs / 5000);
  const live = rng(hash(`${mode}:${bucket}`));
  const rpm = Math.round((mode === "showcase" ? 42 : 12) * multiplier * (0.8 + live() * 0.4));
  const tpm = Math.round(rpm * (1800 + live() * 900));
  const projectedMonth = (monthSpend / Math.max(1, dayOfMonth)) * 30;
  const pressure = budgetLimit > 0 ? projectedMonth / budgetLimit : 0;
  const defcon =
    pressure > 1.6 ? 1 : pressure > 1.2 ? 2 : pressure > 0.95 ? 3 : pressure > 0.7 ? 4 : 5;

  const providers: DemoDataset["providers"] = {};
  const burnByProvider: Record<string, number> = {};
  const totalRequests = Math.round(monthTokens / 2400);
  for (const m of mix) {
    providers[m.provider] = {
      requests: Math.round(totalRequests * m.share),
      cost: round2(monthSpend * m.share),
      tokens: Math.round(monthTokens * m.share),
      model: m.model,
      cost_partial: false,
    };
    burnByProvider[m.provider] = Math.round(tpm * m.share);
  }

  const projects: DemoDataset["projects"] = {};
  for (const [name, share] of PROJECTS[mode]) {
    projects[name] = {
      spent: round2(monthSpend * share),
      limit: round2(budgetLimit * share * 1.1),
      active: true,
      spend_source: "demo",
    };
  }

  const replay: Record<string, unknown>[] = [];
  const terminal: Record<string, unknown>[] = [];
  for (let i = 0; i < 24; i++) {
    const r = rng(hash(`${mode}:call:${bucket - i}`));
    const m = mix[Math.floor(r() * mix.length)]!;
    const input = Math.round(800 + r() * 6000);
    const output = Math.round(200 + r() * 1800);
    const cost = round2(((input + output) / 1000) * m.costPer1k * 100) / 100;
    const at = new Date(nowMs - i * 5000 - Math.round(r() * 4000)).toISOString();
    replay.push({
      timestamp: at,
      provider: m.provider,
      model: m.model,
      input_tokens: input,
      output_tokens: output,
      cost,
      latency_ms: Math.round(400 + r() * 2200),
      status: 200,
    });
    terminal.push({
      timestamp: at,
      level: "info",
      source: "proxy",
      message: `${m.provider}/${m.model} 200 · ${input + output} tok · $${cost.toFixed(4)}`,
    });
  }

  const settings = {
    budget_limit: budgetLimit,
    warning_limit: warningLimit,
    budget_enforcement_enabled: mode === "showcase" ? true : sandbox.budget_enforcement_enabled,
    kill_switch_active: false,
    background_recording: { enabled: true, frontier_enabled: true, api_enabled: true },
    projects,
  };
  const stats = {
    total_cost: monthSpend,
    cost_partial: false,
    rpm,
    tpm,
    latency: Math.round(600 + live() * 900),
    latency_label: "LATENCY",
    latency_scope: "demo",
    latency_detail: "Generated demo latency.",
    total_tokens: monthTokens,
    total_requests: totalRequests,
    providers,
    active_model: mix[0]!.model,
    tarn_budget_cycle: {
      spend_usd: monthSpend,
      spend_known_rows: totalRequests,
      spend_unknown_rows: 0,
    },
  };
  return {
    mode,
    settings,
    stats,
    providers,
    spending,
    burn: { total_burn_velocity: tpm, defcon, providers: burnByProvider },
    replay,
    terminal,
    projects,
  };
}

const ok = (data: unknown) => ({ ok: true, status: 200, data, error: null });

/**
 * The demo generator's alert decision, in the shape the backend answers "/alerts/current" with.
 * Demo figures are synthetic and made here, so their alert is too; it is only ever shown in the
 * page, never posted or sent.
 */
export function demoAlertAnswer(
  mode: Exclude<AppMode, "live">,
  settings: { budget_limit: number; warning_limit: number; budget_enforcement_enabled: boolean },
  monthSpend: number,
): Record<string, unknown> {
  const used = spend(monthSpend);
  const limit = Math.max(0, settings.budget_limit);
  const warning = Math.max(
    0,
    limit > 0 ? Math.min(settings.warning_limit, limit) : settings.warning_limit,
  );
  const enforcement = settings.budget_enforcement_enabled;
  const level = alertLevel(used, limit, warning, enforcement);
  const spent = floorText(used);
  const alerts = level
    ? [
        {
          kind: level === "limit" ? "budget_limit" : "budget_warning",
          key: `budget:${level}:Global:demo:${limit}:${warning}`,
          level,
          scope: null,
          title: level === "limit" ? "Global enforced block active" : "Warning threshold reached",
          message:
            `Demo spend is at ${spent} of ${moneyText(limit)}.` +
            (level === "limit"
              ? " This shows the enforced block state without affecting live traffic."
              : ` Warning at ${moneyText(warning)}.`),
          dismissible: level === "warning",
        },
      ]
    : [];
  const notEnforced = enforcement
    ? null
    : thresholdReached(used, limit) === true
      ? { level: "limit", threshold: limit }
      : thresholdReached(used, warning) === true
        ? { level: "warning", threshold: warning }
        : null;
  return { mode, alerts, not_enforced: notEnforced, spend: monthSpend, spend_partial: false };
}

/** The snapshot the surfaces show in a demo mode, derived by the same rules as live data. */
export function demoSnapshot(
  mode: Exclude<AppMode, "live">,
  nowMs: number,
  sandbox?: SandboxState,
): TelemetrySnapshot {
  const data = demoDataset(mode, nowMs, sandbox);
  const answers: PollAnswers = {
    results: {
      stats: ok(data.stats),
      settings: ok(data.settings),
      burn: ok(data.burn),
      background: ok({ mode }),
      spending: ok(data.spending),
      notifications: ok({ channels: {} }),
      frontier: ok({}),
      replay: ok({ entries: data.replay.slice(0, 1) }),
      alerts: ok(
        demoAlertAnswer(
          mode,
          data.settings as Parameters<typeof demoAlertAnswer>[1],
          Number(data.stats.total_cost),
        ),
      ),
    },
    providerState: { projects: data.projects },
    backgroundRequest: "demo",
    fetchedAtMs: nowMs,
  };
  const snap = deriveSnapshot(initialSnapshot(), answers, {
    nowMs,
    today: localDateKey(new Date(nowMs)),
  });
  return {
    ...snap,
    appMode: mode,
    isLive: false,
    frontierStatus: {
      label: "[DEMO]",
      color: "#C4B5FD",
      detail: "Demo modes never reflect real browser extension connectivity.",
    },
    frontierConnected: false,
    frontierContextPressure: null,
  };
}
