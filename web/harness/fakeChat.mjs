// A stand-in chat page on loopback with the structure the browser extension reads (messages,
// a contenteditable composer, a send button). It records anything that would send a message.
import { createServer } from "node:http";

/** @param {{ notice?: boolean, turns?: number }} [opts] */
function page(path, opts) {
  const turns = opts?.turns ?? 6;
  const messages = Array.from(
    { length: turns },
    (_, i) =>
      `<div data-message-author-role="${i % 2 ? "assistant" : "user"}">${"Message number " + i + " about the launch plan. ".repeat(20)}</div>`,
  ).join("\n");
  return `<!doctype html><html><head><meta charset="utf-8"><title>Plan the launch - ChatGPT</title></head>
<body>
<main>${messages}
${opts?.notice ? '<div role="alert">This conversation is too long. Start a new chat.</div>' : ""}
</main>
<form id="composer-form">
  <div id="prompt-textarea" contenteditable="true" role="textbox" style="min-height:40px;border:1px solid #888"></div>
  <button type="submit" data-testid="send-button">Send</button>
</form>
<script>
  window.__sent = [];
  window.__composerFilledAt = null;
  const composer = document.getElementById("prompt-textarea");
  document.getElementById("composer-form").addEventListener("submit", (e) => { e.preventDefault(); window.__sent.push("submit"); });
  document.querySelector("[data-testid=send-button]").addEventListener("click", () => window.__sent.push("click"));
  composer.addEventListener("keydown", (e) => { if (e.key === "Enter" && !e.shiftKey) window.__sent.push("enter"); });
  new MutationObserver(() => {
    if (window.__composerFilledAt === null && composer.textContent.length) window.__composerFilledAt = Date.now();
  }).observe(composer, { childList: true, characterData: true, subtree: true });
</script>
</body></html>`;
}

export async function startFakeChat(opts) {
  const server = createServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(page(req.url ?? "/", opts));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    origin: `http://localhost:${port}`,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(() => r(undefined));
      }),
  };
}
