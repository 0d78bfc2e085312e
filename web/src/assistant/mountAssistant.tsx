import { createRoot } from "react-dom/client";
import { useAppMode } from "../bridge";
import { AssistantPanel } from "./AssistantPanel";

function DetachedAssistant() {
  const { mode } = useAppMode();
  return <AssistantPanel detached mode={mode} />;
}

export function mountAssistant(rootId: string): void {
  const el = document.getElementById(rootId);
  if (!el) throw new Error(`missing root element #${rootId}`);
  createRoot(el).render(<DetachedAssistant />);
}
