import { Pending } from "./placeholders";

export default function GiveToAgentView() {
  return (
    <Pending title="Give to Agent">
      Coding-agent activity, the agent connection panel and the manual agent reporting protocol are
      not part of this build yet. Nothing is being collected from agents.
    </Pending>
  );
}
