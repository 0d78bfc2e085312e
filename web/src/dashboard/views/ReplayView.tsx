import { useEffect, useState } from "react";
import type { ViewProps } from "../App";
import { moneyText } from "../../cockpit/spend";
import { getJson } from "../api";
import { Card, StatusLine, fmtInt } from "../ui";

export default function ReplayView({ data, mode }: ViewProps) {
  const [liveRows, setRows] = useState<Record<string, unknown>[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const rows = mode === "live" ? liveRows : (data.demo?.replay ?? []);
  useEffect(() => {
    if (mode !== "live") return;
    let alive = true;
    void getJson("/replay/recent?count=80", "Recent calls could not be loaded.").then((r) => {
      if (!alive) return;
      const entries = (r.data as { entries?: unknown } | null)?.entries;
      if (r.ok && Array.isArray(entries))
        setRows(entries.filter((e) => typeof e === "object" && e !== null));
      else setError(r.error ?? "Recent calls could not be loaded.");
    });
    return () => {
      alive = false;
    };
  }, [mode]);
  return (
    <div className="view-body">
      <h1>Replay</h1>
      <StatusLine text={error} tone="error" />
      <Card title="Recent recorded calls">
        {!rows ? (
          <p className="muted">Loading…</p>
        ) : rows.length === 0 ? (
          <p className="muted">No calls recorded yet.</p>
        ) : (
          <table className="table" data-testid="replay-table">
            <thead>
              <tr>
                <th scope="col">Time</th>
                <th scope="col">Provider</th>
                <th scope="col">Model</th>
                <th scope="col">Tokens in / out</th>
                <th scope="col">Cost</th>
                <th scope="col">Status</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={i}>
                  <td className="mono">
                    {String(r.timestamp ?? "")
                      .replace("T", " ")
                      .slice(0, 19)}
                  </td>
                  <td>{String(r.provider ?? "")}</td>
                  <td>{String(r.model ?? "")}</td>
                  <td className="mono">
                    {fmtInt(r.input_tokens)} / {fmtInt(r.output_tokens)}
                  </td>
                  <td className="mono">
                    {typeof r.cost === "number" ? moneyText(r.cost) : "unknown"}
                  </td>
                  <td className="mono">{String(r.status ?? "")}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
