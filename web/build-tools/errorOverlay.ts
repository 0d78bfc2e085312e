import type { Plugin } from "vite";

// The small overlays have no devtools in the shell: an uncaught error or rejected promise replaces
// the page with its text, so a broken surface says why instead of staying blank. The handler is
// inline (it must run before, and without, the page's own bundle).
const MARKER = /<!--\s*tarn-error-overlay\s+heading="([^"]+)"\s+root="([^"]+)"\s*-->/;

export function errorOverlayScript(heading: string, rootId: string): string {
  return `<script>
      (function () {
        function show(text) {
          var root = document.getElementById(${JSON.stringify(rootId)});
          if (!root) return;
          root.textContent = "";
          var h = document.createElement("h1");
          h.textContent = ${JSON.stringify(heading)};
          var pre = document.createElement("pre");
          pre.textContent = text;
          root.appendChild(h);
          root.appendChild(pre);
        }
        function describe(reason, fallback) {
          return reason && reason.stack ? String(reason.stack) : fallback;
        }
        window.addEventListener("error", function (e) {
          show(describe(e.error, String(e.message) + " at " + e.filename + ":" + e.lineno + ":" + e.colno));
        });
        window.addEventListener("unhandledrejection", function (e) {
          var r = e.reason;
          show(describe(r, r && r.message ? String(r.message) : String(r)));
        });
      })();
    </script>`;
}

export function expandErrorOverlay(html: string): string {
  return html.replace(MARKER, (_, heading: string, rootId: string) => errorOverlayScript(heading, rootId));
}

export function errorOverlayPlugin(): Plugin {
  return { name: "tarn-error-overlay", transformIndexHtml: { order: "pre", handler: expandErrorOverlay } };
}
