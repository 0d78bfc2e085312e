// A recording relay in front of the backend: the extension is paired with the relay's port, so a
// test sees every call the extension makes (what, when, the answer's status) while the real
// backend answers them.
import { createServer, request } from "node:http";
import { listenLoopback } from "./fakeChat.mjs";

/** @param {number} backendPort */
export async function startRelay(backendPort) {
  /** @type {{ method: string, path: string, body: string, at: number, status: number | null }[]} */
  const calls = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const call = {
        method: req.method ?? "",
        path: req.url ?? "",
        body: body.toString(),
        at: Date.now(),
        status: null,
      };
      calls.push(call);
      const up = request(
        {
          host: "127.0.0.1",
          port: backendPort,
          method: req.method,
          path: req.url,
          // the backend accepts only its own address as the Host
          headers: { ...req.headers, host: `127.0.0.1:${backendPort}` },
        },
        (answer) => {
          call.status = answer.statusCode ?? null;
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        },
      );
      up.on("error", () => {
        res.statusCode = 502;
        res.end();
      });
      up.end(body);
    });
  });
  const { port, close } = await listenLoopback(server);
  return { port, calls, close };
}
