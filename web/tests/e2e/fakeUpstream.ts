import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";

/** A stand-in for the providers' APIs: answers chat calls with fixed token usage. */
export interface SeenRequest {
  method: string;
  url: string;
  headers: Record<string, string | string[] | undefined>;
}

export async function startFakeUpstream(): Promise<{ base: string; seen: SeenRequest[]; close: () => Promise<void> }> {
  const seen: SeenRequest[] = [];
  const server: Server = createServer((req, res) => {
    seen.push({ method: req.method ?? "", url: req.url ?? "", headers: req.headers });
    if (req.url?.startsWith("/probe")) {
      res.end("probe");
      return;
    }
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      let model = "unknown";
      try {
        model = JSON.parse(body).model ?? model;
      } catch {
        /* not JSON: answer anyway */
      }
      res.setHeader("Content-Type", "application/json");
      if (req.url?.startsWith("/v1/messages")) {
        res.end(
          JSON.stringify({
            id: "msg_1",
            type: "message",
            role: "assistant",
            model,
            content: [{ type: "text", text: "ok" }],
            usage: { input_tokens: 2000, output_tokens: 1000 },
          }),
        );
        return;
      }
      res.end(
        JSON.stringify({
          id: "chatcmpl-1",
          object: "chat.completion",
          model,
          choices: [{ index: 0, message: { role: "assistant", content: "ok" }, finish_reason: "stop" }],
          usage: { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500 },
        }),
      );
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}`,
    seen,
    close: () => new Promise((r) => server.close(() => r())),
  };
}
