import { ipc } from "./env";
import type { TarnIpcWindow } from "./globals";
import { invokeCommand, openExternalUrlCommand } from "./commands";

function currentWindow(): TarnIpcWindow | null {
  const bridge = ipc();
  return bridge ? (bridge.window ?? {}) : null;
}

export async function minimizeWindow(): Promise<null> {
  await currentWindow()?.minimize?.();
  return null;
}

export async function startWindowDragging(): Promise<null> {
  await currentWindow()?.startDragging?.();
  return null;
}

export async function startWindowResizeDragging(direction: string): Promise<null> {
  await currentWindow()?.startResizeDragging?.(direction);
  return null;
}

async function scaleFactor(win: TarnIpcWindow): Promise<number> {
  const factor = win.scaleFactor ? await win.scaleFactor() : 1;
  return typeof factor === "number" && factor > 0 ? factor : 1;
}

export interface LogicalSize {
  width: number;
  height: number;
}

export async function readLogicalInnerSize(): Promise<LogicalSize | null> {
  const win = currentWindow();
  if (!win?.innerSize) return null;
  const [size, factor] = await Promise.all([win.innerSize(), scaleFactor(win)]);
  return { width: size.width / factor, height: size.height / factor };
}

export async function setLogicalWindowSize(size: LogicalSize): Promise<null> {
  await currentWindow()?.setSize?.(size);
  return null;
}

/** Delivers logical sizes; returns null outside the shell. */
export async function onWindowResized(
  handler: (size: LogicalSize) => void,
): Promise<(() => void) | null> {
  const win = currentWindow();
  if (!win) return null;
  if (!win.onResized) return () => {};
  const factor = await scaleFactor(win);
  const unlisten = await Promise.resolve(
    win.onResized((s) => handler({ width: s.width / factor, height: s.height / factor })),
  );
  return typeof unlisten === "function" ? (unlisten as () => void) : () => {};
}

export interface VisibilityAnswer {
  available: boolean;
  visible: boolean | null;
  source: string;
  detail?: string;
}

export async function queryWindowVisibility(): Promise<VisibilityAnswer> {
  const win = currentWindow();
  if (!win) return { available: false, visible: null, source: "unavailable_not_desktop" };
  try {
    if (!win.isVisible) throw new Error("window visibility query is not offered by this shell");
    return {
      available: true,
      visible: Boolean(await win.isVisible()),
      source: "desktop_current_window_is_visible",
    };
  } catch (error) {
    return {
      available: false,
      visible: null,
      source: "desktop_current_window_is_visible_failed",
      detail: error instanceof Error ? error.message : String(error),
    };
  }
}

// Engines that do not know the property drop it from the parsed style, so the attribute text is
// read as well.
function appRegion(el: Element): string {
  const style = (el as HTMLElement).style;
  const parsed =
    style?.getPropertyValue?.("app-region") ||
    style?.getPropertyValue?.("-webkit-app-region") ||
    "";
  if (parsed) return parsed.trim();
  const raw = el.getAttribute("style") ?? "";
  const match = /(?:^|;)\s*(?:-webkit-)?app-region\s*:\s*(no-drag|drag)\b/i.exec(raw);
  return match ? match[1]!.toLowerCase() : "";
}

const NO_DRAG_TAGS = new Set(["BUTTON", "INPUT", "TEXTAREA", "SELECT", "A"]);

/** Decides from the element under the pointer whether a primary press should move the window. */
export function pressStartsDrag(target: Element | null, body: Element | null): boolean {
  for (let el = target; el && el !== body; el = el.parentElement) {
    if (el.getAttribute("data-no-drag") === "true") return false;
    const region = appRegion(el);
    if (region === "no-drag") return false;
    if (region === "drag") return true;
    if (NO_DRAG_TAGS.has(el.tagName.toUpperCase())) return false;
  }
  return false;
}

export function attachDragRegionHandler(doc: Document = document): () => void {
  const onDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    if (!pressStartsDrag(event.target as Element | null, doc.body)) return;
    startWindowDragging().catch((error) => console.warn("[tarn] start dragging failed", error));
  };
  doc.addEventListener("mousedown", onDown);
  return () => doc.removeEventListener("mousedown", onDown);
}

export async function openExternalLink(url: string): Promise<void> {
  if (!url) return;
  if (ipc()) {
    await openExternalUrlCommand(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

export { invokeCommand };
