// The in-app alert record: what the dashboard shows of the alert the backend decided (in the
// demo modes, the demo generator). Unknown spend never produces a breach, and a demo mode never
// reads as live truth. Nothing here compares spend with a threshold.
import type { SpendValue } from "../telemetry/spend";
import type { BudgetAlert, NotEnforced } from "../telemetry/telemetry";

export type Level = "warning" | "limit";

export interface AlertRecord {
  visible: boolean;
  notificationRendered: boolean;
  deliveryState: string;
  truthState: string;
  sourceClass: string;
  level: "info" | Level;
  badge: string;
  title: string;
  detail: string;
  deliveryLabel: string;
  deliveryDetail: string;
  dismissible: boolean;
  key: string;
  ignoredReason: string | null;
}

const MODE_NAME: Record<string, string> = {
  live: "Live",
  sandbox: "Sandbox",
  showcase: "Showcase",
};
const TRUTH: Record<string, string> = {
  live: "live_measured_enforced",
  sandbox: "sandbox_synthetic_demo",
  showcase: "showcase_synthetic_demo",
};
const SOURCE: Record<string, string> = {
  live: "api_measured",
  sandbox: "sandbox_demo",
  showcase: "showcase_demo",
};
const modeName = (m: string) => MODE_NAME[m] ?? m;

export const NO_BREACH: AlertRecord = {
  visible: false,
  notificationRendered: false,
  deliveryState: "no_breach",
  truthState: "no_breach",
  sourceClass: "none",
  level: "info",
  badge: "",
  title: "",
  detail: "",
  deliveryLabel: "",
  deliveryDetail: "",
  dismissible: false,
  key: "",
  ignoredReason: null,
};

/** "$" with two decimals; amounts below a cent keep two significant digits. */
export function alertMoney(v: number): string {
  if (v > 0 && v < 0.01) return `$${Number(v.toPrecision(2))}`;
  return `$${v.toFixed(2)}`;
}

export interface DeriveInput {
  mode: string;
  inApp: boolean;
  alert: BudgetAlert | null;
  webLimits: unknown;
  /** A crossing with enforcement off, as decided with the alert. */
  notEnforced: NotEnforced | null;
  spend: SpendValue;
  /** The configured limit, whether or not enforcement is on. */
  limit: number;
  nowMs: number;
}

const WEB_NAMES: Record<string, string> = {
  claude: "Claude",
  chatgpt: "ChatGPT",
  openai: "ChatGPT",
  gemini: "Gemini",
};

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export function activeWebLimit(
  webLimits: unknown,
  nowMs: number,
): { key: string; name: string; resetsInMin: number | null } | null {
  const w = isObj(webLimits) && isObj(webLimits.providers) ? webLimits.providers : webLimits;
  const list: [string, Record<string, unknown>][] = Array.isArray(w)
    ? w.filter(isObj).map((e) => [String(e.provider ?? e.name ?? ""), e])
    : isObj(w)
      ? Object.entries(w).filter((e): e is [string, Record<string, unknown>] => isObj(e[1]))
      : [];
  for (const [rawKey, e] of list) {
    if (e.limit_active !== true) continue;
    const secs = typeof e.seconds_until_refresh === "number" ? e.seconds_until_refresh : null;
    const at =
      typeof e.refresh_at === "string" || typeof e.refresh_at === "number"
        ? new Date(e.refresh_at).getTime()
        : NaN;
    const future = Number.isFinite(at) && at > nowMs;
    if (!(
      (secs !== null && secs > 0) ||
      future ||
      (typeof e.estimated_tokens === "number" && e.estimated_tokens > 0)
    ))
      continue;
    const key = rawKey.toLowerCase();
    const ms = secs !== null && secs > 0 ? secs * 1000 : future ? at - nowMs : null;
    return {
      key,
      name: WEB_NAMES[key] ?? rawKey,
      resetsInMin: ms === null ? null : Math.max(1, Math.round(ms / 60000)),
    };
  }
  return null;
}

export function durationText(minutes: number): string {
  if (minutes >= 60)
    return `${Math.floor(minutes / 60)}h ${String(minutes % 60).padStart(2, "0")}m`;
  return `${minutes}m`;
}

