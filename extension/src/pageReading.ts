// Reading what a chat page shows: the size of its visible transcript and the site's own notices.
// Pure DOM reads; nothing here changes the page.
import type { Adapter } from "./adapters";

export interface TranscriptSize {
  turns: number;
  chars: number;
}

/** The messages matching `selector`, each counted once: an element that holds another match
 * (a wrapper around a message) is not a message of its own. */
export function transcriptSize(
  root: ParentNode,
  selector: string,
): TranscriptSize {
  const all = Array.from(root.querySelectorAll(selector));
  const matched = new Set(all);
  const wrappers = new Set<Element>();
  for (const n of all) {
    for (let p = n.parentElement; p; p = p.parentElement) {
      if (!matched.has(p)) continue;
      if (wrappers.has(p)) break; // everything above was walked already
      wrappers.add(p);
    }
  }
  let turns = 0;
  let chars = 0;
  for (const n of all) {
    if (wrappers.has(n)) continue;
    turns++;
    chars += (n.textContent ?? "").length;
  }
  return { turns, chars };
}

const SKIPPED = new Set([
  "SCRIPT",
  "STYLE",
  "NOSCRIPT",
  "TEMPLATE",
  "TEXTAREA",
  "INPUT",
]);
const MAX_NOTICE_TEXT = 20_000;

// The text of `scope` outside the transcript and outside anything the user types into.
function noticeText(scope: Element, messages: string): string {
  const parts: string[] = [];
  let size = 0;
  const walker = scope.ownerDocument.createTreeWalker(
    scope,
    NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT,
    {
      acceptNode(n) {
        if (n.nodeType === Node.TEXT_NODE) return NodeFilter.FILTER_ACCEPT;
        const el = n as HTMLElement;
        if (SKIPPED.has(el.tagName) || el.matches(messages))
          return NodeFilter.FILTER_REJECT;
        if (
          el.getAttribute("contenteditable") === "true" ||
          el.isContentEditable
        )
          return NodeFilter.FILTER_REJECT;
        return NodeFilter.FILTER_SKIP;
      },
    },
  );
  for (
    let n = walker.nextNode();
    n && size < MAX_NOTICE_TEXT;
    n = walker.nextNode()
  ) {
    const t = n.nodeValue ?? "";
    if (!t.trim()) continue;
    parts.push(t);
    size += t.length;
  }
  return parts.join(" ");
}

// The composer's surroundings: its highest ancestor, a few levels up at most, that holds no
// message (the bar above the composer, the form, the hints below it), never the whole page.
function surroundings(composer: Element, messages: string): Element | null {
  let region: Element | null = null;
  let p = composer.parentElement;
  for (let level = 0; p && level < 5; level++, p = p.parentElement) {
    if (p.matches("body, main, [role='main']") || p.querySelector(messages))
      break;
    region = p;
  }
  return region;
}

export const shown = (el: Element) =>
  typeof (el as HTMLElement).checkVisibility === "function"
    ? (el as HTMLElement).checkVisibility()
    : true;

/** The site's own "conversation too long" notice: looked for in the site's alerts and in the
 * composer's surroundings, never in the transcript or the user's draft. The sentence that holds
 * it, or null. */
export function limitNotice(
  doc: Document,
  a: Adapter,
  composer: Element | null,
): string | null {
  const scopes = new Set<Element>(doc.querySelectorAll(a.notices));
  const near = composer ? surroundings(composer, a.messages) : null;
  if (near) scopes.add(near);
  for (const scope of scopes) {
    if (
      scope.parentElement?.closest(a.messages) ||
      scope.matches(a.messages) ||
      !shown(scope)
    )
      continue;
    const text = noticeText(scope, a.messages).replace(/\s+/g, " ");
    const m = a.limitNotice.exec(text);
    if (!m) continue;
    const start = Math.max(0, text.lastIndexOf(". ", m.index) + 1);
    const stop = text.indexOf(". ", m.index + m[0].length);
    return text.slice(start, stop < 0 ? undefined : stop + 1).trim();
  }
  return null;
}

/** The conversation and project a chat page's address names. */
export function routeIds(path: string): {
  conversation_id: string;
  project_path: string;
  project_id: string;
} {
  const conv = /\/(?:c|chat|app)\/([A-Za-z0-9_-]{6,})/.exec(path)?.[1] ?? "";
  const g = /\/g\/([A-Za-z0-9_-]+)/.exec(path)?.[1];
  const project = /\/project\/([0-9a-f-]{36})/i.exec(path)?.[1];
  return {
    conversation_id: conv,
    project_path: g ? `/g/${g}/project` : project ? `/project/${project}` : "",
    project_id: g ?? project ?? "",
  };
}
