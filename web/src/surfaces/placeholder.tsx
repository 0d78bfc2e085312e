import { createRoot } from "react-dom/client";

export function mountSurface(rootId: string, title: string): void {
  const el = document.getElementById(rootId);
  if (!el) throw new Error(`missing root element #${rootId}`);
  createRoot(el).render(<div role="status">{title}</div>);
}
