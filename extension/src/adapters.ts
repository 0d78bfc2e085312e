// What the extension relies on in each chat site's page. When a site changes its markup, this
// is the one place to look (the README lists the same structures).

export type Provider = "chatgpt" | "claude" | "gemini";

export interface Adapter {
  provider: Provider;
  /** The message composer; the first visible match is used. */
  composer: string;
  /** One element per message of the transcript. Wrappers that match too (a streaming container
   * around a message) are fine: each message is counted once, at its innermost match. */
  messages: string;
  /** The model picker's label, when the site shows one. */
  model: string | null;
  /** Where the site puts its own notices, besides the composer's surroundings. */
  notices: string;
  /** The site's "this conversation is too long" notice. Only ever matched against notice text,
   * never against the transcript. */
  limitNotice: RegExp;
}

// Alerts and live regions: where sites announce things to their users.
const ANNOUNCEMENTS =
  "[role='alert'], [role='status'], [aria-live='assertive'], [aria-live='polite']";

export const ADAPTERS: Record<Provider, Adapter> = {
  chatgpt: {
    provider: "chatgpt",
    composer:
      "#prompt-textarea, textarea[name='prompt-textarea'], div[contenteditable='true'][role='textbox']",
    messages: "[data-message-author-role]",
    model: "[data-testid='model-switcher-dropdown-button']",
    notices: ANNOUNCEMENTS,
    limitNotice:
      /(conversation|chat) is (too long|getting long)|maximum (context|length) for this conversation/i,
  },
  claude: {
    provider: "claude",
    composer:
      "div.ProseMirror[contenteditable='true'], div[contenteditable='true'][role='textbox']",
    messages:
      "[data-testid='user-message'], .font-claude-message, [data-is-streaming]",
    model: "[data-testid='model-selector-dropdown']",
    notices: ANNOUNCEMENTS,
    limitNotice: /(chat|conversation) is (getting )?(too )?long|length limit/i,
  },
  gemini: {
    provider: "gemini",
    composer:
      "rich-textarea div[contenteditable='true'], div.ql-editor[contenteditable='true']",
    messages: "user-query, model-response",
    model: null,
    notices: `${ANNOUNCEMENTS}, mat-snack-bar-container, simple-snack-bar`,
    limitNotice: /conversation (is too long|has reached)/i,
  },
};

/** The adapter for a page's host; `extra` maps further hosts (the browser tests' pages). */
export function adapterFor(
  host: string,
  extra: Record<string, string> = {},
): Adapter | null {
  const h = host.toLowerCase();
  const key =
    extra[h] ??
    (h === "chatgpt.com" || h === "chat.openai.com"
      ? "chatgpt"
      : h === "claude.ai"
        ? "claude"
        : h === "gemini.google.com"
          ? "gemini"
          : null);
  return key && key in ADAPTERS ? ADAPTERS[key as Provider] : null;
}
