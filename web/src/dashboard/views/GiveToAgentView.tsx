import { ActivityCards } from "../../agentReports/ActivityCards";
import { ConnectPanel } from "../../agentReports/ConnectPanel";
import { ManualRoad } from "../../agentReports/ManualRoad";
import "../../agentReports/giveToAgent.css";

export default function GiveToAgentView() {
  return (
    <div className="view-body">
      <h1>Give to Agent</h1>
      <p className="dim">
        Two roads: connect Claude Code in a project so Tarn sees its sessions, or paste the report
        blocks your agent writes. Nothing an agent reports is ever counted as metered spend, and
        nothing is applied without your click.
      </p>
      <ConnectPanel />
      <ActivityCards />
      <ManualRoad />
    </div>
  );
}
