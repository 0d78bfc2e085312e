// Clipboard access for the handoff flows: the shell's native reader first, then the browser.
import { readSystemClipboardText } from "../bridge";

export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    /* try the copy command below */
  }
  try {
    const area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.setAttribute("aria-hidden", "true");
    area.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  } catch {
    return false;
  }
}

export async function readClipboard(): Promise<string | null> {
  const native = async () => {
    try {
      const t = await readSystemClipboardText();
      return typeof t === "string" ? t : null;
    } catch {
      return null;
    }
  };
  const first = await native();
  if (first) return first;
  try {
    const t = await navigator.clipboard?.readText?.();
    if (t) return t;
  } catch {
    /* not allowed here */
  }
  return native();
}
