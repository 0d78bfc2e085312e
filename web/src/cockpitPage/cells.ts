import { defaultDisplayPrefs } from "../telemetry/displayPrefs";

export type Surface = "strip" | "hud" | "mini" | "full";
export type Category = "model" | "core" | "rate" | "posture" | "meta";
/** [shown by default, order]; a null default marks structural chrome on that surface. */
type Place = readonly [boolean | null, number] | null;

export interface CellDef {
  id: string;
  key: string;
  label: string;
  category: Category;
  places: Record<Surface, Place>;
}

const row = (
  id: string,
  key: string,
  label: string,
  category: Category,
  strip: Place,
  hud: Place,
  mini: Place,
  full: Place,
): CellDef => ({ id, key, label, category, places: { strip, hud, mini, full } });

const on = (n: number) => [true, n] as const;
const off = (n: number) => [false, n] as const;

export const CELLS: readonly CellDef[] = [
  row("CurrentModel", "showCurrentModel", "MODEL", "model", on(1), on(1), on(1), [null, 1]),
  row("SourceBadge", "showSourceBadge", "SOURCE", "model", null, on(2), null, null),
  row("Spend", "showSpend", "SPEND", "core", on(2), on(3), on(2), on(3)),
  row("LatestCallCost", "showLatestCallCost", "LAST CALL", "core", null, off(6), off(4), on(5)),
  row("ProjectSpend", "showProjectSpend", "PROJECT SPEND", "core", off(4), off(4), off(3), off(4)),
  row("Requests", "showRequests", "REQUESTS", "core", off(6), on(5), off(7), on(5)),
  row("TokensTotal", "showTokensTotal", "TOKENS", "core", null, off(14), off(12), off(15)),
  row("Runway", "showRunway", "RUNWAY", "core", null, off(10), null, on(6)),
  row("RPM", "showRPM", "RPM", "rate", null, off(7), off(4), on(7)),
  row("TPM", "showTPM", "TPM", "rate", null, off(8), off(5), on(8)),
  row("Velocity", "showVelocity", "VELOCITY", "rate", on(3), null, null, null),
  row("Latency", "showLatency", "LATENCY", "rate", null, off(11), off(8), off(11)),
  row("Defcon", "showDefcon", "DEFCON", "posture", off(4), off(4), off(3), on(4)),
  row("KillSwitch", "showKillSwitch", "KILL", "posture", null, off(17), null, off(18)),
  row("BudgetStatus", "showBudgetStatus", "BUDGET", "posture", null, off(16), off(13), off(19)),
  row("SyncStatus", "showSyncStatus", "SYNC", "meta", off(5), off(6), off(6), null),
  row("FrontierStatus", "showFrontierStatus", "FRONTIER LINK", "meta", null, off(13), null, off(9)),
  row("ProviderCount", "showProviderCount", "API PROV", "meta", null, off(15), null, off(16)),
  row("ProjectCount", "showProjectCount", "PROJECTS", "meta", null, off(16), off(15), off(17)),
  row("DailySpend", "showDailySpend", "DAILY", "core", null, off(12), off(9), off(12)),
  row("Notifications", "showNotifications", "ALERTS", "meta", null, off(9), null, off(10)),
  row("ApiActiveModel", "showApiActiveModel", "API MODEL", "model", null, off(18), off(10), on(13)),
  row(
    "FrontierActiveModel",
    "showFrontierActiveModel",
    "FRONTIER MODEL",
    "model",
    null,
    off(19),
    off(11),
    on(14),
  ),
];

export const CAPACITY: Record<Surface, { min: number; def: number; max: number }> = {
  strip: { min: 4, def: 5, max: 6 },
  hud: { min: 5, def: 6, max: 8 },
  mini: { min: 3, def: 4, max: 6 },
  full: { min: 6, def: 10, max: Infinity },
};

