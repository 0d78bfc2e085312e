import { useEffect, useMemo, useState } from "react";
import type { ViewProps } from "../viewProps";
import { catalogue } from "../../catalogue";
import { floorText, spend } from "../../telemetry/spend";
import { getJson } from "../api";
import { Card, FreshnessNote, fmtInt } from "../ui";
import { figureState, knownAt } from "../health";
import { averagePerDay, usagePoints, type SeriesPoint, type UsagePoint } from "../series";
import {
  compactTokens,
  DailySpendChart,
  localTick,
  TimeChart,
  type ChartSeries,
} from "./TimeChart";

export { seriesPoints } from "../series";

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
    return { label: localTick(h * HOUR, "hour"), value: byHour.get(h) ?? 0 };
  });
}

function trend(amounts: number[]): string {
  const avg = amounts.length ? amounts.reduce((a, b) => a + b, 0) / amounts.length : 0;
  const last = amounts.slice(-7);
  const avg7 = last.length ? last.reduce((a, b) => a + b, 0) / last.length : 0;
  if (!(avg > 0) || amounts.length < 8) return "--";
  return avg7 > avg * 1.15 ? "rising" : avg7 < avg * 0.85 ? "falling" : "steady";
}

interface ProviderSeriesData {
  provider: string;
  points: UsagePoint[] | null;
}

function useProviderSeries(providers: string[]): ProviderSeriesData[] {
  const key = providers.join(",");
  const [series, setSeries] = useState<ProviderSeriesData[]>([]);
  useEffect(() => {
    let alive = true;
    const list = key ? key.split(",") : [];
    void Promise.all(
      list.map((provider) =>
        getJson(
          `/stats/usage_series?source=live&hours=24&provider=${encodeURIComponent(provider)}`,
          "usage series unavailable",
        ).then((r) => ({ provider, points: r.ok ? usagePoints(r.data) : null })),
      ),
    ).then((all) => alive && setSeries(all));
    return () => {
      alive = false;
    };
  }, [key]);
  return series;
}

const tokensText = (v: number) => `${fmtInt(v)} tok`;

function ProviderSeriesCard({ providers }: { providers: string[] }) {
  const series = useProviderSeries(providers);
  const chart = useMemo(() => {
    const loaded = series.filter((s) => s.points && s.points.length);
    const x = loaded[0]?.points?.map((p) => p.start) ?? [];
    return {
      x,
      series: loaded.map<ChartSeries>((s) => ({
        label: catalogue.provider(s.provider).name,
        color: catalogue.provider(s.provider).color,
        values: x.map((t) => s.points!.find((p) => p.start === t)?.tokens ?? null),
      })),
    };
  }, [series]);
  if (!series.length && providers.length) return <p className="muted">Loading the usage series…</p>;
  // A read that failed is not a provider without usage.
  const failed = series
    .filter((s) => s.points === null)
    .map((s) => catalogue.provider(s.provider).name);
  return (
    <Card title="Tokens per hour by provider · last 24 hours (local time)">
      {failed.length > 0 && (
        <p className="error" data-testid="usage-series-failed">
          The usage series of {failed.join(", ")} is unavailable: the backend did not answer for it.
        </p>
      )}
      {chart.x.length ? (
        <TimeChart
          title="Tokens per hour"
          x={chart.x}
          series={chart.series}
          kind="line"
          format={tokensText}
          axisFormat={compactTokens}
          step="hour"
        />
      ) : failed.length === series.length && series.length > 0 ? null : (
        <p className="muted">No usage series yet.</p>
      )}
      <table className="table" data-testid="provider-series">
        <thead>
          <tr>
            <th scope="col">Provider</th>
            <th scope="col">Requests</th>
            <th scope="col">Tokens</th>
            <th scope="col">Spend</th>
          </tr>
        </thead>
        <tbody>
          {series.map(({ provider, points }) => {
            const cost = points?.reduce((a, p) => a + (p.cost ?? 0), 0) ?? null;
            const partial = points?.some((p) => p.partial) ?? false;
            return (
              <tr key={provider}>
                <td>{catalogue.provider(provider).name}</td>
                <td className="mono">
                  {points ? fmtInt(points.reduce((a, p) => a + p.requests, 0)) : "--"}
                </td>
                <td className="mono">
                  {points ? fmtInt(points.reduce((a, p) => a + p.tokens, 0)) : "--"}
                </td>
                <td className="mono">{points ? floorText(spend(cost, partial)) : "unavailable"}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </Card>
  );
}

export default function AnalysisView({ data, mode }: ViewProps) {
  const rows = data.spending;
  const avg = averagePerDay(rows);
  // The trend compares the last week with the days since traffic began, not with empty days.
  const amounts = rows
    .slice(rows.length - avg.days)
    .map((r) => (typeof r.amount === "number" ? r.amount : 0));
  const providers = Object.keys(data.providers).sort();
  const spending = figureState(mode, data.snapshot, "spending");
  return (
    <div className="view-body">
      <h1>Analysis</h1>
      <Card title="Spend per day (local days)">
        <FreshnessNote
          state={spending}
          what="The spending rows"
          since={knownAt(data.snapshot, "spending")}
        />
        {spending === "unknown" ? null : (
          <DailySpendChart rows={rows} empty="No spending rows yet." />
        )}
        <dl className="facts">
          <dt>Average per day</dt>
          <dd className="mono" data-testid="average-per-day">
            {floorText(avg)}
            {avg.days > 0 && (
              <span className="muted">
                {" "}
                over {avg.days} day{avg.days > 1 ? "s" : ""}
              </span>
            )}
          </dd>
          <dt>Trend (last 7 days against the period)</dt>
          <dd>{trend(amounts)}</dd>
        </dl>
      </Card>
      {mode === "live" ? (
        <ProviderSeriesCard providers={providers} />
      ) : (
        <p className="muted">Per-provider series are read from live telemetry only.</p>
      )}
    </div>
  );
}
