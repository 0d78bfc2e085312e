import { lazy, Suspense, useState } from "react";
import { AGENT_LABELS, tierCell } from "./stripModel";
import { useAgentUsage } from "./useAgentUsage";

const AgentOpsPanel = lazy(() => import("./AgentOpsPanel"));

/** The dashboard's AGENT OPS strip: usage at a glance; the panel opens on demand. */
export function AgentOpsStrip() {
  const [open, setOpen] = useState(false);
  const usage = useAgentUsage();
  return (
    <div className="agent-strip" aria-label="Agent strip" data-testid="agent-ops-strip">
      <button type="button" className="chip" aria-expanded={open} onClick={() => setOpen(!open)}>
        AGENT OPS
      </button>
      {usage.readings.length === 0 && (
        <span className="muted">No coding-agent usage readings yet.</span>
      )}
      {usage.readings.map((r) => (
        <span key={r.provider} className="agent-ops-glance" title={r.telemetryStatus}>
          <strong>{AGENT_LABELS[r.provider]}</strong>{" "}
          {(["session", "weekly"] as const).map((t) => {
            const c = tierCell(r, t, usage.nowMs, usage.demo);
            return (
              <span
                key={t}
                data-state={c.state}
                className="agent-ops-tier"
                style={{ marginRight: 8 }}
              >
                {c.chip} {c.value}
              </span>
            );
          })}
          <span className="muted"> {usage.demo ? "DEMO" : r.telemetryStatus}</span>
        </span>
      ))}
      {open && (
        <div className="agent-ops" role="region" aria-label="AGENT OPS">
          <Suspense fallback={<p className="loading">LOADING AGENT OPS</p>}>
            <AgentOpsPanel usage={usage} />
          </Suspense>
        </div>
      )}
    </div>
  );
}
