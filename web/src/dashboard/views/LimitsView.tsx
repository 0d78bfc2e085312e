import type { ViewProps } from "../App";
import { moneyText } from "../../cockpit/spend";
import { Card, EmptyState } from "../ui";

export default function LimitsView({ data, navigate }: ViewProps) {
  const s = data.snapshot;
  return (
    <div className="view-body">
      <h1>Limits</h1>
      <Card title="Global budget (read-only here)">
        <dl className="facts">
          <dt>Enforcement</dt>
          <dd>{s.budgetEnforcementEnabled ? "enabled" : "off (monitoring only)"}</dd>
          <dt>Monthly limit</dt>
          <dd className="mono">{s.budgetLimit > 0 ? moneyText(s.budgetLimit) : "none"}</dd>
          <dt>Warning at</dt>
          <dd className="mono">{s.warningThreshold > 0 ? moneyText(s.warningThreshold) : "none"}</dd>
        </dl>
      </Card>
      <EmptyState title="Limit editing is not part of this build yet">
        Scoped provider, model and project limits are enforced by the backend as stored; editing them from this view comes
        later.
      </EmptyState>
      <button type="button" onClick={() => navigate("flight_rules")}>
        Flight Rules →
      </button>
    </div>
  );
}
