import { AGENT_LABELS, CELL_TONES, tierCell } from "./stripModel";
import { useAgentUsage } from "./useAgentUsage";

/** Compact Codex / Claude Code rows (5-hour and 7-day windows); mounted under the companions. */
export function AgentUsageStrip({ compact = false }: { compact?: boolean }) {
  const { readings, demo, nowMs } = useAgentUsage();
  return (
    <div
      className={`agent-usage-strip${compact ? " compact" : ""}`}
      data-testid="agent-usage-strip"
      aria-label="Agent usage"
    >
      {readings.length === 0 && <span className="agent-usage-idle">AGENTS --</span>}
      {readings.map((r) => (
        <div
          key={r.provider}
          className="agent-usage-row"
          data-agent={r.provider}
          title={`${AGENT_LABELS[r.provider]}: ${r.telemetryStatus}`}
        >
          <span className="agent-usage-name">
            {compact ? (r.provider === "codex" ? "CDX" : "CC") : AGENT_LABELS[r.provider]}
          </span>
          {demo && <span className="agent-usage-demo">DEMO</span>}
          {(["session", "weekly"] as const).map((tier) => {
            const cell = tierCell(r, tier, nowMs, demo);
            return (
              <span
                key={tier}
                className="agent-usage-cell"
                data-state={cell.state}
                style={{ color: CELL_TONES[cell.state] }}
                title={cell.title}
              >
                <span className="agent-usage-chip">{cell.chip}</span> {cell.value}
                {!compact && cell.reset !== "--" && (
                  <span className="agent-usage-reset"> · {cell.reset}</span>
                )}
              </span>
            );
          })}
        </div>
      ))}
    </div>
  );
}
