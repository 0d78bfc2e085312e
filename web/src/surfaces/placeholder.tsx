import { createRoot } from "react-dom/client";
import { attachDragRegionHandler } from "../bridge";

// The companion surfaces get their content from their own modules; until then the window shows
// its name and can be moved by dragging anywhere.
export function mountSurface(rootId: string, title: string): void {
  const el = document.getElementById(rootId);
  if (!el) throw new Error(`missing root element #${rootId}`);
  el.setAttribute("style", `${el.getAttribute("style") ?? ""};-webkit-app-region: drag`);
  attachDragRegionHandler();
  createRoot(el).render(<div role="status">{title}</div>);
}
