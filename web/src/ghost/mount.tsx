import { createRoot } from "react-dom/client";
import { GhostApp } from "./GhostApp";

export function mountGhost(rootId: string): void {
  const el = document.getElementById(rootId);
  if (!el) throw new Error(`missing root element #${rootId}`);
  createRoot(el).render(<GhostApp />);
}
