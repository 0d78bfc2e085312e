import { useState } from "react";

// The agent tracker fills this strip; until it reports, it says so instead of showing figures.
export function AgentStrip() {
  const [open, setOpen] = useState(false);
  return (
    <div className="agent-strip" aria-label="Agent strip">
      <button type="button" className="chip" aria-expanded={open} onClick={() => setOpen(!open)}>
        AGENT OPS
      </button>
      <span className="muted">No coding-agent usage readings yet.</span>
      {open && (
        <div className="agent-ops" role="region" aria-label="AGENT OPS">
          <p>
            Agent usage readings, manual reset windows and execution lanes appear here once an agent
            reports to Tarn.
          </p>
        </div>
      )}
    </div>
  );
}
