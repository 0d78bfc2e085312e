import { useEffect, useState } from "react";
import type { ViewProps } from "../App";
import { catalogue } from "../../catalogue";
import { moneyText } from "../../cockpit/spend";
import { getJson } from "../api";
import { Card, fmtInt } from "../ui";
import { Bars, dailyBars } from "./Bars";

interface SeriesPoint {
  start: number | null;
  label: string;
  requests: number;
  tokens: number;
  cost: number | null;
  partial: boolean;
}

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

const HOUR = 3_600_000;

/** The backend lists only hours with traffic; the chart shows all 24, empty ones at zero. */
export function hourlySlots(
  points: SeriesPoint[],
  nowMs: number,
  hours = 24,
): { label: string; value: number }[] {
  const byHour = new Map(
    points.filter((p) => p.start !== null).map((p) => [Math.floor(p.start! / HOUR), p.tokens]),
  );
  const last = Math.floor(nowMs / HOUR);
  return Array.from({ length: hours }, (_, i) => {
    const h = last - hours + 1 + i;
    return { label: new Date(h * HOUR).toISOString().slice(11, 16), value: byHour.get(h) ?? 0 };
  });
}

function trend(amounts: number[]): string {
  const avg = amounts.length ? amounts.reduce((a, b) => a + b, 0) / amounts.length : 0;
  const last = amounts.slice(-7);
  const avg7 = last.length ? last.reduce((a, b) => a + b, 0) / last.length : 0;
  if (!(avg > 0)) return "--";
  return avg7 > avg * 1.15 ? "rising" : avg7 < avg * 0.85 ? "falling" : "steady";
}

function ProviderSeries({ provider }: { provider: string }) {
  const [points, setPoints] = useState<SeriesPoint[] | null>(null);
  const [asOf, setAsOf] = useState(0);
  useEffect(() => {
    let alive = true;
    void getJson(
      `/stats/usage_series?source=live&hours=24&provider=${encodeURIComponent(provider)}`,
      "usage series unavailable",
    ).then((r) => {
      if (!alive) return;
      setAsOf(Date.now());
      setPoints(r.ok ? seriesPoints(r.data) : []);
    });
    return () => {
      alive = false;
    };
  }, [provider]);
  const name = catalogue.provider(provider).name;
  if (!points) return <p className="muted">Loading {name}…</p>;
  const cost = points.reduce((a, p) => a + (p.cost ?? 0), 0);
  const partial = points.some((p) => p.partial || p.cost === null);
  return (
    <Card title={`${name} · last 24 hours`}>
      {points.length ? (
        <Bars
          bars={hourlySlots(points, asOf)}
          title={`${name} tokens per hour`}
          format={(v) => `${fmtInt(v)} tok`}
        />
      ) : (
        <p className="muted">No traffic in the last 24 hours.</p>
      )}
      <dl className="facts">
        <dt>Requests</dt>
        <dd className="mono">{fmtInt(points.reduce((a, p) => a + p.requests, 0))}</dd>
        <dt>Tokens</dt>
        <dd className="mono">{fmtInt(points.reduce((a, p) => a + p.tokens, 0))}</dd>
        <dt>Spend</dt>
        <dd className="mono">
          {partial ? "≥" : ""}
          {moneyText(cost)}
        </dd>
      </dl>
    </Card>
  );
}

export default function AnalysisView({ data, mode }: ViewProps) {
  const rows = data.spending;
  const amounts = rows.map((r) => (typeof r.amount === "number" ? r.amount : 0));
  const avg = amounts.length ? amounts.reduce((a, b) => a + b, 0) / amounts.length : 0;
  const providers = Object.keys(data.providers);
  return (
    <div className="view-body">
      <h1>Analysis</h1>
      <Card title="Spend per day">
        {rows.length ? (
          <Bars bars={dailyBars(rows)} title="Daily spend" format={moneyText} />
        ) : (
          <p className="muted">No usage series yet.</p>
        )}
        <dl className="facts">
          <dt>Average per day</dt>
          <dd className="mono">{moneyText(avg)}</dd>
          <dt>Trend (last 7 days against the period)</dt>
          <dd>{trend(amounts)}</dd>
        </dl>
      </Card>
      {mode === "live" ? (
        providers.map((p) => <ProviderSeries key={p} provider={p} />)
      ) : (
        <p className="muted">Per-provider series are read from live telemetry only.</p>
      )}
    </div>
  );
}
