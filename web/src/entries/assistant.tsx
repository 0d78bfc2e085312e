import { markSurfaceBooted } from "../bridge";
import "../styles/detached.css";

markSurfaceBooted();

const [{ createRoot }, { AssistantPanel }, { useAppMode }] = await Promise.all([
  import("react-dom/client"),
  import("../assistant/AssistantPanel"),
  import("../bridge"),
]);

function DetachedAssistant() {
  const { mode } = useAppMode();
  return <AssistantPanel detached mode={mode} />;
}

const el = document.getElementById("assistant-root");
if (!el) throw new Error("missing root element #assistant-root");
createRoot(el).render(<DetachedAssistant />);
