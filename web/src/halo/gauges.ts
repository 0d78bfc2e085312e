import { pressureText, remaining, moneyText, spend, spendRatio, usedText } from "../telemetry/spend";
import { contextReading } from "./contextReading";

export type ReadingKind = "armed" | "standby" | "offline" | "connecting" | "unavailable" | "sim";

export interface GaugeReading {
  kind: ReadingKind;
  ratio: number | null;
  display: string;
  subLabel: string;
  tone: string;
  available: boolean;
  dimmed: boolean;
  title: string;
}

export type FamilyId = "global" | "project" | "context" | "system";
export type OptionId =
  | "budgetPressure"
  | "budgetRemaining"
  | "budgetUsed"
  | "projectPressure"
  | "projectRemaining"
  | "projectSpend"
  | "contextPressure"
  | "defcon";

export interface GaugeOption {
  id: OptionId;
  label: string;
  short: string;
}

export const GAUGE_FAMILIES: { id: FamilyId; label: string; options: GaugeOption[] }[] = [
  {
    id: "global",
    label: "GLOBAL",
    options: [
      { id: "budgetPressure", label: "BUDGET PRESSURE", short: "BUDGET" },
      { id: "budgetRemaining", label: "BUDGET REMAINING", short: "REMAINING" },
      { id: "budgetUsed", label: "BUDGET USED", short: "USED" },
    ],
  },
  {
    id: "project",
    label: "PROJECT",
    options: [
      { id: "projectPressure", label: "PROJECT PRESSURE", short: "PROJECT" },
      { id: "projectRemaining", label: "PROJECT REMAINING", short: "PROJ REM" },
      { id: "projectSpend", label: "PROJECT SPEND", short: "PROJ $" },
    ],
  },
  {
    id: "context",
    label: "CONTEXT",
    options: [{ id: "contextPressure", label: "CONTEXT PRESSURE", short: "CONTEXT" }],
  },
  { id: "system", label: "SYSTEM", options: [{ id: "defcon", label: "DEFCON", short: "DEFCON" }] },
];

export function optionInfo(id: string): { family: FamilyId; option: GaugeOption } | null {
  for (const f of GAUGE_FAMILIES) {
    const option = f.options.find((o) => o.id === id);
    if (option) return { family: f.id, option };
  }
  return null;
}

export interface HaloGaugeSlot {
  family: FamilyId;
  option: OptionId;
}

export const DEFAULT_SLOTS: readonly HaloGaugeSlot[] = [
  { family: "global", option: "budgetPressure" },
  { family: "project", option: "projectPressure" },
  { family: "system", option: "defcon" },
];

export interface HaloChoice {
  gaugeCount: 1 | 2 | 3;
  gauges: HaloGaugeSlot[];
}

export const DEFAULT_CHOICE: HaloChoice = { gaugeCount: 1, gauges: [...DEFAULT_SLOTS] };

const clampCount = (v: unknown): 1 | 2 | 3 => {
  if (typeof v !== "number" || !Number.isFinite(v)) return 1;
  return Math.min(3, Math.max(1, Math.round(v))) as 1 | 2 | 3;
};

/** Reads the stored HALO preferences; anything that names no known gauge keeps the defaults. */
export function choiceFromPrefs(prefs: unknown): HaloChoice {
  const p = typeof prefs === "object" && prefs !== null ? (prefs as Record<string, unknown>) : {};
  if (Array.isArray(p.gauges) && p.gauges.length > 0) {
    const kept: HaloGaugeSlot[] = [];
    for (const entry of p.gauges) {
      const option =
        typeof entry === "string"
          ? entry
          : typeof entry === "object" && entry !== null
            ? (entry as Record<string, unknown>).option
            : null;
      const info = typeof option === "string" ? optionInfo(option) : null;
      if (info) kept.push({ family: info.family, option: info.option.id });
    }
    if (kept.length > 0) {
      const gauges = [0, 1, 2].map((i) => kept[i] ?? DEFAULT_SLOTS[i]!);
      return { gaugeCount: clampCount(p.gaugeCount), gauges };
    }
  }
  if (typeof p.gaugeBinding === "string") {
    const info = optionInfo(p.gaugeBinding);
    if (info)
      return {
        gaugeCount: 1,
        gauges: [
          { family: info.family, option: info.option.id },
          DEFAULT_SLOTS[1]!,
          DEFAULT_SLOTS[2]!,
        ],
      };
  }
  return { gaugeCount: 1, gauges: [...DEFAULT_SLOTS] };
}

/** What the HALO saves: only the gauge choice, never window geometry. */
export const prefsToSave = (c: HaloChoice) => ({
  gaugeCount: c.gaugeCount,
  gauges: c.gauges.map((g) => ({ family: g.family, option: g.option })),
});

