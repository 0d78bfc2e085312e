import { spend, type SpendValue } from "../telemetry/spend";

export interface DaySeries {
  x: number[];
  values: (number | null)[];
  partial: boolean[];
}

/** Local midnight of a "YYYY-MM-DD" day, in milliseconds. */
export function localDayStart(day: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(day);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() : null;
}

/** The spending rows as a chart series: unknown days stay gaps, floors are marked. */
export function dailySpendSeries(rows: Record<string, unknown>[]): DaySeries {
  const out: DaySeries = { x: [], values: [], partial: [] };
  for (const r of rows) {
    const start = localDayStart(String(r.day ?? r.date ?? ""));
    if (start === null) continue;
    out.x.push(start);
    out.values.push(typeof r.amount === "number" ? r.amount : null);
    out.partial.push(
      r.amount_partial === true ||
        (typeof r.amount_unknown_rows === "number" && r.amount_unknown_rows > 0),
    );
  }
  return out;
}

const hasTraffic = (r: Record<string, unknown>) =>
  (typeof r.requests === "number" && r.requests > 0) ||
  (typeof r.amount === "number" && r.amount > 0) ||
  (typeof r.amount_unknown_rows === "number" && r.amount_unknown_rows > 0);

/**
 * Average spend per day over the days since the first day with traffic (today included), not
 * over the whole window: one day of data is one day's average. A floor when any day is partial
 * or unknown; unknown without any traffic.
 */
export function averagePerDay(rows: Record<string, unknown>[]): SpendValue & { days: number } {
  const first = rows.findIndex(hasTraffic);
  if (first < 0) return { ...spend(null), days: 0 };
  const span = rows.slice(first);
  let sum = 0;
  let partial = false;
  for (const r of span) {
    if (typeof r.amount === "number") sum += r.amount;
    else if (hasTraffic(r)) partial = true;
    if (r.amount_partial === true) partial = true;
  }
  return { ...spend(sum / span.length, partial), days: span.length };
}

export interface SeriesPoint {
  start: number | null;
  label: string;
  requests: number;
  tokens: number;
  cost: number | null;
  partial: boolean;
}

/** The points of a "/stats/usage_series" answer; unknown costs stay null and mark the point. */
export function seriesPoints(data: unknown): SeriesPoint[] {
  const points = (data as { points?: unknown } | null)?.points;
  if (!Array.isArray(points)) return [];
  return points
    .filter((p): p is Record<string, unknown> => typeof p === "object" && p !== null)
    .map((p) => ({
      start: typeof p.start === "number" ? p.start : null,
      label: String(p.start_iso ?? p.day ?? p.start ?? ""),
      requests: typeof p.requests === "number" ? p.requests : 0,
      tokens: typeof p.tokens === "number" ? p.tokens : 0,
      cost: typeof p.cost === "number" ? p.cost : null,
      partial:
        p.cost_partial === true ||
        (typeof p.cost_unknown_rows === "number" && p.cost_unknown_rows > 0),
    }));
}

export type UsagePoint = SeriesPoint & { start: number };

/** The points that carry their slot's start, as the charts need them. */
export function usagePoints(data: unknown): UsagePoint[] {
  return seriesPoints(data).filter((p): p is UsagePoint => p.start !== null);
}
