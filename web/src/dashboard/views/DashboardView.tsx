import { useMemo, useState } from "react";
import type { ViewProps } from "../App";
import {
  moneyText,
  pressureText,
  providerSpend,
  remaining,
  runwayText,
  spend,
  spendRatio,
  usedText,
} from "../../cockpit/spend";
import { readStorage, writeStorage } from "../../bridge/storage";
import { DASHBOARD_SCOPE_KEY } from "../views";
import { BudgetAlertBanner } from "../../alerts/AlertPipeline";
import { defconRow } from "../defcon";
import { Card, Stat, fmtInt } from "../ui";
import { CockpitStrip } from "./CockpitStrip";
import { SandboxControls } from "./SandboxControls";

function BudgetBar({
  used,
  limit,
  enforced,
}: {
  used: number | null;
  limit: number;
  enforced: boolean;
}) {
  if (!enforced || !(limit > 0)) {
    return (
      <p className="muted" data-testid="budget-bar">
        monitoring only · no enforced cap
      </p>
    );
  }
  const ratio = spendRatio(spend(used), limit) ?? 0;
  return (
    <div
      className="budget-bar"
      data-testid="budget-bar"
      role="meter"
      aria-label="Budget used"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(ratio * 100)}
    >
      <div
        className="fill"
        style={{
          width: `${ratio * 100}%`,
          background: ratio >= 0.9 ? "#EF4444" : ratio >= 0.75 ? "#F59E0B" : "#10B981",
        }}
      />
      {[25, 50, 75].map((m) => (
        <span key={m} className="mark" style={{ left: `${m}%` }} aria-hidden="true" />
      ))}
    </div>
  );
}

export function DashboardView(props: ViewProps) {
  const { data, mode } = props;
  const s = data.snapshot;
  const [scope, setScope] = useState(() => readStorage(DASHBOARD_SCOPE_KEY) || "global");
  const [providerFilter, setProviderFilter] = useState("all");
  const defcon = defconRow(s.defconLevel);
  const budget = spend(s.budgetSpend, s.budgetSpendPartial);
  const daily = spend(s.dailySpend, s.dailySpendPartial);
  const limit = s.budgetEnforcementEnabled ? s.budgetLimit : 0;
  const providers = useMemo(
    () =>
      Object.entries(data.providers)
        .filter(([k]) => providerFilter === "all" || k === providerFilter)
        .sort((a, b) => Number(b[1].cost ?? 0) - Number(a[1].cost ?? 0)),
    [data.providers, providerFilter],
  );
  const projectNames = Object.keys(s.projects);
  const project = scope !== "global" ? s.projects[scope] : undefined;

  return (
    <div className="dashboard">
      <div className="sync-row" data-testid="sync-status">
        {s.syncError ? (
          <span className="error" role="alert" data-testid="sync-error">
            SYNC ERROR · {s.syncError}
          </span>
        ) : mode === "live" ? (
          <span className="muted">
            {s.lastSyncMs
              ? `Synced ${new Date(s.lastSyncMs).toLocaleTimeString()}`
              : "Waiting for the local backend…"}
          </span>
        ) : (
          <span className="muted">Generated {mode} telemetry · refreshed every 5 s</span>
        )}
      </div>
      <BudgetAlertBanner snapshot={s} webLimits={data.webLimits} mode={mode} />
      <div className="stats-grid">
        <Stat label="Requests / min" value={fmtInt(s.liveRPM)} testId="stat-rpm" />
        <Stat label="Tokens / min" value={fmtInt(s.liveTPM)} testId="stat-tpm" />
        <Stat
          label="Total spend"
          value={`${s.totalSpendPartial ? "≥" : ""}${moneyText(s.totalSpend)}`}
          hint={s.totalSpendPartial ? "some calls had no known cost" : undefined}
          testId="stat-total"
        />
        <Stat
          label="Month spend"
          value={`${budget.partial ? "≥" : ""}${usedText(budget)}`}
          testId="stat-month"
        />
        <Stat
          label="Today"
          value={`${daily.partial ? "≥" : ""}${usedText(daily)}`}
          testId="stat-day"
        />
        <Stat
          label={s.liveLatencyLabel}
          value={s.liveLatency ? `${fmtInt(s.liveLatency)} ms` : "--"}
          hint={s.liveLatencyDetail || undefined}
          testId="stat-latency"
        />
        <Stat label="Requests" value={fmtInt(s.totalRequests)} testId="stat-requests" />
        <Stat
          label="Burn posture"
          value={
            <span style={{ color: defcon.color }} className={defcon.flashing ? "flash" : ""}>
              {defcon.label}
            </span>
          }
          hint={defcon.description}
          testId="stat-defcon"
        />
      </div>
      <Card title="Budget">
        <div className="budget-row">
          <span className="mono">
            {usedText(budget)} {limit > 0 ? `of ${moneyText(limit)}` : ""}
          </span>
          <span className="mono">{pressureText(budget, limit)}</span>
          <span className="mono" title="Runway at today's pace">
            Runway {limit > 0 ? runwayText(remaining(budget, limit), daily) : "--"}
          </span>
        </div>
        <BudgetBar used={s.budgetSpend} limit={limit} enforced={s.budgetEnforcementEnabled} />
      </Card>
      <Card
        title="Providers"
        actions={
          <>
            <label>
              Scope{" "}
              <select
                value={scope}
                onChange={(e) => {
                  setScope(e.target.value);
                  writeStorage(DASHBOARD_SCOPE_KEY, e.target.value);
                }}
              >
                <option value="global">Global</option>
                {projectNames.map((p) => (
                  <option key={p} value={p}>
                    {p}
                  </option>
                ))}
              </select>
            </label>
            <label>
              Provider{" "}
              <select value={providerFilter} onChange={(e) => setProviderFilter(e.target.value)}>
                <option value="all">All providers</option>
                {Object.keys(data.providers).map((p) => (
                  <option key={p} value={p}>
                    {p}
                  </option>
                ))}
              </select>
            </label>
          </>
        }
      >
        {scope !== "global" && (
          <p className="muted" data-testid="scope-note">
            {project
              ? `${scope}: ${typeof project.spent === "number" ? moneyText(project.spent) : "--"} spent${typeof project.limit === "number" ? ` of ${moneyText(project.limit)}` : ""}`
              : `${scope} is unavailable in the current mode.`}
          </p>
        )}
        {providers.length === 0 ? (
          <p className="muted">No provider traffic recorded yet.</p>
        ) : (
          <table className="table" data-testid="provider-table">
            <thead>
              <tr>
                <th scope="col">Provider</th>
                <th scope="col">Requests</th>
                <th scope="col">Tokens</th>
                <th scope="col">Spend</th>
              </tr>
            </thead>
            <tbody>
              {providers.map(([key, p]) => {
                const cost = providerSpend(p);
                return (
                  <tr key={key}>
                    <td>{key}</td>
                    <td className="mono">{fmtInt(p.requests)}</td>
                    <td className="mono">{fmtInt(p.tokens ?? p.total_tokens)}</td>
                    <td className="mono">
                      {cost.partial ? "≥" : ""}
                      {moneyText(cost.amount)}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Card>
      {mode === "sandbox" && <SandboxControls {...props} />}
      <Card title="Cockpit">
        <CockpitStrip />
      </Card>
    </div>
  );
}