// --- readings ---

export interface HaloInput {
  liveMode: boolean;
  syncError: string | null;
  isLive: boolean;
  polled: boolean;
  enforcement: boolean;
  budgetLimit: number;
  budgetSpend: number | null;
  budgetSpendPartial: boolean;
  defconLevel: number | null;
  projectSpend: number | null;
  frontierContextPressure: Record<string, unknown> | null;
  contextGauge: Record<string, unknown> | null;
}

const reading = (r: Partial<GaugeReading> & Pick<GaugeReading, "kind">): GaugeReading => ({
  ratio: null,
  display: "",
  subLabel: "",
  tone: "rgba(255,255,255,0.4)",
  available: r.kind === "armed",
  dimmed: r.kind !== "armed",
  title: "",
  ...r,
});

export const standby = (subLabel: string, title: string) =>
  reading({ kind: "standby", display: "STANDBY", subLabel, tone: "#93C5FD", title });
export const offline = (title?: string) =>
  reading({
    kind: "offline",
    display: "OFFLINE",
    subLabel: "BACKEND UNREACHABLE",
    tone: "#FCA5A5",
    title: title ?? "The Tarn backend is unreachable; live telemetry cannot be verified.",
  });
export const connecting = () =>
  reading({
    kind: "connecting",
    display: "SYNC",
    subLabel: "CONNECTING",
    tone: "rgba(255,255,255,0.35)",
    title: "Waiting for the first live telemetry poll to complete.",
  });
export const unavailable = (subLabel: string, title: string) =>
  reading({ kind: "unavailable", display: "—", subLabel, tone: "rgba(255,255,255,0.4)", title });
export const sim = (title?: string) =>
  reading({
    kind: "sim",
    display: "SIM",
    subLabel: "LIVE ONLY",
    tone: "rgba(196,181,253,0.88)",
    title: title ?? "This gauge only reads live source-native data; demo modes do not simulate it.",
  });

function liveGate(i: HaloInput): GaugeReading | null {
  if (!i.liveMode) return null;
  if (i.syncError) return offline();
  if (!i.isLive)
    return i.polled
      ? offline("A telemetry poll completed but the core backend endpoints were unreachable.")
      : connecting();
  return null;
}

function budgetGate(i: HaloInput): GaugeReading | null {
  const gate = liveGate(i);
  if (gate) return gate;
  if (!i.enforcement)
    return standby(
      "ENFORCEMENT OFF",
      "Budget enforcement is disabled in settings; there is no armed budget to track.",
    );
  if (!(i.budgetLimit > 0))
    return standby(
      "NO LIMIT",
      "Budget enforcement is on but no positive budget limit is configured.",
    );
  return null;
}

function projectGate(i: HaloInput): GaugeReading | null {
  const gate = budgetGate(i);
  if (gate) return gate;
  if (i.projectSpend === null)
    return unavailable(
      "NO PROJECT DATA",
      "No spend evidence exists for the selected project scope.",
    );
  return null;
}

export function toneByRatio(r: number): string {
  if (r >= 1) return "#F87171";
  if (r >= 0.8) return "#FCD34D";
  if (r >= 0.5) return "#FBBF24";
  return "#6EE7B7";
}

export function remainingTone(r: number): string {
  if (r >= 1) return "#F87171";
  if (r >= 0.8) return "#FCD34D";
  return "#6EE7B7";
}

const armed = (ratio: number, display: string, tone: string, title: string, subLabel = "") =>
  reading({ kind: "armed", ratio, display, tone, title, subLabel });

const UNKNOWN_SPEND_READING = () =>
  unavailable("SPEND UNKNOWN", "This month's spend is unknown, so budget use cannot be shown.");

const DEFCON_LEVELS: Record<number, [string, string]> = {
  1: ["CRITICAL", "#F87171"],
  2: ["ELEVATED", "#F97316"],
  3: ["GUARDED", "#FBBF24"],
  4: ["COOL", "#93C5FD"],
  5: ["BASELINE", "#94A3B8"],
};

export function defconLevelOf(value: number | null | undefined): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 5;
  return Math.min(5, Math.max(1, Math.round(value)));
}

export function defconStyle(level: number): { label: string; tone: string } {
  const [label, tone] = DEFCON_LEVELS[defconLevelOf(level)]!;
  return { label, tone };
}

