import { apiUrl } from "../bridge";
import { fetchJson, type EndpointResult } from "../telemetry/telemetry";

export function getJson(path: string, name: string, init?: RequestInit): Promise<EndpointResult> {
  return fetchJson(apiUrl(path), name, init);
}

export function sendJson(
  method: "POST" | "PATCH" | "DELETE",
  path: string,
  body: unknown,
  name: string,
  headers: Record<string, string> = {},
  timeoutMs?: number,
): Promise<EndpointResult> {
  return fetchJson(
    apiUrl(path),
    name,
    {
      method,
      headers: { "Content-Type": "application/json", ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    },
    timeoutMs,
  );
}

export function detailOf(result: EndpointResult, fallback: string): string {
  const data = result.data as { detail?: unknown } | null;
  return typeof data?.detail === "string" && data.detail ? data.detail : fallback;
}

// ---- Master PIN --------------------------------------------------------------------------------

export type PinOutcome =
  "ok" | "invalid" | "unauthorized" | "incorrect" | "not_set" | "locked" | "offline" | "error";

const PIN_MESSAGES: Record<PinOutcome, string> = {
  ok: "",
  invalid: "Master PIN must be exactly 4 digits.",
  unauthorized: "This window is not authorized to talk to Tarn's local service.",
  incorrect: "Incorrect Master PIN.",
  not_set: "No Master PIN is set yet.",
  locked: "Too many incorrect attempts. Try again shortly.",
  offline: "Tarn's local service is not reachable.",
  error: "The PIN could not be checked.",
};

const PIN_BY_STATUS: Record<number, PinOutcome> = {
  400: "invalid",
  401: "unauthorized",
  403: "incorrect",
  409: "not_set",
  429: "locked",
};

export interface PinAnswer {
  outcome: PinOutcome;
  message: string;
}

export function pinAnswer(result: EndpointResult): PinAnswer {
  let outcome: PinOutcome;
  if (result.status === null) outcome = "offline";
  else if (result.status >= 200 && result.status < 300) outcome = "ok";
  else outcome = PIN_BY_STATUS[result.status] ?? "error";
  return { outcome, message: outcome === "ok" ? "" : detailOf(result, PIN_MESSAGES[outcome]) };
}

export const isFourDigits = (pin: string) => /^\d{4}$/.test(pin);

export async function verifyPin(pin: string): Promise<PinAnswer> {
  return pinAnswer(await sendJson("POST", "/security/pin/verify", { pin }, "pin verify"));
}

export async function setPin(pin: string, currentPin?: string): Promise<PinAnswer> {
  const body: Record<string, string> = { pin };
  if (currentPin) body.current_pin = currentPin;
  return pinAnswer(
    await sendJson("POST", "/security/pin", body, "pin set", { "X-Tarn-Mode": "live" }),
  );
}

export async function pinStatus(): Promise<{ pinSet: boolean; lockedSeconds: number } | null> {
  const r = await getJson("/security/pin/status", "pin status");
  if (!r.ok) return null;
  const d = (r.data ?? {}) as { pin_set?: unknown; locked_seconds?: unknown };
  return {
    pinSet: d.pin_set === true,
    lockedSeconds: typeof d.locked_seconds === "number" ? d.locked_seconds : 0,
  };
}

// ---- settings writes -------------------------------------------------------------------------

export type LimitSaveAnswer =
  | { kind: "saved"; data: unknown }
  | { kind: "conflict"; message: string }
  | { kind: "violations"; violations: unknown[]; message: string }
  | { kind: "failed"; message: string };

export function limitSaveAnswer(result: EndpointResult): LimitSaveAnswer {
  const data = (result.data ?? {}) as { violations?: unknown; detail?: unknown };
  if (Array.isArray(data.violations) && data.violations.length) {
    return {
      kind: "violations",
      violations: data.violations,
      message: detailOf(result, "Limits conflict. Nothing saved."),
    };
  }
  if (result.ok) return { kind: "saved", data: result.data };
  if (result.status === 409) {
    return {
      kind: "conflict",
      message: "Another window changed the limits first. The current values are shown.",
    };
  }
  return { kind: "failed", message: "Limit settings could not be saved." };
}

export async function saveLimitSettings(
  mode: string,
  patch: Record<string, unknown>,
  revision: unknown,
): Promise<LimitSaveAnswer> {
  const body: Record<string, unknown> = { ...patch };
  if (revision !== undefined && revision !== null) body.expected_limits_revision = revision;
  return limitSaveAnswer(
    await sendJson("POST", "/settings", body, "settings save", { "X-Tarn-Mode": mode }),
  );
}

/** How often the backend has seen one settings key change (0: never); saves name it. */
export function keyRevisionOf(settings: Record<string, unknown>, key: string): number {
  const r = settings.settings_revisions;
  if (typeof r !== "object" || r === null) return 0;
  const v = (r as Record<string, unknown>)[key];
  return typeof v === "number" && Number.isInteger(v) ? v : 0;
}

/** The revision name of one member of a map the backend changes member by member. */
export const memberRevisionKey = (key: string, member: string) => `${key}/${member}`;

/** The revisions a change is planned from, as a save names them ("expected_revisions"). */
export function plannedRevisions(
  settings: Record<string, unknown>,
  names: readonly string[],
): Record<string, number> {
  return Object.fromEntries(names.map((n) => [n, keyRevisionOf(settings, n)]));
}

/** The revision key is the backend's choice; the known spellings are read in order. */
export function limitsRevisionOf(settings: Record<string, unknown>): unknown {
  for (const key of ["limits_revision", "enforced_limits_revision", "expected_limits_revision"]) {
    if (settings[key] !== undefined) return settings[key];
  }
  return null;
}

// ---- provider collectors -----------------------------------------------------------------------

export type CollectorAction = "validate" | "sync";

export const COLLECTOR_TIMEOUT_MS = 120_000;

export function collectorRunningText(name: string, action: CollectorAction): string {
  return action === "validate"
    ? `Validating ${name} collector credential...`
    : `Running ${name} collector sync now...`;
}

export function collectorResultText(
  name: string,
  action: CollectorAction,
  result: EndpointResult,
): string {
  if (result.status === null || (!result.ok && !isAnswerObject(result.data))) {
    const err = result.error && result.status === null ? result.error : detailOf(result, "");
    return `${name} ${action === "validate" ? "validation" : "sync"} request failed. ${err || "Backend collector diagnostics are unavailable right now."}`;
  }
  const data = (result.data ?? {}) as { ok?: unknown; delta?: Record<string, unknown> };
  if (action === "validate") {
    return data.ok === true
      ? `${name} credential validates against the backend collector path.`
      : withDetail(`${name} collector validation did not pass.`, result);
  }
  if (data.ok !== true) return withDetail(`${name} sync did not store live API telemetry.`, result);
  const delta = data.delta ?? {};
  const added = ["rows_added", "requests_added", "cost_added"].some(
    (k) => typeof delta[k] === "number" && (delta[k] as number) > 0,
  );
  return added
    ? `${name} sync completed and stored new live API telemetry.`
    : `${name} sync completed, but it did not add new live API rows.`;
}

/** The backend's reason (no key, key refused, report unreachable) after the fixed text. */
function withDetail(text: string, result: EndpointResult): string {
  const detail = detailOf(result, "");
  return detail ? `${text} ${detail}` : text;
}

function isAnswerObject(v: unknown): boolean {
  return typeof v === "object" && v !== null && "ok" in (v as object);
}

export async function runCollector(
  provider: string,
  action: CollectorAction,
): Promise<EndpointResult> {
  // A sync reads a week of paged reports from the provider: far longer than a poll may take.
  return sendJson(
    "POST",
    `/background/providers/${encodeURIComponent(provider)}/${action}`,
    undefined,
    `collector ${action}`,
    {},
    COLLECTOR_TIMEOUT_MS,
  );
}

// ---- terminal ----------------------------------------------------------------------------------

export const TERMINAL_CAP = 400;

export function appendCapped<T>(list: readonly T[], items: readonly T[], cap = TERMINAL_CAP): T[] {
  const next = list.concat(items);
  return next.length > cap ? next.slice(next.length - cap) : next;
}

/**
 * Adds feed entries that are not on screen yet (same "id" and "ts"), keeping the feed's order by
 * time: a reload after a reconnect shows each entry once.
 */
export function mergeFeed(
  list: readonly Record<string, unknown>[],
  items: readonly Record<string, unknown>[],
  cap = TERMINAL_CAP,
): Record<string, unknown>[] {
  const key = (e: Record<string, unknown>) => `${String(e.id ?? "")}@${String(e.ts ?? "")}`;
  const seen = new Set(list.filter((e) => e.id !== undefined).map(key));
  const fresh = items.filter((e) => e.id === undefined || !seen.has(key(e)));
  if (!fresh.length) return list as Record<string, unknown>[];
  const ts = (e: Record<string, unknown>) => (typeof e.ts === "number" ? e.ts : 0);
  const next = list.concat(fresh);
  next.sort((a, b) => ts(a) - ts(b));
  return next.length > cap ? next.slice(next.length - cap) : next;
}

export function terminalEntries(data: unknown): Record<string, unknown>[] {
  if (Array.isArray(data))
    return data.filter((e) => typeof e === "object" && e !== null) as Record<string, unknown>[];
  const o = (data ?? {}) as Record<string, unknown>;
  for (const key of ["entries", "lines", "events", "items"]) {
    if (Array.isArray(o[key])) return terminalEntries(o[key]);
  }
  return [];
}