/** Mini forms narrow the surface: metric lanes and model slots. */
export const MINI_FORM_LIMITS: Record<string, { metrics: number; models: number }> = {
  aperture: { metrics: 2, models: 2 },
  horizon: { metrics: 3, models: 1 },
  prism: { metrics: 2, models: 1 },
  vector: { metrics: 0, models: 1 },
};
const HORIZON_MINI_DEFAULTS = new Set(["Requests", "RPM", "Defcon"]);

export type CellStatus = "required" | "rendered" | "overflow" | "selectable" | "full";
export const OVERFLOW_NOTE =
  "Selected but past this surface's broad capacity, so it is not rendered.";
export const FULL_NOTE = "This surface is at capacity. Turn another cell off first.";

export interface PlannedCell {
  def: CellDef;
  status: CellStatus;
}

const SHARED_DEFAULTS = defaultDisplayPrefs() as Record<string, unknown>;

export function isStructural(def: CellDef, surface: Surface): boolean {
  if (def.id === "CurrentModel") return surface !== "mini";
  return def.id === "SourceBadge";
}

export function cellSelected(
  def: CellDef,
  surface: Surface,
  prefs: Record<string, unknown>,
  form = "default",
): boolean {
  const place = def.places[surface];
  if (!place) return false;
  const own = prefs[`${def.key}__${surface}`];
  if (typeof own === "boolean") return own;
  const shared = prefs[def.key];
  let surfaceDefault = place[0] === true;
  if (surface === "mini" && form === "horizon" && HORIZON_MINI_DEFAULTS.has(def.id))
    surfaceDefault = true;
  if (typeof shared !== "boolean") return surfaceDefault;
  if (shared === SHARED_DEFAULTS[def.key]) return surfaceDefault;
  return shared;
}

/** Which cells a surface renders, in order, and why the others are not. */
export function planCells(
  surface: Surface,
  prefs: Record<string, unknown>,
  form = "default",
): PlannedCell[] {
  const cells = CELLS.filter((c) => c.places[surface]).sort(
    (a, b) => (a.places[surface]![1] ?? 99) - (b.places[surface]![1] ?? 99),
  );
  const cap = CAPACITY[surface];
  const limits = surface === "mini" ? MINI_FORM_LIMITS[form] : undefined;
  const maxMetrics = limits ? limits.metrics : cap.max;
  const maxModels = limits ? limits.models : Infinity;
  const out: PlannedCell[] = [];
  let metrics = 0;
  let models = 0;
  const fits = (def: CellDef) =>
    def.category === "model" && limits ? models < maxModels : metrics < maxMetrics;
  const take = (def: CellDef) => {
    if (def.category === "model" && limits) models += 1;
    else metrics += 1;
  };
  const selected = new Set<string>();
  for (const def of cells) {
    if (isStructural(def, surface)) {
      out.push({ def, status: "required" });
      continue;
    }
    if (cellSelected(def, surface, prefs, form)) {
      selected.add(def.id);
      if (fits(def)) {
        take(def);
        out.push({ def, status: "rendered" });
      } else out.push({ def, status: "overflow" });
    } else out.push({ def, status: "selectable" });
  }
  const minimum = limits ? Math.min(cap.min, maxMetrics) : cap.min;
  for (const p of out) {
    if (metrics >= minimum) break;
    if (p.status === "selectable" && p.def.category !== "model" && fits(p.def)) {
      take(p.def);
      p.status = "rendered";
    }
  }
  for (const p of out) if (p.status === "selectable" && !fits(p.def)) p.status = "full";
  return out;
}

export interface CellValue {
  text: string;
  known: boolean;
  tone?: string;
  title?: string;
  /** The snapshot field the value is read from, where two cells could share one. */
  source?: string;
}

/** Drops cells that would show the same thing twice. */
export function dedupe(
  ids: string[],
  values: Record<string, CellValue>,
  surface: Surface,
): string[] {
  let out = ids;
  const explicitModel = out.includes("ApiActiveModel") || out.includes("FrontierActiveModel");
  if (explicitModel && surface !== "mini") out = out.filter((id) => id !== "CurrentModel");
  const requestsSource = values.Requests?.source;
  if (
    out.includes("Requests") &&
    out.includes("RPM") &&
    requestsSource !== undefined &&
    requestsSource === values.RPM?.source
  )
    out = out.filter((id) => id !== "RPM");
  if (
    out.includes("Spend") &&
    out.includes("ProjectSpend") &&
    values.Spend?.text === values.ProjectSpend?.text &&
    values.Spend?.known
  )
    out = out.filter((id) => id !== "ProjectSpend");
  return out;
}

