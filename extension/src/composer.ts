// The chat composer: finding it, reading what it holds and placing text in it the way typing
// does, so the page's editor takes it as the user's own input (and its undo takes it out).
// Nothing here submits anything: no Enter key, no send button, no form submission.
import type { Adapter } from "./adapters";
import { shown } from "./pageReading";

/** The first visible element matching the adapter's composer (pages keep hidden fallbacks). */
export function findComposer(doc: Document, a: Adapter): HTMLElement | null {
  const all = Array.from(doc.querySelectorAll<HTMLElement>(a.composer));
  return all.find(shown) ?? null;
}

export function composerText(el: HTMLElement): string {
  return el instanceof HTMLTextAreaElement
    ? el.value
    : (el.innerText ?? el.textContent ?? "");
}

// Editors lay out paragraphs with blank lines of their own and keep zero-width helpers, so two
// texts are compared by their words.
export const squash = (s: string) =>
  s
    .replace(/[\u200b\u200c\u200d\ufeff]/g, "")
    .replace(/\s+/g, " ")
    .trim();

export const sameText = (a: string, b: string) => squash(a) === squash(b);

/** Types `text` into the (empty) composer; false when the page refused it. */
export function placeText(el: HTMLElement, text: string): boolean {
  el.focus();
  if (el instanceof HTMLTextAreaElement) {
    el.setSelectionRange(el.value.length, el.value.length);
    // insertText is what typing does: the textarea's own undo history keeps it.
    if (el.ownerDocument.execCommand("insertText", false, text)) return true;
    el.setRangeText(text, el.selectionStart, el.selectionEnd, "end");
    el.dispatchEvent(
      new InputEvent("input", {
        bubbles: true,
        inputType: "insertText",
        data: text,
      }),
    );
    return true;
  }
  // The editors of these pages (ProseMirror, Quill) read the browser's own text input; setting
  // their DOM directly would bypass their state and their undo history.
  return el.ownerDocument.execCommand("insertText", false, text);
}