const CONTEXT_SUB: Record<string, string> = {
  HANDOFF_NOW: "NOW",
  HANDOFF_SOON: "SOON",
  WATCH: "WATCH",
  OK: "OK",
};
const CONTEXT_TONE: Record<string, string> = {
  HANDOFF_NOW: "#F87171",
  HANDOFF_SOON: "#FBBF24",
  WATCH: "#FBBF24",
  OK: "#6EE7B7",
};

export function computeReading(option: OptionId, i: HaloInput): GaugeReading {
  const budget = spend(i.budgetSpend, i.budgetSpendPartial);
  switch (option) {
    case "budgetPressure":
    case "budgetRemaining":
    case "budgetUsed": {
      const gate = budgetGate(i);
      if (gate) return gate;
      if (budget.amount === null) return UNKNOWN_SPEND_READING();
      const ratio = spendRatio(budget, i.budgetLimit) ?? 0;
      if (option === "budgetPressure")
        return armed(
          ratio,
          pressureText(budget, i.budgetLimit),
          toneByRatio(ratio),
          budget.partial
            ? "This month's spend is a known floor (some costs are unknown), so budget use is at least this share."
            : "This month's spend as a share of the enforced monthly budget limit.",
        );
      if (option === "budgetRemaining")
        return armed(
          ratio,
          moneyText(remaining(budget, i.budgetLimit).amount),
          remainingTone(ratio),
          budget.partial
            ? "Monthly budget remaining is at most this: some of this month's costs are unknown."
            : "Monthly budget remaining before the enforced limit is reached.",
          "REMAINING",
        );
      return armed(
        ratio,
        usedText(budget),
        toneByRatio(ratio),
        budget.partial
          ? "This month's spend is at least this: some costs are unknown."
          : "This month's spend against the enforced monthly budget limit.",
        "USED",
      );
    }
    case "projectPressure":
    case "projectRemaining":
    case "projectSpend": {
      const gate = projectGate(i);
      if (gate) return gate;
      const spent = i.projectSpend!;
      const ratio = Math.min(1, Math.max(0, spent / i.budgetLimit));
      if (option === "projectPressure")
        return armed(
          ratio,
          `${(ratio * 100).toFixed(1)}%`,
          toneByRatio(ratio),
          "Selected project spend as a share of the enforced budget limit.",
        );
      if (option === "projectRemaining")
        return armed(
          ratio,
          moneyText(Math.max(0, i.budgetLimit - spent)),
          remainingTone(ratio),
          "Budget remaining for the selected project scope.",
          "REMAINING",
        );
      return armed(
        ratio,
        moneyText(spent),
        toneByRatio(ratio),
        "Spend recorded for the selected project scope.",
        "SPENT",
      );
    }
    case "contextPressure": {
      if (!i.liveMode)
        return sim(
          "Context pressure is source-native Frontier/DOM data and is only shown in Live mode.",
        );
      const gate = liveGate(i);
      if (gate) return gate;
      const page = i.contextGauge?.monitored_page;
      const monitored =
        typeof page === "object" && page !== null ? (page as Record<string, unknown>) : null;
      if (!monitored && !i.frontierContextPressure)
        return unavailable(
          "NO CONTEXT SIGNAL",
          "No Frontier context pressure or backend monitored-page snapshot is available.",
        );
      const ctx = contextReading(i.frontierContextPressure, monitored);
      if (ctx.ratio === null || ctx.state === "UNKNOWN")
        return unavailable(
          "NO CONTEXT SIGNAL",
          "Context evidence exists but does not support a truthful fill ratio.",
        );
      const ratio = Math.min(1, Math.max(0, ctx.ratio));
      const stale = monitored?.stale === true;
      return reading({
        kind: "armed",
        ratio,
        display: `${Math.round(ratio * 100)}%`,
        subLabel: `${CONTEXT_SUB[ctx.state] ?? "UNK"}${stale ? " · STALE" : ""}`,
        tone: ctx.dimmed ? "#94A3B8" : (CONTEXT_TONE[ctx.state] ?? "#94A3B8"),
        dimmed: ctx.dimmed,
        title: `Source-native Frontier/DOM context pressure. State ${ctx.state}.`,
      });
    }
    case "defcon": {
      const gate = liveGate(i);
      if (gate) return gate;
      // A burn rate nobody measured has no posture; it is never shown as the calm D5.
      if (typeof i.defconLevel !== "number" || !Number.isFinite(i.defconLevel))
        return unavailable(
          "POSTURE UNKNOWN",
          "The burn rate is unavailable, so no posture level can be shown.",
        );
      const level = defconLevelOf(i.defconLevel);
      const { label, tone } = defconStyle(level);
      return armed(
        (5 - level) / 4,
        `D${level}`,
        tone,
        "Burn posture level (D1 critical … D5 baseline).",
        label,
      );
    }
  }
}
