import { useEffect, useState } from "react";
import type { ViewProps } from "../viewProps";
import { catalogue } from "../../catalogue";
import { VisibilityPoller } from "../../telemetry/poller";
import { callCostText, spend } from "../../telemetry/spend";
import { getJson } from "../api";
import { backendHealth } from "../health";
import { Card, StatusLine, fmtInt } from "../ui";

export const REPLAY_POLL_MS = 5000;

/** When a call happened, in the user's own time zone (the backend stamps UTC). */
export function localStamp(value: unknown): string {
  const ms =
    typeof value === "number" ? value : typeof value === "string" ? Date.parse(value) : NaN;
  if (!Number.isFinite(ms)) return "--";
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export interface ReplayCells {
  tokens: string;
  cost: string;
  status: string;
  reason: string | null;
}

/** A refused call spent nothing and moved no tokens: it says so and why, instead of "0 / 0 · $0.00". */
export function replayCells(r: Record<string, unknown>): ReplayCells {
  const status = typeof r.status === "number" ? String(r.status) : String(r.status ?? "--");
  if (r.blocked === true) {
    const reason = typeof r.block_reason === "string" && r.block_reason ? r.block_reason : null;
    return {
      tokens: "not sent",
      cost: "no spend",
      status: `blocked · ${status}`,
      reason: reason ?? "Refused by a Tarn limit or kill switch.",
    };
  }
  const cost =
    typeof r.cost === "number" ? callCostText(spend(r.cost, r.cost_partial === true)) : "unknown";
  return {
    tokens: `${fmtInt(r.input_tokens)} / ${fmtInt(r.output_tokens)}`,
    cost: r.cost_estimated === true && typeof r.cost === "number" ? `${cost} (estimated)` : cost,
    status: r.observed === true ? `${status} · observed` : status,
    reason: null,
  };
}

export default function ReplayView({ data, mode }: ViewProps) {
  const [liveRows, setRows] = useState<Record<string, unknown>[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const rows = mode === "live" ? liveRows : (data.demo?.replay ?? []);
  const gone = backendHealth(mode, data.snapshot) === "unreachable";
  useEffect(() => {
    if (mode !== "live") return;
    let alive = true;
    const load = async () => {
      const r = await getJson("/replay/recent?count=80", "Recent calls could not be loaded.");
      if (!alive) return;
      const entries = (r.data as { entries?: unknown } | null)?.entries;
      if (r.ok && Array.isArray(entries)) {
        setRows(entries.filter((e) => typeof e === "object" && e !== null));
        setError(null);
      } else {
        setError(
          r.status === null
            ? "The local backend is unreachable; the calls shown are the last loaded."
            : (r.error ?? "Recent calls could not be loaded."),
        );
      }
    };
    const p = new VisibilityPoller(load, REPLAY_POLL_MS);
    p.start();
    return () => {
      alive = false;
      p.stop();
    };
  }, [mode]);
  return (
    <div className="view-body">
      <h1>Replay</h1>
      <StatusLine text={error} tone="error" />
      <Card title="Recent recorded calls">
        {!rows ? (
          <p className="muted" data-testid="replay-state">
            {error || gone ? "No calls loaded yet: the backend has not answered." : "Loading…"}
          </p>
        ) : rows.length === 0 ? (
          <p className="muted">No calls recorded yet.</p>
        ) : (
          <table className="table" data-testid="replay-table">
            <thead>
              <tr>
                <th scope="col">Time (local)</th>
                <th scope="col">Provider</th>
                <th scope="col">Model</th>
                <th scope="col">Tokens in / out</th>
                <th scope="col">Cost</th>
                <th scope="col">Status</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => {
                const c = replayCells(r);
                return (
                  <tr key={String(r.id ?? i)} className={r.blocked === true ? "blocked" : ""}>
                    <td className="mono">{localStamp(r.time_ms ?? r.timestamp)}</td>
                    <td>{catalogue.provider(String(r.provider ?? "")).name}</td>
                    <td>{String(r.model ?? "")}</td>
                    <td className="mono">{c.tokens}</td>
                    <td className="mono">{c.cost}</td>
                    <td className="mono">
                      {c.status}
                      {c.reason && <div className="muted small">{c.reason}</div>}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
