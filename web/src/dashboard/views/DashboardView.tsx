import { useMemo, useState } from "react";
import type { ViewProps } from "../viewProps";
import {
  floorText,
  moneyText,
  overText,
  pressureText,
  providerSpend,
  remaining,
  runwayText,
  spend,
  spendRatio,
} from "../../telemetry/spend";
import { catalogue } from "../../catalogue";
import type { TelemetrySnapshot } from "../../telemetry/telemetry";
import { backendHealth, figureState, syncText } from "../health";
import { readStorage, writeStorage } from "../../bridge/storage";
import { DASHBOARD_SCOPE_KEY } from "../views";
import { BudgetAlertBanner } from "../../alerts/LazyAlerts";
import { postureRow } from "../defcon";
import { Card, Figure, Stat, fmtInt } from "../ui";
import { CockpitStrip } from "./CockpitStrip";
import { SandboxControls } from "./SandboxControls";

function BudgetBar({
  used,
  limit,
  enforced,
  settingsKnown,
}: {
  used: number | null;
  limit: number;
  enforced: boolean;
  settingsKnown: boolean;
}) {
  if (!settingsKnown)
    return (
      <p className="muted" data-testid="budget-bar">
        budget settings unknown · the backend&apos;s settings have not answered
      </p>
    );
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
      className={used !== null && used > limit ? "budget-bar over" : "budget-bar"}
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

function KillSwitchBanner({ s }: { s: TelemetrySnapshot }) {
  const ks = s.killSwitchSummary;
  if (!s.killSwitchActive && !(ks && ks.total > 0)) return null;
  const parts: string[] = [];
  if (ks?.providers) parts.push(`${ks.providers} provider${ks.providers > 1 ? "s" : ""}`);
  if (ks?.models) parts.push(`${ks.models} model${ks.models > 1 ? "s" : ""}`);
  if (ks?.projects) parts.push(`${ks.projects} project${ks.projects > 1 ? "s" : ""}`);
  return (
    <div className="alert-card limit" role="alert" data-testid="kill-switch-banner">
      <strong>
        {s.killSwitchActive ? "Global kill switch engaged" : "Scoped kill switches engaged"}
      </strong>
      <p>
        {s.killSwitchActive
          ? "All outbound API proxy traffic is blocked."
          : `Proxied traffic is blocked for ${parts.join(", ")}.`}
        {s.killSwitchActive && parts.length > 0 ? ` Also engaged: ${parts.join(", ")}.` : ""}
      </p>
    </div>
  );
}

export function DashboardView(props: ViewProps) {
  const { data, mode } = props;
  const s = data.snapshot;
  const [scope, setScope] = useState(() => readStorage(DASHBOARD_SCOPE_KEY) || "global");
  const [providerFilter, setProviderFilter] = useState("all");
  const health = backendHealth(mode, s);
  const statsState = figureState(mode, s, "stats");
  const burnState = health === "unreachable" ? "stale" : figureState(mode, s, "burn");
  const defcon = postureRow(s.defconLevel, burnState);
  const budget = spend(s.budgetSpend, s.budgetSpendPartial);
  const daily = spend(s.dailySpend, s.dailySpendPartial);
  const limit = s.budgetEnforcementEnabled ? s.budgetLimit : 0;
  const over = overText(budget, limit);
  const providers = useMemo(
    () =>
      Object.entries(data.providers)
        .filter(([k]) => providerFilter === "all" || k === providerFilter)
        .sort((a, b) => Number(b[1].cost ?? 0) - Number(a[1].cost ?? 0)),
    [data.providers, providerFilter],
  );
  const projectNames = Object.keys(s.projects).sort();
  const project = scope !== "global" ? s.projects[scope] : undefined;

  return (
    <div className="dashboard">
      <div className="sync-row" data-testid="sync-status" data-health={health}>
        <span
          className={health === "unreachable" || health === "degraded" ? "error" : "muted"}
          role={health === "unreachable" ? "alert" : undefined}
          data-testid={health === "unreachable" || health === "degraded" ? "sync-error" : undefined}
        >
          {syncText(mode, s)}
        </span>
      </div>
      <KillSwitchBanner s={s} />
      <BudgetAlertBanner snapshot={s} webLimits={data.webLimits} mode={mode} />
      <div className="stats-grid">
        <Stat
          label="Requests / min"
          value={<Figure state={statsState}>{fmtInt(s.liveRPM)}</Figure>}
          hint="last 60 s"
          testId="stat-rpm"
        />
        <Stat
          label="Tokens / min"
          value={<Figure state={statsState}>{fmtInt(s.liveTPM)}</Figure>}
          hint="last 60 s"
          testId="stat-tpm"
        />
        <Stat
          label="Total spend"
          value={
            <Figure state={statsState}>
              {floorText(spend(s.totalSpend, s.totalSpendPartial))}
            </Figure>
          }
          hint={s.totalSpendPartial ? "some calls had no known cost" : undefined}
          testId="stat-total"
        />
        <Stat
          label="Month spend"
          value={<Figure state={statsState}>{floorText(budget)}</Figure>}
          testId="stat-month"
        />
        <Stat
          label="Today"
          value={<Figure state={figureState(mode, s, "spending")}>{floorText(daily)}</Figure>}
          testId="stat-day"
        />
        <Stat
          label={s.liveLatencyLabel}
          value={
            <Figure state={statsState}>
              {s.liveLatency ? `${fmtInt(s.liveLatency)} ms` : "--"}
            </Figure>
          }
          hint={s.liveLatencyDetail || undefined}
          testId="stat-latency"
        />
        <Stat
          label="Requests"
          value={<Figure state={statsState}>{fmtInt(s.totalRequests)}</Figure>}
          testId="stat-requests"
        />
        <Stat
          label="Burn posture"
          value={
            <Figure state={burnState === "unknown" ? "fresh" : burnState}>
              <span
                style={{ color: defcon.color }}
                className={defcon.flashing && burnState === "fresh" ? "flash" : ""}
              >
                {defcon.label}
              </span>
            </Figure>
          }
          hint={defcon.description}
          testId="stat-defcon"
        />
      </div>
      <Card title="Budget">
        <div className="budget-row">
          <span className="mono" data-testid="budget-used">
            {floorText(budget)} {limit > 0 ? `of ${moneyText(limit)}` : ""}
          </span>
          <span className={over ? "mono error" : "mono"} data-testid="budget-pressure">
            {over ?? pressureText(budget, limit)}
          </span>
          <span className="mono" title="Runway at today's pace">
            Runway {limit > 0 ? runwayText(remaining(budget, limit), daily) : "--"}
          </span>
        </div>
        <BudgetBar
          used={s.budgetSpend}
          limit={limit}
          enforced={s.budgetEnforcementEnabled}
          settingsKnown={figureState(mode, s, "settings") !== "unknown"}
        />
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
                  setScope(e.currentTarget.value);
                  writeStorage(DASHBOARD_SCOPE_KEY, e.currentTarget.value);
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
              <select value={providerFilter} onChange={(e) => setProviderFilter(e.currentTarget.value)}>
                <option value="all">All providers</option>
                {Object.keys(data.providers).map((p) => (
                  <option key={p} value={p}>
                    {catalogue.provider(p).name}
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
              ? `${scope}: ${typeof project.spent === "number" ? floorText(spend(project.spent, project.spendPartial === true)) : "--"} spent${typeof project.limit === "number" ? ` of ${moneyText(project.limit)}` : ""}${typeof project.requests === "number" ? ` · ${fmtInt(project.requests)} requests` : ""}`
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
                    <td>{catalogue.provider(key).name}</td>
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
