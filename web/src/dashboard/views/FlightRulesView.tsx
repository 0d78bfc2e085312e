import type { ViewProps } from "../App";
import { EmptyState } from "../ui";

export default function FlightRulesView({ navigate }: ViewProps) {
  return (
    <div className="view-body">
      <button type="button" className="link" onClick={() => navigate("limits")}>
        ← BACK TO LIMITS
      </button>
      <h1>Flight Rules</h1>
      <EmptyState title="Not editable in this build yet">
        Observe, block and same-provider reroute policies for would-block requests cannot be edited
        here yet. The backend keeps enforcing its stored rules (standard blocking unless changed).
      </EmptyState>
    </div>
  );
}
