const pad = (n: number) => String(n).padStart(2, "0");

export function countdownText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s === 0) return "Ready";
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (s >= 86400) return `${d}d ${pad(h)}h`;
  if (s >= 3600) return `${h}h ${pad(m)}m`;
  if (s >= 60) return `${m}m ${pad(s % 60)}s`;
  return `${s}s`;
}

export function intervalText(seconds: number): string {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (d > 0) return h ? `${d}d ${h}h` : `${d}d`;
  if (h > 0) return m ? `${h}h ${m}m` : `${h}h`;
  return `${m}m`;
}

/** Every unit down to the minute ("6d 23h 59m"), so a stated limit is the exact one. */
export function spanText(seconds: number): string {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const out = [d && `${d}d`, h && `${h}h`, m && `${m}m`].filter(Boolean).join(" ");
  return out || "under a minute";
}

export function relativeAge(atMs: number | null, nowMs: number): string {
  if (atMs === null || !Number.isFinite(atMs)) return "unknown";
  const s = Math.max(0, (nowMs - atMs) / 1000);
  if (s < 45) return "just now";
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))}m ago`;
  if (s < 48 * 3600) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function resetTimeText(atMs: number, nowMs: number): string {
  const at = new Date(atMs);
  const now = new Date(nowMs);
  const hm = `${pad(at.getHours())}:${pad(at.getMinutes())}`;
  if (at.toDateString() === now.toDateString()) return hm;
  if (atMs - nowMs < 7 * 86400_000 && atMs > nowMs)
    return `${at.toLocaleDateString("en-US", { weekday: "short" })} ${hm}`;
  return `${at.toLocaleDateString("en-US", { month: "short", day: "numeric" })} ${hm}`;
}
