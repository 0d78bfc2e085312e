import type { ViewProps } from "../App";
import { moneyText } from "../../cockpit/spend";
import { Card } from "../ui";
import { Bars, dailyBars } from "./Bars";

export default function AnalysisView({ data }: ViewProps) {
  const rows = data.spending;
  const amounts = rows.map((r) => (typeof r.amount === "number" ? r.amount : 0));
  const avg = amounts.length ? amounts.reduce((a, b) => a + b, 0) / amounts.length : 0;
  const last7 = amounts.slice(-7);
  const avg7 = last7.length ? last7.reduce((a, b) => a + b, 0) / last7.length : 0;
  return (
    <div className="view-body">
      <h1>Analysis</h1>
      <Card title="Usage over time">
        {rows.length ? (
          <Bars bars={dailyBars(rows)} title="Daily spend" format={moneyText} />
        ) : (
          <p className="muted">No usage series yet.</p>
        )}
        <dl className="facts">
          <dt>Average per day</dt>
          <dd className="mono">{moneyText(avg)}</dd>
          <dt>Last 7 days average</dt>
          <dd className="mono">{moneyText(avg7)}</dd>
          <dt>Trend</dt>
          <dd>
            {avg > 0
              ? avg7 > avg * 1.15
                ? "rising"
                : avg7 < avg * 0.85
                  ? "falling"
                  : "steady"
              : "--"}
          </dd>
        </dl>
      </Card>
    </div>
  );
}
