import { AssistantPanel } from "../../assistant/AssistantPanel";
import { AssistantSetup } from "../../assistant/AssistantSetup";
import type { ViewProps } from "../viewProps";

export default function AssistantView({ mode }: ViewProps) {
  return (
    <div className="view-body">
      <h1>Tarn Assistant</h1>
      <p className="dim">
        Answers come from a real model reading Tarn's own figures for this mode. Cloud questions go
        through Tarn's proxy, so they are captured, priced and limited like any other call.
      </p>
      <AssistantPanel detached={false} mode={mode} />
      <AssistantSetup mode={mode} />
    </div>
  );
}