// --- sizes ---

export const FULL_SIZES: Record<string, { width: number; height: number }> = {
  default: { width: 690, height: 340 },
  aperture: { width: 640, height: 350 },
  vector: { width: 800, height: 370 },
  horizon: { width: 920, height: 300 },
  prism: { width: 750, height: 320 },
};
export const AGENT_STRIP_HEIGHT = 26;

export interface SizeRequest {
  width: number;
  height: number;
  placement?: "topCenter";
}

export function fullCockpitSize(form: string, prefs: Record<string, unknown>): SizeRequest {
  if (form === "prism" && prefs.enablePrismPulseRailOnly === true)
    return { width: 980, height: 60, placement: "topCenter" };
  const base = FULL_SIZES[form] ?? FULL_SIZES.default!;
  return {
    width: base.width,
    height: base.height + (prefs.showAgentTrackerFull === true ? AGENT_STRIP_HEIGHT : 0),
  };
}

export interface MiniContent {
  hero: string;
  model: boolean;
  metrics: number;
  spendLanes: number;
  activity: boolean;
  policyChip: boolean;
  alertBanner: boolean;
  scopeLabel: string;
  texts: string[];
  /** The model name shown, when there is one: a long one widens the bar instead of being cut. */
  modelText?: string;
}

/** Room the model slot needs beyond the 13 characters its base width holds, up to 22 in all. */
const MINI_MODEL_CHAR_PX = 7.3;
function modelExtra(c: MiniContent): number {
  if (!c.model || !c.modelText) return 0;
  return Math.round(Math.min(9, Math.max(0, c.modelText.length - 13)) * MINI_MODEL_CHAR_PX);
}

const clamp = (v: number, lo: number, hi: number) => Math.round(Math.min(hi, Math.max(lo, v)));

export function miniCockpitWidth(form: string, c: MiniContent): number {
  switch (form) {
    case "vector":
      return Math.min(420, 380 + 6 * Math.max(0, c.hero.length - 10));
    case "aperture": {
      const allowance =
        Math.max(0, c.scopeLabel.length - 14) * 6 + Math.max(0, c.hero.length - 8) * 7;
      return clamp(
        560 +
          (c.model ? 112 + modelExtra(c) : 0) +
          (c.activity ? 100 : 0) +
          (c.policyChip ? 136 + 84 : 0) +
          allowance,
        300,
        800,
      );
    }
    case "horizon":
      return clamp(
        324 +
          62 * c.metrics +
          54 +
          18 +
          (c.model ? 112 + modelExtra(c) : 0) +
          (c.policyChip ? 52 : 0),
        430,
        800,
      );
    case "prism": {
      const chars = c.hero.length + c.texts.reduce((n, t) => n + t.length, 0);
      return clamp(120 + chars * 7, 190, 520);
    }
    default: {
      const scope = clamp(c.scopeLabel.length * 7 + 20, 50, 136);
      const spend = c.spendLanes >= 2 ? 93 : c.spendLanes === 1 ? 75 : 0;
      return clamp(
        80 +
          scope +
          (c.model ? 119 + modelExtra(c) : 0) +
          spend +
          59 * c.metrics +
          (c.alertBanner ? 185 : 0) +
          (c.policyChip ? 77 : 0) +
          86 +
          12,
        300,
        800,
      );
    }
  }
}

/** A new size is asked for only when it differs from the last request by 2 or more. */
export function sizeChanged(last: SizeRequest | null, next: SizeRequest): boolean {
  if (!last) return true;
  return (
    Math.abs(last.width - next.width) >= 2 ||
    Math.abs(last.height - next.height) >= 2 ||
    last.placement !== next.placement
  );
}
