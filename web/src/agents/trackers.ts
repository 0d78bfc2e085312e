// Manual reset trackers: countdowns the user sets by hand for agents without telemetry.
export const TRACKERS_KEY = "tarn_agent_reset_trackers_v1";
export const TRACKERS_EVENT = "tarn:agent-trackers-changed";

export type TierName = "session" | "weekly";
export type SourceStatus = "Manual" | "Unknown" | "Not connected";

export interface TrackerTier {
  intervalSeconds: number;
  resetAt: number | null; // whole seconds since the epoch
  updatedAt: number | null; // ms
}

export interface Tracker {
  id: string;
  name: string;
  color: string;
  custom: boolean;
  sourceStatus: SourceStatus;
  session: TrackerTier;
  weekly: TrackerTier;
}

export interface TrackerStore {
  version: 2;
  trackers: Tracker[];
  dismissedDefaults: string[];
}

export const DEFAULT_INTERVAL: Record<TierName, number> = { session: 18000, weekly: 604800 };
export const MIN_INTERVAL = 60;
export const MAX_INTERVAL = 2592000;

const BUILTINS = [
  { id: "codex", name: "Codex", color: "#10B981", telemetry: true },
  { id: "claude-code", name: "Claude Code", color: "#D97706", telemetry: true },
  { id: "antigravity", name: "Google Antigravity", color: "#4285F4", telemetry: false },
] as const;

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const posInt = (v: unknown): number | null =>
  typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.floor(v) : null;

const freshTier = (tier: TierName): TrackerTier => ({
  intervalSeconds: DEFAULT_INTERVAL[tier],
  resetAt: null,
  updatedAt: null,
});

function readTier(raw: unknown, tier: TierName, forceDefault: boolean): TrackerTier {
  const o = isObj(raw) ? raw : {};
  const interval =
    typeof o.intervalSeconds === "number" && Number.isFinite(o.intervalSeconds)
      ? o.intervalSeconds
      : DEFAULT_INTERVAL[tier];
  return {
    intervalSeconds: forceDefault
      ? DEFAULT_INTERVAL[tier]
      : Math.min(MAX_INTERVAL, Math.max(MIN_INTERVAL, Math.round(interval))),
    resetAt: posInt(o.resetAt),
    updatedAt: posInt(o.updatedAt),
  };
}

const readStatus = (v: unknown): SourceStatus =>
  v === "Unknown" || v === "Not connected" ? v : "Manual";

function readTracker(raw: Obj, builtin: (typeof BUILTINS)[number] | undefined): Tracker {
  // The older single-window form kept flat interval, reset and update times.
  const legacy = !isObj(raw.session) && ("intervalSeconds" in raw || "resetAt" in raw);
  const session = legacy ? raw : raw.session;
  return {
    id: builtin ? builtin.id : String(raw.id).slice(0, 80),
    name: builtin
      ? builtin.name
      : typeof raw.name === "string" && raw.name.trim()
        ? raw.name.trim().slice(0, 48)
        : "Custom Tracker",
    color: builtin
      ? builtin.color
      : typeof raw.color === "string" && raw.color.length <= 20
        ? raw.color
        : "#818CF8",
    custom: !builtin,
    sourceStatus: readStatus(raw.sourceStatus),
    session: readTier(session, "session", Boolean(builtin)),
    weekly: legacy ? freshTier("weekly") : readTier(raw.weekly, "weekly", Boolean(builtin)),
  };
}

export function defaultTrackers(): TrackerStore {
  return { version: 2, trackers: BUILTINS.map((b) => readTracker({}, b)), dismissedDefaults: [] };
}

export function normalizeTrackers(raw: unknown): TrackerStore {
  if (!isObj(raw) || !Array.isArray(raw.trackers)) return defaultTrackers();
  const dismissed = Array.isArray(raw.dismissedDefaults)
    ? raw.dismissedDefaults.filter((id): id is string =>
        BUILTINS.some((b) => b.id === id && !b.telemetry),
      )
    : [];
  const stored = raw.trackers.filter(isObj);
  const trackers: Tracker[] = [];
  for (const b of BUILTINS) {
    if (dismissed.includes(b.id)) continue;
    trackers.push(readTracker(stored.find((t) => t.id === b.id) ?? {}, b));
  }
  const seen = new Set(trackers.map((t) => t.id));
  for (const t of stored) {
    if (typeof t.id !== "string" || !t.id || seen.has(t.id) || BUILTINS.some((b) => b.id === t.id))
      continue;
    seen.add(t.id);
    trackers.push(readTracker(t, undefined));
  }
  return { version: 2, trackers, dismissedDefaults: dismissed };
}

