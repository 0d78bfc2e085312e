// Coding-agent quota readings as the backend reports them, graded by freshness so that an old
// reading is never shown as live and unknown values never read as zero.
export type AgentProvider = "codex" | "claude-code";
export type TelemetryStatus =
  "Connected" | "Local Snapshot" | "Stale" | "Unknown" | "Unavailable" | "Demo";
export type Confidence = "none" | "rolled" | "last-known" | "live";
export type TierName = "session" | "weekly";

export const SKEW_MS = 120_000;
export const CODEX_FRESH_MS = 21_600_000;
export const CODEX_ACCOUNT_FRESH_MS = 300_000;
export const CLAUDE_FRESH_MS = 300_000;

export interface UsageWindow {
  usedPercent: number;
  windowMinutes: number | null;
  resetAtMs: number | null;
  resetProjected: boolean;
  exhausted: boolean;
  capturedAtMs: number | null;
  sourceClass: string | null;
}

export interface AgentReading {
  provider: AgentProvider;
  available: boolean;
  sourceClass: string | null;
  sourceFile: string | null;
  capturedAtMs: number | null;
  sourceSeenAtMs: number | null;
  session: UsageWindow | null;
  weekly: UsageWindow | null;
  limitReachedType: string | null;
  writer: string | null;
  reason: string | null;
  freshMs: number;
  sourceRetained: boolean;
  semantics: "remaining" | "used";
  sourceLive: boolean;
  telemetryStatus: TelemetryStatus;
  sessionConfidence: Confidence;
  weeklyConfidence: Confidence;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);

/** Seconds below 1e12, milliseconds above; ISO texts; anything else unknown. */
export function parseTime(v: unknown): number | null {
  if (typeof v === "number") {
    if (!Number.isFinite(v) || v <= 0) return null;
    return v < 1e12 ? v * 1000 : v;
  }
  if (typeof v !== "string") return null;
  const t = v.trim();
  if (/^\d+(\.\d+)?$/.test(t)) return parseTime(Number(t));
  if (!t) return null;
  const ms = Date.parse(t.replace(/Z$/, "+00:00"));
  return Number.isFinite(ms) ? ms : null;
}

export function parseWindow(
  raw: unknown,
  inherited: Partial<UsageWindow> = {},
): UsageWindow | null {
  if (!isObj(raw)) return null;
  const used = raw.used_percent;
  if (typeof used !== "number" || !Number.isFinite(used) || used < 0 || used > 100) return null;
  const minutes =
    typeof raw.window_minutes === "number" && raw.window_minutes > 0 ? raw.window_minutes : null;
  return {
    usedPercent: used,
    windowMinutes: minutes,
    resetAtMs: parseTime(raw.resets_at),
    resetProjected: raw.reset_projected === true,
    exhausted: used >= 100,
    capturedAtMs: parseTime(raw.captured_at) ?? inherited.capturedAtMs ?? null,
    sourceClass: text(raw.source_class) ?? inherited.sourceClass ?? null,
  };
}

export function windowState(w: UsageWindow, nowMs: number): "valid" | "rolled" {
  if (w.resetAtMs === null) return "valid";
  return w.resetAtMs > nowMs - SKEW_MS ? "valid" : "rolled";
}

export function freshWindowMs(provider: AgentProvider, sourceClass: string | null): number {
  if (provider === "claude-code") return CLAUDE_FRESH_MS;
  return sourceClass === "codex_account_rate_limits" ? CODEX_ACCOUNT_FRESH_MS : CODEX_FRESH_MS;
}

export function tierConfidence(
  w: UsageWindow | null,
  capturedAtMs: number | null,
  freshMs: number,
  retained: boolean,
  nowMs: number,
): Confidence {
  if (!w) return "none";
  if (windowState(w, nowMs) === "rolled") return "rolled";
  const at = w.capturedAtMs ?? capturedAtMs;
  if (at === null || at > nowMs + SKEW_MS) return "last-known";
  if (!retained && nowMs - at <= freshMs) return "live";
  return "last-known";
}

