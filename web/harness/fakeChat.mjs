// A stand-in chat page on loopback with the structure the browser extension reads (messages,
// a contenteditable composer, a send button). It records anything that would send a message.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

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

/** A throwaway self-signed certificate for `hosts`, as PEM texts. */
export function selfSignedCert(hosts) {
  const dir = mkdtempSync(join(tmpdir(), "tarn-fake-tls-"));
  try {
    execFileSync(
      "openssl",
      [
        "req",
        "-x509",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-days",
        "1",
        "-subj",
        `/CN=${hosts[0]}`,
        "-addext",
        `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}`,
        "-keyout",
        join(dir, "key.pem"),
        "-out",
        join(dir, "cert.pem"),
      ],
      { stdio: "ignore" },
    );
    return { key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Listens on an ephemeral loopback port; `close` also ends open connections. */
export async function listenLoopback(server) {
  await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    port,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(() => r(undefined));
      }),
  };
}

/** The same page over https with a throwaway self-signed certificate, for a provider host that
 * the browser maps to loopback (--host-resolver-rules). */
export async function startFakeChatTls(host, opts) {
  const server = createHttpsServer(selfSignedCert([host]), (req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(page(req.url ?? "/", opts));
  });
  return listenLoopback(server);
}
