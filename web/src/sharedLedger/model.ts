// What the pages show of the shared ledger: spend per machine and in all, what is local only,
// and whether the figures are whole. Unknown stays unknown: without the server no total is
// shown, only this machine's own part, marked as such.
import { moneyText } from "../telemetry/spend";

export const UNREACHABLE_TEXT = "shared ledger unreachable";

export type LedgerState = "connected" | "connecting" | "unreachable" | "off" | "unknown";

export interface MachineRow {
  machine: string;
  spendText: string;
  thisMachine: boolean;
  localOnlyText: string | null; // part of the figure not yet in the shared ledger
}

export interface LimitRow {
  label: string;
  window: string;
  limitText: string;
  spendText: string;
  reservedText: string;
}

export interface SpendModel {
  state: LedgerState;
  enabled: boolean;
  banner: string | null;
  machine: string;
  machines: MachineRow[];
  totalText: string;
  totalNote: string;
  thisMachineText: string;
  limits: LimitRow[];
}

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const int = (v: unknown): number => num(v) ?? 0;

function amount(spend: unknown, partial: unknown): string {
  const n = num(spend);
  if (n === null) return "unknown";
  return `${partial === true ? "≥" : ""}${moneyText(n)}`;
}

const WINDOW_TEXT: Record<string, string> = {
  tarn_month: "Tarn month",
  rolling_30_days: "30 days",
  rolling_24_hours: "24 hours",
  rolling_60_minutes: "60 minutes",
};

/** A limit window as the pages name it. */
export function windowText(window: unknown): string {
  return WINDOW_TEXT[String(window)] ?? String(window ?? "");
}

/** Reads GET /shared-ledger/spend; `data` null when the request itself failed. */
export function readSpend(data: unknown, requestError: string | null = null): SpendModel {
  const empty: SpendModel = {
    state: "unknown",
    enabled: false,
    banner: requestError ? `Shared ledger figures are unavailable: ${requestError}` : null,
    machine: "",
    machines: [],
    totalText: "unknown",
    totalNote: "",
    thisMachineText: "unknown",
    limits: [],
  };
  if (!isObj(data)) return empty;
  const enabled = data.enabled === true;
  const rawState = typeof data.state === "string" ? data.state : "unknown";
  const known: readonly string[] = ["connected", "connecting", "unreachable", "off"];
  const state = (known.includes(rawState) ? rawState : "unknown") as LedgerState;
  const local = isObj(data.this_machine_local) ? data.this_machine_local : {};
  const localOnly = isObj(data.local_only) ? data.local_only : {};
  const localOnlyRows = int(localOnly.rows);
  const detail = typeof data.detail === "string" ? data.detail : "";
  const model: SpendModel = {
    ...empty,
    banner: null,
    state,
    enabled,
    machine: typeof data.machine === "string" ? data.machine : "",
    thisMachineText: amount(local.spend_usd, local.partial),
  };
  if (!enabled) return model;
  const total = isObj(data.total) ? data.total : null;
  if (state !== "connected" || !total) {
    model.banner = detail ? `${UNREACHABLE_TEXT}: ${detail}` : UNREACHABLE_TEXT;
    if (state === "connecting") model.banner = "Connecting to the shared ledger…";
    model.totalNote =
      `Other machines' spend cannot be read now. This machine alone: ${model.thisMachineText} (local only)` +
      (localOnlyRows > 0 ? `, ${localOnlyRows} calls waiting to be sent.` : ".");
    return model;
  }
  const machines = Array.isArray(data.machines) ? data.machines.filter(isObj) : [];
  model.machines = machines.map((m) => {
    const rows = int(m.local_only_rows);
    return {
      machine: typeof m.machine === "string" ? m.machine : "?",
      spendText: amount(m.spend_usd, m.partial),
      thisMachine: m.this_machine === true,
      localOnlyText: rows > 0 ? `${moneyText(num(m.local_only_usd))} local only` : null,
    };
  });
  model.totalText = amount(total.spend_usd, total.partial);
  model.totalNote =
    localOnlyRows > 0
      ? `Includes ${moneyText(num(localOnly.spend_usd))} from this machine not yet in the shared ledger (local only).`
      : "Every machine's spend is in the shared ledger.";
  const limits = Array.isArray(data.limits) ? data.limits.filter(isObj) : [];
  model.limits = limits.map((l) => ({
    label: typeof l.label === "string" ? l.label : "?",
    window: windowText(l.window),
    limitText: moneyText(num(l.limit)),
    spendText: amount(l.spend_usd, l.partial),
    reservedText: moneyText(num(l.reserved_usd)),
  }));
  return model;
}
