import { markSurfaceBooted } from "../bridge";
import "../styles/detached.css";
import "../ghost/ghost.css";

markSurfaceBooted();

const { createRoot } = await import("react-dom/client");
const { GhostApp } = await import("../ghost/GhostApp");
const el = document.getElementById("ghost-root");
if (!el) throw new Error("missing root element #ghost-root");
createRoot(el).render(<GhostApp />);
