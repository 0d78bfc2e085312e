// Stand-ins for the three chat sites, served over https on loopback under their real names (the
// browser maps the names here with --host-resolver-rules), each shaped like its site: ChatGPT with
// a ProseMirror composer (or the older plain textarea), Claude with a ProseMirror composer that
// applies typographic input rules, Gemini with a Quill composer inside a custom element. The
// editors are the real libraries from npm. Every page exposes `window.__composer.text()`, read
// through the editor's own state, and `window.__sent`, everything that would send a message.
import { randomUUID } from "node:crypto";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:https";
import { join, normalize, resolve } from "node:path";
import { listenLoopback, selfSignedCert } from "./fakeChat.mjs";

export const SITE_HOSTS = ["chatgpt.com", "claude.ai", "gemini.google.com", "links.example"];

const MODULES = resolve(import.meta.dirname, "../node_modules");
const SERVED = new Set([
  "prosemirror-model",
  "prosemirror-state",
  "prosemirror-view",
  "prosemirror-transform",
  "prosemirror-history",
  "prosemirror-keymap",
  "prosemirror-inputrules",
  "prosemirror-commands",
  "prosemirror-schema-basic",
  "orderedmap",
  "rope-sequence",
  "w3c-keyname",
  "quill",
]);

// What people write in their chats: words that look like a site's limit notice but are not one.
const CHATTER = [
  "What is the length limit of a tweet, and is this conversation too long to post there?",
  "My chat is getting long. Can you summarise the plan so far?",
  "Stop once the conversation has reached ten turns.",
  "Is there a maximum length for this conversation? A friend said the chat is too long when it says so.",
];
const NOTICES = {
  chatgpt:
    "You've reached the maximum length for this conversation, but you can keep talking by starting a new chat.",
  claude: "Your message will exceed the length limit for this chat. Start a new chat to continue.",
  gemini: "This conversation is too long. Start a new chat to keep going.",
};

const esc = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/** @typedef {{ turns?: number, notice?: "top" | "composer" | null, tail?: boolean, autoformat?: boolean }} SiteOptions */

function messageTexts(turns) {
  return Array.from({ length: turns }, (_, i) =>
    `${CHATTER[i % CHATTER.length]} Turn ${i}: ${"We go through the launch plan step by step. ".repeat(12)}`.trim(),
  );
}

function chrome(kind, opts, body) {
  const provider = kind.split("-")[0];
  const notice = NOTICES[provider];
  const top = opts.notice === "top" ? `<div role="alert" class="banner">${esc(notice)}</div>` : "";
  const near =
    opts.notice === "composer" ? `<div class="composer-notice">${esc(notice)}</div>` : "";
  // A long sidebar of related chats after the page's main part, as some layouts have.
  const tail = opts.tail
    ? `<aside class="related">${Array.from({ length: 200 }, (_, i) => `<a href="#r${i}">Related chat ${i}: planning notes and follow-ups</a>`).join("")}</aside>`
    : "";
  const history = `<nav aria-label="Chat history"><a href="#h1">Is the conversation too long?</a><a href="#h2">Length limit of a tweet</a><a href="#h3">My chat is getting long</a></nav>`;
  return body({ top, near, tail, history });
}

function transcript(kind, texts) {
  const provider = kind.split("-")[0];
  const one = (t, i) => {
    const user = i % 2 === 0;
    if (provider === "chatgpt")
      return `<article data-testid="conversation-turn-${i + 1}"><h5 class="sr-only">${user ? "You said:" : "ChatGPT said:"}</h5><div data-message-author-role="${user ? "user" : "assistant"}" data-message-id="m${i}"><div class="whitespace-pre-wrap">${esc(t)}</div></div></article>`;
    if (provider === "claude")
      return user
        ? `<div data-test-render-count="1"><div data-testid="user-message"><p class="whitespace-pre-wrap">${esc(t)}</p></div></div>`
        : `<div data-test-render-count="1"><div data-is-streaming="false"><div class="font-claude-message"><p>${esc(t)}</p></div></div></div>`;
    return user
      ? `<user-query><div class="query-text"><p>${esc(t)}</p></div></user-query>`
      : `<model-response><message-content><p>${esc(t)}</p></message-content></model-response>`;
  };
  if (provider !== "gemini") return texts.map(one).join("");
  // Gemini keeps each question and its answer in one container.
  const out = [];
  for (let i = 0; i < texts.length; i += 2)
    out.push(
      `<div class="conversation-container">${texts
        .slice(i, i + 2)
        .map((t, j) => one(t, i + j))
        .join("")}</div>`,
    );
  return out.join("");
}