export const remainingSeconds = (t: TrackerTier, nowMs: number) =>
  t.resetAt === null ? 0 : Math.max(0, Math.floor(t.resetAt - nowMs / 1000));
export const isRunning = (t: TrackerTier, nowMs: number) => remainingSeconds(t, nowMs) > 0;
export const progress = (t: TrackerTier, nowMs: number) =>
  Math.min(1, Math.max(0, 1 - remainingSeconds(t, nowMs) / t.intervalSeconds));

type TierEdit = (t: TrackerTier, nowMs: number) => TrackerTier;
export const startNow: TierEdit = (t, now) => ({
  ...t,
  resetAt: Math.floor(now / 1000) + t.intervalSeconds,
  updatedAt: now,
});
export const setRemaining =
  (seconds: number): TierEdit =>
  (t, now) => ({
    ...t,
    resetAt: Math.floor(now / 1000) + Math.max(60, Math.floor(seconds)),
    updatedAt: now,
  });
export const setResetAt =
  (resetAtSec: number): TierEdit =>
  (t, now) => ({ ...t, resetAt: Math.floor(resetAtSec), updatedAt: now });
export const clearTier: TierEdit = (t, now) => ({ ...t, resetAt: null, updatedAt: now });

export function editTier(
  store: TrackerStore,
  id: string,
  tier: TierName,
  edit: TierEdit,
  nowMs: number,
): TrackerStore {
  return {
    ...store,
    trackers: store.trackers.map((t) => (t.id === id ? { ...t, [tier]: edit(t[tier], nowMs) } : t)),
  };
}

/** A custom tracker's window length; built-in windows are fixed and stay as they are. */
export function setTierInterval(
  store: TrackerStore,
  id: string,
  tier: TierName,
  seconds: number,
  nowMs: number,
): TrackerStore {
  const t = store.trackers.find((x) => x.id === id);
  if (!t?.custom) return store;
  const intervalSeconds = Math.min(MAX_INTERVAL, Math.max(MIN_INTERVAL, Math.round(seconds)));
  return editTier(store, id, tier, (x) => ({ ...x, intervalSeconds, updatedAt: nowMs }), nowMs);
}

export function addCustom(
  store: TrackerStore,
  nowMs: number,
  random: () => number = Math.random,
): TrackerStore {
  const suffix = Array.from({ length: 4 }, () => Math.floor(random() * 36).toString(36)).join("");
  const t = readTracker({ id: `custom-${nowMs}-${suffix}` }, undefined);
  return { ...store, trackers: [...store.trackers, t] };
}

/** Custom trackers are deleted; a built-in without telemetry is dismissed (restorable). */
export function removeTracker(store: TrackerStore, id: string): TrackerStore {
  const builtin = BUILTINS.find((b) => b.id === id);
  if (builtin && builtin.telemetry) return store;
  return {
    ...store,
    trackers: store.trackers.filter((t) => t.id !== id),
    dismissedDefaults: builtin
      ? [...new Set([...store.dismissedDefaults, id])]
      : store.dismissedDefaults,
  };
}

export function restoreDismissed(store: TrackerStore): TrackerStore {
  return normalizeTrackers({ ...store, dismissedDefaults: [] });
}

export function nextTrackerReset(
  store: TrackerStore,
  tier: TierName,
  nowMs: number,
): Tracker | null {
  const running = store.trackers.filter((t) => isRunning(t[tier], nowMs));
  running.sort(
    (a, b) =>
      a[tier].resetAt! - b[tier].resetAt! ||
      (b[tier].updatedAt ?? 0) - (a[tier].updatedAt ?? 0) ||
      (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
  return running[0] ?? null;
}