function inAppOff(
  mode: string,
  level: Level,
  scope: string | null,
  provider: string | null,
): AlertRecord {
  return {
    ...NO_BREACH,
    visible: true,
    deliveryState: "disabled_off",
    truthState: "disabled_off",
    sourceClass: SOURCE[mode] ?? "none",
    level,
    badge: "IN-APP OFF",
    title: "In-app limit notifications are off",
    detail: `${modeName(mode)} limit state${provider ? ` for ${provider}` : ""} is active, but the In-App Warning Alerts toggle is off.`,
    deliveryLabel: "NOT RENDERED",
    deliveryDetail:
      "The local in-app channel is disabled, so nothing was rendered as a delivered notification.",
    key: `${mode}:in_app_off:${level}:${scope ?? provider ?? "global"}`,
  };
}

export function deriveAlertRecord(input: DeriveInput): AlertRecord {
  const { mode, alert } = input;
  const live = mode === "live";
  if (alert) {
    if (!input.inApp) return inAppOff(mode, alert.level, alert.scope, null);
    const word = alert.level === "limit" ? "LIMIT" : "WARNING";
    return {
      visible: true,
      notificationRendered: true,
      deliveryState: "in_app_rendered",
      truthState: TRUTH[mode] ?? "",
      sourceClass: SOURCE[mode] ?? "",
      level: alert.level,
      badge: live ? `LOCAL ${word}` : `${mode.toUpperCase()} DEMO ${word}`,
      title: alert.title,
      detail: alert.message,
      deliveryLabel: "LOCAL IN-APP",
      deliveryDetail: live
        ? "Rendered as a local in-app Tarn notification from measured Live budget state. External delivery is not implied."
        : `${modeName(mode)} rendered locally from synthetic demo telemetry. No Live enforcement or external delivery is claimed.`,
      dismissible: alert.dismissible,
      key: `${mode}:${alert.key}`,
      ignoredReason: null,
    };
  }
  const web = activeWebLimit(input.webLimits, input.nowMs);
  if (web) {
    if (live) return { ...NO_BREACH, ignoredReason: "frontier_demo_limit_not_live_alert_source" };
    if (!input.inApp) return inAppOff(mode, "limit", null, web.name);
    return {
      ...NO_BREACH,
      visible: true,
      notificationRendered: true,
      deliveryState: "in_app_rendered",
      truthState: TRUTH[mode] ?? "",
      sourceClass: "frontier_dom_demo",
      level: "limit",
      badge: `${mode.toUpperCase()} DEMO LIMIT`,
      title: `${web.name} usage limit reached${web.resetsInMin !== null ? ` · resets in ${durationText(web.resetsInMin)}` : ""}`,
      detail: `Simulated ${web.name} web-app limit window for the ${modeName(mode)} demo — no Live API limit, and nothing is sent outside Tarn.`,
      deliveryLabel: "LOCAL IN-APP",
      deliveryDetail: `${modeName(mode)} rendered locally from synthetic demo telemetry. No Live enforcement or external delivery is claimed.`,
      key: `${mode}:frontier_demo_limit:${web.key}`,
    };
  }
  const crossed = input.notEnforced;
  if (crossed && input.spend.amount !== null) {
    const spendText = `${input.spend.partial ? "≥" : ""}${alertMoney(input.spend.amount)}`;
    return {
      ...NO_BREACH,
      visible: true,
      deliveryState: "not_enforced",
      truthState: "disabled_off",
      sourceClass: SOURCE[mode] ?? "none",
      level: crossed.level,
      badge: "NOT ENFORCED",
      title: "Limit threshold crossed with enforcement off",
      detail: `${modeName(mode)} spend is ${spendText} against the configured ${crossed.level} threshold of ${alertMoney(crossed.threshold)}, but Budget / Limit Controls are in monitoring only mode.`,
      deliveryLabel: "NO ALERT FIRED",
      deliveryDetail:
        "No blocking or delivered notification should be expected until enforcement is on.",
      key: `${mode}:not_enforced:${crossed.level}:${crossed.threshold}`,
    };
  }
  if (live && input.limit > 0 && input.spend.amount === null)
    return {
      ...NO_BREACH,
      deliveryState: "unavailable_no_data",
      truthState: "unavailable_no_data",
      detail: "Live budget data is unavailable, so Tarn will not fabricate a breach notification.",
    };
  return NO_BREACH;
}

/** What the native mirror posts for a record, or null when it must stay silent. */
export function nativePost(
  record: AlertRecord,
  dismissedKey: string | null,
  masterEnabled: boolean,
): { title: string; body: string } | null {
  if (!record.visible || !record.notificationRendered || !masterEnabled) return null;
  if (record.dismissible && dismissedKey === record.key) return null;
  return {
    title: record.title || "Tarn-Monitor alert",
    body: record.badge ? `[${record.badge}] ${record.detail}` : record.detail,
  };
}