const IMPORTS = JSON.stringify({
  imports: Object.fromEntries(
    [...SERVED]
      .filter((p) => p !== "quill")
      .map((p) => [p, p === "w3c-keyname" ? `/__npm/${p}/index.js` : `/__npm/${p}/dist/index.js`]),
  ),
});

// Claude's composer here applies typographic input rules (a typed "--" becomes an em dash);
// with `autoformat` it also curls every straight double quote the document gets.
function proseMirror(typography, autoformat) {
  return `<script type="importmap">${IMPORTS}</script>
<script type="module">
import { EditorState, Plugin } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { schema } from "prosemirror-schema-basic";
import { history, undo, redo } from "prosemirror-history";
import { keymap } from "prosemirror-keymap";
import { baseKeymap } from "prosemirror-commands";
import { inputRules, smartQuotes, emDash } from "prosemirror-inputrules";
const plugins = [history(), keymap({ "Mod-z": undo, "Mod-Shift-z": redo }), keymap(baseKeymap)];
${typography ? "plugins.push(inputRules({ rules: [...smartQuotes, emDash] }));" : ""}
${autoformat ? "plugins.push(curlQuotes());" : ""}
function curlQuotes() {
  return new Plugin({
    appendTransaction(trs, _old, state) {
      if (!trs.some((t) => t.docChanged)) return null;
      let tr = null;
      state.doc.descendants((node, pos) => {
        if (!node.isText) return;
        for (const m of node.text.matchAll(/"/g)) (tr ??= state.tr).insertText("\u201c", pos + m.index, pos + m.index + 1);
      });
      return tr;
    },
  });
}
const mount = document.getElementById("composer-mount");
const view = new EditorView(mount, {
  state: EditorState.create({ schema, plugins }),
  attributes: ${typography ? `{ "aria-label": "Write your prompt" }` : `{ id: "prompt-textarea", role: "textbox" }`},
});
window.__composer = {
  text: () => view.state.doc.textBetween(0, view.state.doc.content.size, "\\n", "\\n"),
  set: (t) => view.dispatch(view.state.tr.insertText(t, 1, view.state.doc.content.size - 1)),
};
window.__ready = true;
</script>`;
}

function quill() {
  return `<script src="/__npm/quill/dist/quill.js"></script>
<script>
const q = new Quill(document.getElementById("composer-mount"), { placeholder: "Ask Gemini" });
window.__composer = {
  text: () => q.getText().replace(/\\n$/, ""),
  set: (t) => q.setText(t, "user"),
};
window.__ready = true;
</script>`;
}

function textarea() {
  return `<script>
const ta = document.getElementById("prompt-textarea");
window.__composer = { text: () => ta.value, set: (t) => { ta.value = t; } };
window.__ready = true;
</script>`;
}

// Anything that would send: Enter without Shift, the send button, a form submission.
const SEND_WATCH = `<script>
window.__sent = [];
document.addEventListener("keydown", (e) => { if (e.key === "Enter" && !e.shiftKey) window.__sent.push("enter"); }, true);
document.addEventListener("submit", (e) => { e.preventDefault(); window.__sent.push("submit"); }, true);
document.addEventListener("click", (e) => { if (e.target.closest?.("[data-testid=send-button], [aria-label='Send message']")) window.__sent.push("click"); }, true);
</script>`;

