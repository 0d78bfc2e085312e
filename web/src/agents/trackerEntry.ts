// What the user types into the reset tracker editor, read into the store's terms. Every reader
// answers either a value inside the store's bounds or a sentence saying what is wrong, so the
// editor can refuse a bad entry without touching the tracker.
import { spanText } from "./timeText";
import {
  editTier,
  MAX_INTERVAL,
  MIN_INTERVAL,
  setRemaining,
  setResetAt,
  setTierInterval,
  type TierName,
  type TrackerStore,
} from "./trackers";

export type Entry<T> = { ok: true; value: T } | { ok: false; error: string };

const UNITS: [RegExp, number][] = [
  [/^(s|secs?|seconds?)$/, 1],
  [/^(m|mins?|minutes?)$/, 60],
  [/^(h|hrs?|hours?)$/, 3600],
  [/^(d|days?)$/, 86400],
];
const EXAMPLES = "like 90m, 2h 30m or 3d";

/** "90" (minutes), "90m", "1.5h", "2h 30m", "3d 4h" → whole seconds. */
export function parseDuration(text: string): Entry<number> {
  const t = text.trim().toLowerCase();
  if (!t) return { ok: false, error: `Enter a time, ${EXAMPLES}.` };
  const unreadable = {
    ok: false as const,
    error: `“${text.trim().slice(0, 40)}” is not a time Tarn can read; use minutes, hours or days, ${EXAMPLES}.`,
  };
  const parts = /^\d+(\.\d+)?$/.test(t)
    ? [[t, t, "m"]]
    : [...t.matchAll(/(\d+(?:\.\d+)?)\s*([a-z]+)\s*/g)];
  if (!parts.length || parts.map((p) => p[0]).join("") !== t) return unreadable;
  let seconds = 0;
  for (const [, amount, unit] of parts) {
    const factor = UNITS.find(([re]) => re.test(unit!))?.[1];
    if (factor === undefined) return unreadable;
    seconds += Number(amount) * factor;
  }
  return Number.isFinite(seconds) ? { ok: true, value: Math.round(seconds) } : unreadable;
}

/**
 * The longest time left the user may set by hand: one minute short of the window, so a tier
 * set by hand never claims a whole fresh window (4h 59m and 6d 23h 59m for the default ones).
 */
export const manualCap = (intervalSeconds: number) => Math.max(MIN_INTERVAL, intervalSeconds - 60);

function withinCap(seconds: number, tier: TierName, intervalSeconds: number): Entry<number> {
  if (seconds < 60) return { ok: false, error: "At least 1 minute must remain." };
  const cap = manualCap(intervalSeconds);
  if (seconds > cap)
    return {
      ok: false,
      error: `The ${tier} window is ${spanText(intervalSeconds)}: at most ${spanText(cap)} can remain.`,
    };
  return { ok: true, value: seconds };
}

/** A typed time left → seconds left. */
export function remainingEntry(
  text: string,
  tier: TierName,
  intervalSeconds: number,
): Entry<number> {
  const d = parseDuration(text);
  return d.ok ? withinCap(d.value, tier, intervalSeconds) : d;
}

const LOCAL = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?$/;

/** A local date and time ("2027-01-04T18:30", as a datetime-local field gives it) → epoch seconds. */
export function resetAtEntry(
  text: string,
  tier: TierName,
  intervalSeconds: number,
  nowMs: number,
): Entry<number> {
  const m = LOCAL.exec(text.trim());
  if (!m) return { ok: false, error: "Enter the reset as a local date and time." };
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0)) as number[];
  const at = new Date(y!, mo! - 1, d!, h!, mi!, s!);
  // Rolled-over dates (31 April) and clock-change gaps come back as another wall time.
  if (
    at.getFullYear() !== y ||
    at.getMonth() !== mo! - 1 ||
    at.getDate() !== d ||
    at.getHours() !== h ||
    at.getMinutes() !== mi
  )
    return { ok: false, error: `${text.trim()} is not a local time that exists.` };
  const resetAt = Math.floor(at.getTime() / 1000);
  const away = resetAt - Math.floor(nowMs / 1000);
  if (away <= 0) return { ok: false, error: "That time has already passed." };
  const left = withinCap(away, tier, intervalSeconds);
  if (!left.ok) return { ok: false, error: `That reset is ${spanText(away)} away. ${left.error}` };
  return { ok: true, value: resetAt };
}

/** A custom tracker's window length → seconds, 1 minute to 30 days. */
export function intervalEntry(text: string): Entry<number> {
  const d = parseDuration(text);
  if (!d.ok) return d;
  if (d.value < MIN_INTERVAL) return { ok: false, error: "A window is at least 1 minute long." };
  if (d.value > MAX_INTERVAL) return { ok: false, error: "A window is at most 30 days long." };
  return d;
}

export interface TierForm {
  left: string;
  at: string;
  length: string;
}

/**
 * One submission of the tracker editor: a time left or a reset time, and for a custom tracker
 * its window length. Read whole before anything changes, so an error in any part leaves the
 * store as it was.
 */
export function applyTierForm(
  store: TrackerStore,
  id: string,
  tier: TierName,
  form: TierForm,
  nowMs: number,
): { ok: true; store: TrackerStore } | { ok: false; error: string } {
  const tracker = store.trackers.find((t) => t.id === id);
  if (!tracker) return { ok: false, error: "This tracker no longer exists." };
  const [left, at, length] = [form.left.trim(), form.at.trim(), form.length.trim()];
  if (left && at) return { ok: false, error: "Give either a time left or a reset time, not both." };
  if (!left && !at && !length)
    return { ok: false, error: "Enter a time left, a reset time or a window length." };
  let interval = tracker[tier].intervalSeconds;
  let next = store;
  if (length) {
    if (!tracker.custom)
      return {
        ok: false,
        error: `${tracker.name}'s windows are fixed; only the time left can be set.`,
      };
    const l = intervalEntry(length);
    if (!l.ok) return l;
    interval = l.value;
    next = setTierInterval(next, id, tier, interval, nowMs);
  }
  if (left) {
    const r = remainingEntry(left, tier, interval);
    if (!r.ok) return r;
    next = editTier(next, id, tier, setRemaining(r.value), nowMs);
  } else if (at) {
    const r = resetAtEntry(at, tier, interval, nowMs);
    if (!r.ok) return r;
    next = editTier(next, id, tier, setResetAt(r.value), nowMs);
  }
  return { ok: true, store: next };
}
