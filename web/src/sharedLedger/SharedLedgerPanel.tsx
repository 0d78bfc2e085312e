import { useEffect, useState } from "react";
import { getJson } from "../dashboard/api";
import { Card, EmptyState } from "../dashboard/ui";
import { readSpend, type SpendModel } from "./model";
import { SettingsCard } from "./SettingsCard";
import "./sharedLedger.css";

const LIVE = { "X-Tarn-Mode": "live" };
const POLL_MS = 10000;

/** Spend of every machine on the shared ledger, polled while the view is open. */
function SpendCard({ version }: { version: number }) {
  const [model, setModel] = useState<SpendModel | null>(null);
  useEffect(() => {
    let alive = true;
    const load = () =>
      void getJson("/shared-ledger/spend", "shared ledger unavailable", { headers: LIVE }).then(
        (r) => {
          if (alive)
            setModel(readSpend(r.ok ? r.data : null, r.ok ? null : (r.error ?? "no answer")));
        },
      );
    load();
    const timer = window.setInterval(load, POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [version]);
  if (!model)
    return (
      <Card title="Spend by machine">
        <p className="muted">Loading…</p>
      </Card>
    );
  if (!model.enabled && !model.banner)
    return (
      <Card title="Spend by machine">
        <p className="muted" data-testid="shared-ledger-off">
          The shared ledger is off: this machine keeps its own ledger. Turn it on below to share one
          budget between machines.
        </p>
      </Card>
    );
  return (
    <Card title="Spend by machine">
      {model.banner && (
        <p className="shared-ledger-banner" role="alert" data-testid="shared-ledger-banner">
          {model.banner}
        </p>
      )}
      <dl className="facts">
        <dt>All machines (Tarn month)</dt>
        <dd className="mono" data-testid="shared-ledger-total">
          {model.totalText}
        </dd>
        <dt>This machine ({model.machine || "unnamed"})</dt>
        <dd className="mono">{model.thisMachineText} by its own ledger</dd>
      </dl>
      <p className="muted">{model.totalNote}</p>
      {model.machines.length > 0 && (
        <table className="table" data-testid="shared-ledger-machines">
          <thead>
            <tr>
              <th scope="col">Machine</th>
              <th scope="col">Spend</th>
              <th scope="col">Note</th>
            </tr>
          </thead>
          <tbody>
            {model.machines.map((m) => (
              <tr key={m.machine}>
                <td>
                  {m.machine}
                  {m.thisMachine ? " (this machine)" : ""}
                </td>
                <td className="mono">{m.spendText}</td>
                <td>
                  {m.localOnlyText && (
                    <span className="shared-ledger-local">{m.localOnlyText}</span>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {model.limits.length > 0 && (
        <table className="table shared-ledger-limit-table" data-testid="shared-ledger-limits">
          <thead>
            <tr>
              <th scope="col">Shared limit</th>
              <th scope="col">Window</th>
              <th scope="col">Spent</th>
              <th scope="col">In flight</th>
              <th scope="col">Limit</th>
            </tr>
          </thead>
          <tbody>
            {model.limits.map((l) => (
              <tr key={l.label + l.window}>
                <td>{l.label}</td>
                <td>{l.window}</td>
                <td className="mono">{l.spendText}</td>
                <td className="mono">{l.reservedText}</td>
                <td className="mono">{l.limitText}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

/** The shared ledger's part of the Billing view; live mode only. */
export function SharedLedgerPanel({ mode }: { mode: string }) {
  const [version, setVersion] = useState(0);
  if (mode !== "live")
    return (
      <EmptyState title="Shared ledger">
        The shared ledger counts real spend only; it is shown in Live mode.
      </EmptyState>
    );
  return (
    <>
      <SpendCard version={version} />
      <SettingsCard onSaved={() => setVersion((v) => v + 1)} />
    </>
  );
}
