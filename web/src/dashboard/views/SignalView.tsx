import type { ViewProps } from "../viewProps";
import { postureRow } from "../defcon";
import { figureState, type FigureState } from "../health";
import { Card } from "../ui";

export interface Signal {
  level: "info" | "watch" | "alert";
  text: string;
}

/** `burn` says how far the posture is known: a stale one is no posture at all. */
export function signalsOf(
  s: ViewProps["data"]["snapshot"],
  burn: FigureState = "fresh",
  background: FigureState = "fresh",
): Signal[] {
  const out: Signal[] = [];
  const d = postureRow(s.defconLevel, burn);
  out.push({
    level:
      s.defconLevel === null || burn !== "fresh"
        ? "watch"
        : s.defconLevel <= 2
          ? "alert"
          : s.defconLevel === 3
            ? "watch"
            : "info",
    text: `${d.label}: ${d.description}`,
  });
  if (s.totalSpendPartial)
    out.push({
      level: "watch",
      text: "Some recorded calls have no known cost; spend figures are floors.",
    });
  if (s.killSwitchActive)
    out.push({
      level: "alert",
      text: "The global kill switch is engaged: proxied traffic is blocked.",
    });
  if (s.killSwitchSummary && s.killSwitchSummary.total > 0)
    out.push({
      level: "watch",
      text: `${s.killSwitchSummary.total} scoped kill switch(es) engaged.`,
    });
  if (s.currentBudgetAlert)
    out.push({
      level: s.currentBudgetAlert.level === "limit" ? "alert" : "watch",
      text: s.currentBudgetAlert.title,
    });
  if (s.syncError) out.push({ level: "alert", text: `Backend sync failed: ${s.syncError}` });
  if (s.frontierStatus)
    out.push({
      level: "info",
      text: `${s.frontierStatus.label}: ${s.frontierStatus.detail}${background === "fresh" ? "" : " (last known; not answering)"}`,
    });
  return out;
}

export default function SignalView({ data, mode }: ViewProps) {
  const signals = signalsOf(
    data.snapshot,
    figureState(mode, data.snapshot, "burn"),
    figureState(mode, data.snapshot, "background"),
  );
  return (
    <div className="view-body">
      <h1>Signal Intelligence</h1>
      <Card title="Signals">
        <ul className="signals" data-testid="signals">
          {signals.map((sig, i) => (
            <li key={i} className={sig.level}>
              <span className="badge">{sig.level.toUpperCase()}</span> {sig.text}
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
