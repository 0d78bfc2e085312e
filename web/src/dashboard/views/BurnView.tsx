import { useEffect, useMemo, useState } from "react";
import type { ViewProps } from "../viewProps";
import { catalogue } from "../../catalogue";
import { VisibilityPoller } from "../../telemetry/poller";
import { isRecord } from "../../telemetry/settings";
import { floorText, moneyText, spend } from "../../telemetry/spend";
import { getJson } from "../api";
import { DEFCON_TABLE, postureRow } from "../defcon";
import { figureState, knownAt } from "../health";
import { usagePoints, type UsagePoint } from "../series";
import { Card, Figure, FreshnessNote, Stat, fmtInt } from "../ui";
import { compactTokens, DailySpendChart, TimeChart } from "./TimeChart";
import { BurnRunway } from "./burn/BurnRunway";

export interface ProviderBurn {
  provider: string;
  tokensPerMinute: number | null;
  requestsPerMinute: number | null;
  spendPerHour: number | null;
  spendPartial: boolean;
}

/** The burn answer's per-provider objects (older answers gave a bare number of tokens per minute). */
export function providerBurn(burn: Record<string, unknown>): ProviderBurn[] {
  const all = isRecord(burn.providers) ? burn.providers : {};
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  return Object.entries(all)
    .map(([provider, v]) =>
      isRecord(v)
        ? {
            provider,
            tokensPerMinute: num(v.tokens_per_minute),
            requestsPerMinute: num(v.requests_per_minute),
            spendPerHour: num(v.spend_per_hour_usd),
            spendPartial: v.spend_partial === true,
          }
        : {
            provider,
            tokensPerMinute: num(v),
            requestsPerMinute: null,
            spendPerHour: null,
            spendPartial: false,
          },
    )
    .sort((a, b) => (b.tokensPerMinute ?? 0) - (a.tokensPerMinute ?? 0));
}

/** The last 24 hours of usage, and whether the last read of them failed. */
function useLast24Hours(mode: string): { points: UsagePoint[] | null; failed: boolean } {
  const [points, setPoints] = useState<UsagePoint[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (mode !== "live") return;
    let alive = true;
    const load = async () => {
      const r = await getJson(
        "/stats/usage_series?source=live&hours=24",
        "usage series unavailable",
      );
      if (!alive) return;
      setFailed(!r.ok);
      if (r.ok) setPoints(usagePoints(r.data));
    };
    const p = new VisibilityPoller(load, 60_000);
    p.start();
    return () => {
      alive = false;
      p.stop();
    };
  }, [mode]);
  return { points, failed };
}

export default function BurnView(props: ViewProps) {
  const { data, mode } = props;
  const s = data.snapshot;
  const burnState = figureState(mode, s, "burn");
  const statsState = figureState(mode, s, "stats");
  const spendingState = figureState(mode, s, "spending");
  const current = postureRow(s.defconLevel, burnState);
  const perProvider = providerBurn(data.burn);
  const velocity =
    typeof data.burn.total_burn_velocity === "number" ? data.burn.total_burn_velocity : null;
  const { points: hours, failed: hoursFailed } = useLast24Hours(mode);
  const burnChart = useMemo(
    () =>
      hours && {
        x: hours.map((p) => p.start),
        series: [
          { label: "Tokens", color: "#F59E0B", values: hours.map((p) => p.tokens) },
          {
            label: "Spend",
            color: "#22D3EE",
            values: hours.map((p) => p.cost),
            partial: hours.map((p) => p.partial),
            scale: "y2" as const,
          },
        ],
      },
    [hours],
  );
  return (
    <div className="view-body">
      <h1>Burn Rate</h1>
      <div className="stats-grid">
        <Stat
          label="Burn velocity"
          value={
            <Figure state={burnState}>
              {velocity === null ? "--" : `${fmtInt(velocity)} tok/min`}
            </Figure>
          }
          hint="average of the last 5 minutes"
          testId="burn-velocity"
        />
        <Stat
          label="Posture"
          value={<span style={{ color: current.color }}>{current.label}</span>}
          hint={current.description}
          testId="burn-posture"
        />
        <Stat
          label="Requests / min"
          value={<Figure state={statsState}>{fmtInt(s.liveRPM)}</Figure>}
          hint="last 60 s"
          testId="burn-rpm"
        />
      </div>
      <Card title="DEFCON levels">
        <table className="table" data-testid="defcon-table">
          <tbody>
            {DEFCON_TABLE.map((r) => (
              <tr
                key={r.level}
                aria-current={r.level === current.level ? "true" : undefined}
                className={r.level === current.level ? "current" : ""}
              >
                <th
                  scope="row"
                  style={{ color: r.color }}
                  className={r.flashing && r.level === current.level ? "flash" : ""}
                >
                  {r.label}
                </th>
                <td>{r.description}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      {perProvider.length > 0 && (
        <Card title="Burn by provider (last 5 minutes; spend over the last hour)">
          <FreshnessNote state={burnState} what="The burn figures" since={knownAt(s, "burn")} />
          <table className="table" data-testid="burn-by-provider">
            <thead>
              <tr>
                <th scope="col">Provider</th>
                <th scope="col">Tokens / min</th>
                <th scope="col">Requests / min</th>
                <th scope="col">Spend / hour</th>
              </tr>
            </thead>
            <tbody>
              {perProvider.map((p) => (
                <tr key={p.provider}>
                  <th scope="row">{catalogue.provider(p.provider).name}</th>
                  <td className="mono">{fmtInt(p.tokensPerMinute)}</td>
                  <td className="mono">
                    {p.requestsPerMinute === null ? "--" : p.requestsPerMinute.toFixed(1)}
                  </td>
                  <td className="mono">{floorText(spend(p.spendPerHour, p.spendPartial))}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      )}
      {hoursFailed && (
        <Card title="Burn over the last 24 hours (local time)">
          <p className="error" data-testid="usage-series-failed">
            The usage series is unavailable: the backend did not answer for it. Retrying.
            {burnChart ? " The chart below is the last one it sent." : ""}
          </p>
        </Card>
      )}
      {burnChart && burnChart.x.length > 0 && (
        <Card title="Burn over the last 24 hours (local time)">
          <TimeChart
            title="Tokens and spend per hour"
            x={burnChart.x}
            series={burnChart.series}
            kind="line"
            format={(v) => `${fmtInt(v)} tok`}
            axisFormat={compactTokens}
            format2={moneyText}
            step="hour"
          />
        </Card>
      )}
      <Card title="Daily spend (local days)">
        <FreshnessNote
          state={spendingState}
          what="The spending rows"
          since={knownAt(s, "spending")}
        />
        {spendingState === "unknown" ? null : (
          <DailySpendChart rows={data.spending} empty="No spending rows yet." />
        )}
      </Card>
      <BurnRunway {...props} />
    </div>
  );
}
