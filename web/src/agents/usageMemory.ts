import {
  hasWindows,
  parseTime,
  readingFrom,
  type AgentProvider,
  type AgentReading,
  type TierName,
  type UsageWindow,
} from "./usage";

export const LAST_TRUSTWORTHY_KEY = "tarn_agent_usage_last_trustworthy_v1";
type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export const ANSWER_KEYS: Record<AgentProvider, string> = {
  codex: "codex",
  "claude-code": "claude_code",
};

const RESET_APART_MS = 60_000;

/** Per window, keeps the more trustworthy of the remembered and the new Claude Code reading. */
export function mergeClaude(answer: Obj, remembered: Obj | null, nowMs: number): Obj {
  if (!remembered) return answer;
  const out: Obj = { ...answer };
  let newestAt = -Infinity;
  let newestFrom: Obj = answer;
  for (const key of ["five_hour", "seven_day"]) {
    const a = isObj(answer[key]) ? (answer[key] as Obj) : null;
    const r = isObj(remembered[key]) ? (remembered[key] as Obj) : null;
    let pick: Obj | null = a;
    let from = answer;
    if (!a && r) {
      const reset = parseTime(r.resets_at);
      if (reset !== null && reset > nowMs) {
        pick = { ...r, retained: true };
        from = remembered;
      }
    } else if (a && r) {
      const ra = parseTime(a.resets_at);
      const rr = parseTime(r.resets_at);
      const ua = typeof a.used_percent === "number" ? a.used_percent : -1;
      const ur = typeof r.used_percent === "number" ? r.used_percent : -1;
      if (ra !== null && rr !== null && Math.abs(ra - rr) > RESET_APART_MS) {
        if (rr > ra) [pick, from] = [r, remembered];
      } else if (ua !== ur) {
        if (ur > ua) [pick, from] = [r, remembered];
      } else {
        const noTimes =
          ra === null &&
          rr === null &&
          parseTime(a.captured_at) === null &&
          parseTime(r.captured_at) === null;
        const answerSeenLater =
          (parseTime(answer.source_seen_at) ?? -1) > (parseTime(remembered.source_seen_at) ?? -1);
        if (!(noTimes && answerSeenLater)) [pick, from] = [r, remembered];
      }
    }
    if (pick) {
      out[key] = pick;
      const at = parseTime(pick.captured_at) ?? parseTime(pick.source_seen_at) ?? -1;
      if (at > newestAt) [newestAt, newestFrom] = [at, from];
    } else delete out[key];
  }
  const seenA = parseTime(answer.source_seen_at);
  const seenR = parseTime(remembered.source_seen_at);
  if (seenA !== null || seenR !== null)
    out.source_seen_at = Math.max(seenA ?? -Infinity, seenR ?? -Infinity);
  out.writer = newestFrom.writer ?? null;
  out.shim_version = newestFrom.shim_version ?? null;
  return out;
}

export interface ResolvedUsage {
  readings: Record<AgentProvider, AgentReading>;
  remember: Obj;
}

/** The readings to show from one answer and the memory of the last trustworthy ones. */
export function resolveUsage(answer: unknown, memory: unknown, nowMs: number): ResolvedUsage {
  const a = isObj(answer) ? answer : {};
  const m = isObj(memory) ? { ...memory } : {};
  const readings = {} as Record<AgentProvider, AgentReading>;
  for (const provider of ["codex", "claude-code"] as AgentProvider[]) {
    const key = ANSWER_KEYS[provider];
    const entry = isObj(a[key]) ? (a[key] as Obj) : null;
    const remembered = isObj(m[key]) ? (m[key] as Obj) : null;
    if (entry && entry.status === "ok" && hasWindows(provider, entry)) {
      const use = provider === "claude-code" ? mergeClaude(entry, remembered, nowMs) : entry;
      m[key] = use;
      readings[provider] = readingFrom(provider, use, nowMs, false);
    } else if (remembered && remembered.status === "ok") {
      readings[provider] = readingFrom(provider, remembered, nowMs, true);
    } else {
      readings[provider] = readingFrom(
        provider,
        entry ?? { status: "missing", reason: "no_answer" },
        nowMs,
      );
    }
  }
  return { readings, remember: m };
}

export type ShownTiers = Partial<Record<string, UsageWindow>>;

/** Within one reset time a tier never shows less use than it already showed (not for Codex). */
export function applyMonotonic(
  reading: AgentReading,
  shown: ShownTiers,
): { reading: AgentReading; shown: ShownTiers } {
  if (reading.provider === "codex") return { reading, shown };
  const next: ShownTiers = { ...shown };
  const out = { ...reading };
  for (const tier of ["session", "weekly"] as TierName[]) {
    const w = reading[tier];
    if (!w) continue;
    const key = `${reading.provider}:${tier}`;
    const prev = shown[key];
    if (
      prev &&
      prev.resetAtMs !== null &&
      prev.resetAtMs === w.resetAtMs &&
      prev.usedPercent > w.usedPercent
    ) {
      out[tier] = {
        ...w,
        usedPercent: prev.usedPercent,
        capturedAtMs: prev.capturedAtMs,
        sourceClass: prev.sourceClass,
        exhausted: prev.usedPercent >= 100,
      };
    } else next[key] = w;
  }
  return { reading: out, shown: next };
}

/** The earliest observed, future reset of a tier among trustworthy readings. */
export function nextReset(
  readings: AgentReading[],
  tier: TierName,
  nowMs: number,
): AgentReading | null {
  const rank = (r: AgentReading) => (r[`${tier}Confidence`] === "live" ? 0 : 1);
  const candidates = readings.filter((r) => {
    const w = r[tier];
    const c = r[`${tier}Confidence`];
    return (
      w &&
      w.resetAtMs !== null &&
      w.resetAtMs > nowMs &&
      !w.resetProjected &&
      (c === "live" || c === "last-known")
    );
  });
  candidates.sort(
    (x, y) =>
      x[tier]!.resetAtMs! - y[tier]!.resetAtMs! ||
      rank(x) - rank(y) ||
      (x.provider === "codex" ? -1 : 1) - (y.provider === "codex" ? -1 : 1),
  );
  return candidates[0] ?? null;
}

const SESSION_MS = 5 * 3600_000;
const WEEK_MS = 168 * 3600_000;

/** Synthetic rows for the demo modes: windows aligned to the epoch, use rising through each. */
export function demoReadings(nowMs: number): Record<AgentProvider, AgentReading> {
  const win = (len: number, peak: number, minutes: number) => {
    const start = Math.floor(nowMs / len) * len;
    const used = Math.round(((nowMs - start) / len) * peak * 10) / 10;
    return {
      used_percent: used,
      window_minutes: minutes,
      resets_at: (start + len) / 1000,
      captured_at: nowMs,
    };
  };
  const base = {
    status: "ok",
    source_class: "demo_synthetic",
    captured_at: nowMs,
    source_seen_at: nowMs,
  };
  const codex = readingFrom(
    "codex",
    { ...base, primary: win(SESSION_MS, 72, 300), secondary: win(WEEK_MS, 64, 10080) },
    nowMs,
  );
  const claude = readingFrom(
    "claude-code",
    { ...base, five_hour: win(SESSION_MS, 58, 300), seven_day: win(WEEK_MS, 41, 10080) },
    nowMs,
  );
  return {
    codex: { ...codex, telemetryStatus: "Demo" },
    "claude-code": { ...claude, telemetryStatus: "Demo" },
  };
}