function codexTiers(entry: Obj): { session: UsageWindow | null; weekly: UsageWindow | null } {
  const inherited = {
    capturedAtMs: parseTime(entry.captured_at),
    sourceClass: text(entry.source_class),
  };
  const windows = [parseWindow(entry.primary, inherited), parseWindow(entry.secondary, inherited)];
  let session = windows.find((w) => w?.windowMinutes === 300) ?? null;
  let weekly = windows.find((w) => w?.windowMinutes === 10080) ?? null;
  if (!session && !weekly) {
    // Older logs name no window length: primary is the session window by convention.
    session = windows[0]?.windowMinutes === null ? windows[0] : null;
    weekly = windows[1]?.windowMinutes === null ? windows[1] : null;
  }
  if (!session && !weekly && isObj(entry.rate_limits_by_limit_id)) {
    for (const v of Object.values(entry.rate_limits_by_limit_id)) {
      if (!isObj(v)) continue;
      const t = codexTiers({
        ...v,
        captured_at: entry.captured_at,
        source_class: entry.source_class,
      });
      if (t.session || t.weekly) return t;
    }
  }
  return { session, weekly };
}

/** Claude Code windows carry their own provenance; pushed status lines have no capture time. */
export function normalizeClaudeEntry(entry: Obj): Obj {
  const out: Obj = { ...entry };
  let newest: { at: number; w: Obj } | null = null;
  for (const key of ["five_hour", "seven_day"]) {
    const w = entry[key];
    if (!isObj(w)) continue;
    const sourceClass = text(w.source_class) ?? text(entry.source_class);
    const norm: Obj = {
      ...w,
      source_class: sourceClass,
      source_file: w.source_file ?? entry.source_file ?? null,
      source_seen_at: w.source_seen_at ?? entry.source_seen_at ?? null,
      captured_at:
        sourceClass === "claude_statusline_push"
          ? null
          : (w.captured_at ?? entry.captured_at ?? null),
    };
    out[key] = norm;
    const at = parseTime(norm.captured_at);
    if (at !== null && (!newest || at > newest.at)) newest = { at, w: norm };
  }
  if (newest) {
    out.captured_at = newest.w.captured_at;
    out.source_class = newest.w.source_class;
    out.source_file = newest.w.source_file;
  }
  return out;
}

export function hasWindows(provider: AgentProvider, entry: unknown): boolean {
  if (!isObj(entry)) return false;
  if (provider === "claude-code")
    return parseWindow(entry.five_hour) !== null || parseWindow(entry.seven_day) !== null;
  const t = codexTiers(entry);
  return t.session !== null || t.weekly !== null;
}

export function readingFrom(
  provider: AgentProvider,
  raw: unknown,
  nowMs: number,
  retained = false,
): AgentReading {
  const entry = isObj(raw) ? (provider === "claude-code" ? normalizeClaudeEntry(raw) : raw) : {};
  const available = isObj(raw) && raw.status === "ok";
  const sourceClass = text(entry.source_class);
  const capturedAtMs = parseTime(entry.captured_at);
  const sourceSeenAtMs = parseTime(entry.source_seen_at) ?? capturedAtMs;
  let session: UsageWindow | null;
  let weekly: UsageWindow | null;
  if (provider === "codex") ({ session, weekly } = codexTiers(entry));
  else {
    session = parseWindow(entry.five_hour);
    weekly = parseWindow(entry.seven_day);
  }
  const freshMs = freshWindowMs(provider, sourceClass);
  const sessionConfidence = tierConfidence(session, capturedAtMs, freshMs, retained, nowMs);
  const weeklyConfidence = tierConfidence(weekly, capturedAtMs, freshMs, retained, nowMs);
  const sourceLive =
    !retained &&
    sourceSeenAtMs !== null &&
    sourceSeenAtMs <= nowMs + SKEW_MS &&
    nowMs - sourceSeenAtMs <= freshMs;
  let status: TelemetryStatus;
  if (!available) status = "Unavailable";
  else if (!session && !weekly) status = "Unknown";
  else if (capturedAtMs === null) status = provider === "claude-code" ? "Stale" : "Unknown";
  else if (capturedAtMs > nowMs + SKEW_MS || nowMs - capturedAtMs > freshMs) status = "Stale";
  else if (sessionConfidence === "live" || weeklyConfidence === "live") status = "Connected";
  else status = "Stale";
  if (provider === "claude-code" && status === "Connected") status = "Local Snapshot";
  return {
    provider,
    available,
    sourceClass,
    sourceFile: text(entry.source_file),
    capturedAtMs,
    sourceSeenAtMs,
    session,
    weekly,
    limitReachedType: text(entry.rate_limit_reached_type),
    writer: text(entry.writer),
    reason: text(entry.reason),
    freshMs,
    sourceRetained: retained,
    semantics: provider === "codex" ? "remaining" : "used",
    sourceLive,
    telemetryStatus: status,
    sessionConfidence,
    weeklyConfidence,
  };
}
