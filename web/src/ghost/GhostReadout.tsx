import type { HealthRow } from "../handoff/doctor";
import { LINES, type LineId, type PressureReading } from "./model";

/** The app health rows in place of the lines, until a click returns to the Ghost. */
export function HealthPanel({ rows, close }: { rows: HealthRow[]; close: () => void }) {
  return (
    <button
      className="health"
      onClick={close}
      onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && close()}
    >
      {rows.map((r) => (
        <div key={r.label} className={`row ${r.tone}`} title={r.title}>
          <span>{r.label}</span>
          <b>{r.display}</b>
        </div>
      ))}
      <small>CLICK TO RETURN TO GHOST</small>
    </button>
  );
}

interface LinesProps {
  lines: LineId[];
  reading: PressureReading;
  handoffTone: string | null;
  value: (id: LineId) => string;
}

/** The chosen metric lines; the context pressure line takes the handoff tone. */
export function GhostLines({ lines, reading, handoffTone, value }: LinesProps) {
  return (
    <div className="lines">
      {lines.map((id) => (
        <div
          key={id}
          className={`row ${id === "ctxPressure" && handoffTone ? handoffTone : ""}`}
          title={id === "ctxPressure" ? reading.tooltip : undefined}
        >
          <span>{LINES.find((l) => l.id === id)?.label}</span>
          <b className={id === "ctxPressure" && reading.subdued ? "subdued" : ""}>{value(id)}</b>
        </div>
      ))}
    </div>
  );
}
