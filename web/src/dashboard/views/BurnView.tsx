import type { ViewProps } from "../App";
import { DEFCON_TABLE, defconRow } from "../defcon";
import { moneyText } from "../../cockpit/spend";
import { Card, Stat, fmtInt } from "../ui";
import { BurnRunway } from "./burn/BurnRunway";
import { Bars, dailyBars } from "./Bars";

export default function BurnView(props: ViewProps) {
  const { data } = props;
  const s = data.snapshot;
  const current = defconRow(s.defconLevel);
  const perProvider = (data.burn.providers ?? {}) as Record<string, unknown>;
  return (
    <div className="view-body">
      <h1>Burn Rate</h1>
      <div className="stats-grid">
        <Stat label="Burn velocity" value={`${fmtInt(s.liveTPM)} tok/min`} testId="burn-velocity" />
        <Stat
          label="Posture"
          value={<span style={{ color: current.color }}>{current.label}</span>}
          hint={current.description}
        />
        <Stat label="Requests / min" value={fmtInt(s.liveRPM)} />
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
      {Object.keys(perProvider).length > 0 && (
        <Card title="Burn by provider">
          <table className="table">
            <tbody>
              {Object.entries(perProvider).map(([k, v]) => (
                <tr key={k}>
                  <th scope="row">{k}</th>
                  <td className="mono">{fmtInt(v)} tok/min</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      )}
      <Card title="Daily spend">
        {data.spending.length ? (
          <Bars bars={dailyBars(data.spending)} title="Spend per day" format={moneyText} />
        ) : (
          <p className="muted">No spending rows yet.</p>
        )}
      </Card>
      <BurnRunway {...props} />
    </div>
  );
}
