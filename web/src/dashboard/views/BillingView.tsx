import { catalogue } from "../../catalogue";
import type { ViewProps } from "../viewProps";
import { moneyText, providerSpend } from "../../telemetry/spend";
import { Card, EmptyState, FreshnessNote } from "../ui";
import { figureState, knownAt, providersState, worstState } from "../health";
import { SharedLedgerPanel } from "../../sharedLedger/SharedLedgerPanel";

export default function BillingView({ data, mode }: ViewProps) {
  const rows = Object.entries(data.providers)
    .map(([k, p]) => {
      const { amount, partial } = providerSpend(p);
      return { key: k, cost: amount, partial };
    })
    .sort((a, b) => (b.cost ?? -1) - (a.cost ?? -1));
  const s = data.snapshot;
  // The spends come from the provider figures, the shares also from the total of the stats.
  const state = worstState(providersState(mode, s), figureState(mode, s, "stats"));
  return (
    <div className="view-body">
      <h1>Billing</h1>
      <FreshnessNote
        state={state}
        what="The spend figures"
        since={knownAt(s, "providers", "stats")}
      />
      <Card title="Spend by provider">
        {state === "unknown" ? (
          <p className="muted">--</p>
        ) : rows.length === 0 ? (
          <p className="muted">No spend recorded yet.</p>
        ) : (
          <table className="table" data-testid="billing-table">
            <thead>
              <tr>
                <th scope="col">Provider</th>
                <th scope="col">Spend</th>
                <th scope="col">Share</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.key}>
                  <td>{catalogue.provider(r.key).name}</td>
                  <td className="mono">
                    {r.partial ? "≥" : ""}
                    {moneyText(r.cost)}
                  </td>
                  <td className="mono">
                    {s.totalSpend && r.cost !== null
                      ? `${((r.cost / s.totalSpend) * 100).toFixed(1)}%`
                      : "--"}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      <SharedLedgerPanel mode={mode} />
      <EmptyState title="Plans and credits">
        Plan and credit tracking per provider is not part of this build yet.
      </EmptyState>
    </div>
  );
}
