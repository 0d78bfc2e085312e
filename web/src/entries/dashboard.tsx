import { createRoot } from "react-dom/client";
import "../bridge";
import "../styles/dashboard.css";
import { App } from "../dashboard/App";
import { prefetchLiveDashboard } from "../dashboard/useDashboardData";
import { appModeStore } from "../bridge";

prefetchLiveDashboard(appModeStore().getSnapshot().mode);

const el = document.getElementById("root");
if (!el) throw new Error("missing root element #root");
createRoot(el).render(<App />);

if ("serviceWorker" in navigator && location.protocol !== "file:") {
  navigator.serviceWorker.register("/tarn-web-push-sw.js").catch(() => {
    /* push is optional: the shell's custom scheme may not allow workers */
  });
}