function page(kind, opts) {
  const texts = messageTexts(opts.turns ?? 6);
  const messages = transcript(kind, texts);
  const provider = kind.split("-")[0];
  const title = {
    chatgpt: "Plan the launch - ChatGPT",
    claude: "Plan the launch - Claude",
    gemini: "Gemini",
  }[provider];
  const editor =
    kind === "chatgpt-textarea"
      ? textarea()
      : provider === "gemini"
        ? quill()
        : proseMirror(provider === "claude", opts.autoformat === true);
  const composer =
    kind === "chatgpt-textarea"
      ? `<textarea id="prompt-textarea" placeholder="Message ChatGPT" rows="3"></textarea>`
      : `<div id="composer-mount"></div>`;
  const body = chrome(kind, opts, ({ top, near, tail, history }) => {
    if (provider === "chatgpt")
      return `${history}
<main>
<header><button data-testid="model-switcher-dropdown-button">ChatGPT 5</button></header>
${top}
<div class="thread">${messages}</div>
<div id="thread-bottom-container">
${near}
<form data-type="unified-composer">${composer}<button type="submit" data-testid="send-button">Send</button></form>
<div class="disclaimer">ChatGPT can make mistakes. Check important info.</div>
</div>
</main>
${tail}`;
    if (provider === "claude")
      return `${history}
<main>
<header><button data-testid="model-selector-dropdown">Claude Opus</button></header>
${top}
<div class="conversation">${messages}</div>
<div class="composer-area">
${near}
<fieldset>${composer}<button type="button" aria-label="Send message">Send</button></fieldset>
</div>
</main>
${tail}`;
    return `${history}
<chat-window>
${top}
<div class="chat-history">${messages}</div>
<input-area-v2>
${near}
<rich-textarea>${composer}</rich-textarea>
<button type="button" aria-label="Send message">Send</button>
</input-area-v2>
</chat-window>
${tail}`;
  });
  const elements =
    provider === "gemini"
      ? `<script>for (const n of ["chat-window", "input-area-v2", "rich-textarea", "user-query", "model-response", "message-content"]) customElements.define(n, class extends HTMLElement {});</script>`
      : "";
  return {
    html: `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>
<style>body{font:14px sans-serif} .sr-only{position:absolute;width:1px;height:1px;overflow:hidden} #composer-mount,[contenteditable],textarea{min-height:40px;border:1px solid #888;white-space:pre-wrap}</style>
${elements}${SEND_WATCH}</head>
<body>${body}
${editor}
</body></html>`,
    expected: { turns: texts.length, chars: texts.reduce((n, t) => n + t.length, 0) },
  };
}

function linksPage(to) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>A forum</title></head>
<body><p>Look at this chat: <a id="link" href="${esc(to)}">open the chat</a></p></body></html>`;
}

const PATHS = {
  chatgpt: () => `/c/${randomUUID().replace(/-/g, "").slice(0, 20)}`,
  "chatgpt-textarea": () => `/c/${randomUUID().replace(/-/g, "").slice(0, 20)}`,
  claude: () => `/chat/${randomUUID()}`,
  gemini: () => `/app/${randomUUID().replace(/-/g, "").slice(0, 16)}`,
};
const HOSTS = {
  chatgpt: "chatgpt.com",
  "chatgpt-textarea": "chatgpt.com",
  claude: "claude.ai",
  gemini: "gemini.google.com",
};

export async function startChatSites() {
  /** @type {Map<string, { kind: string, opts: SiteOptions }>} */
  const defined = new Map();
  const server = createServer(selfSignedCert(SITE_HOSTS), (req, res) => {
    const host = String(req.headers.host ?? "").replace(/:\d+$/, "");
    const url = new URL(req.url ?? "/", `https://${host}`);
    const npm = /^\/__npm\/([^/]+)\/(.+)$/.exec(url.pathname);
    if (npm && SERVED.has(npm[1])) {
      const root = join(MODULES, npm[1]);
      const file = normalize(join(root, npm[2]));
      if (file.startsWith(root + "/") && existsSync(file) && statSync(file).isFile()) {
        res.setHeader("Content-Type", file.endsWith(".css") ? "text/css" : "text/javascript");
        res.end(readFileSync(file));
        return;
      }
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    if (host === "links.example") return void res.end(linksPage(url.searchParams.get("to") ?? "/"));
    const known = defined.get(`${host}${url.pathname}`);
    const kind =
      known?.kind ??
      (host === "claude.ai" ? "claude" : host === "gemini.google.com" ? "gemini" : "chatgpt");
    res.end(page(kind, known?.opts ?? { turns: 0 }).html);
  });
  const { port, close } = await listenLoopback(server);
  return {
    port,
    /** Rules for Chromium's --host-resolver-rules: every site name to this server. */
    resolverRules: SITE_HOSTS.map((h) => `MAP ${h}:443 127.0.0.1:${port}`).join(", "),
    /** A conversation page of `kind` ("chatgpt", "chatgpt-textarea", "claude", "gemini"). */
    url(/** @type {string} */ kind, /** @type {SiteOptions} */ opts = {}) {
      const path = PATHS[kind]();
      defined.set(`${HOSTS[kind]}${path}`, { kind, opts });
      return `https://${HOSTS[kind]}${path}`;
    },
    /** The transcript the page of `url` shows: its message count and characters. */
    expected(/** @type {string} */ url) {
      const u = new URL(url);
      const d = defined.get(`${u.host}${u.pathname}`);
      return d ? page(d.kind, d.opts).expected : null;
    },
    notice: (/** @type {string} */ provider) => NOTICES[provider],
    close,
  };
}
