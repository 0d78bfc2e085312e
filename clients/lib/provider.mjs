// A local AI provider that answers in each real wire format: OpenAI chat completions and
// Responses, Anthropic Messages, Google generateContent, each streamed and not, token counting
// and model lists. Every answer reports fixed usage, so the proxy's rows can be checked exactly.
import crypto from "node:crypto";
import http from "node:http";

export const TEXT = "Hello from the local provider.";
// What each dialect reports for one generation (cache reads and writes included).
export const USAGE = {
  openai: { prompt: 1200, cached: 200, completion: 34 },
  anthropic: { input: 900, cacheWrite: 300, cacheRead: 1500, output: 42 },
  google: { prompt: 800, cached: 100, candidates: 25, thoughts: 5 },
};
// The same figures as the proxy records them: input without cached and cache-creation tokens.
export const ROW_TOKENS = {
  openai: { input: 1000, cached: 200, creation: 0, output: 34 },
  anthropic: { input: 900, cached: 1500, creation: 300, output: 42 },
  google: { input: 700, cached: 100, creation: 0, output: 30 },
};

const pieces = ["Hello", " from the", " local provider."];

function sse(res, events) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  for (const [name, data] of events) res.write((name ? `event: ${name}\n` : "") + `data: ${typeof data === "string" ? data : JSON.stringify(data)}\n\n`);
  res.end();
}

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
  res.end(text);
}

function chatCompletions(body, res) {
  const u = USAGE.openai;
  const usage = { prompt_tokens: u.prompt, completion_tokens: u.completion, total_tokens: u.prompt + u.completion,
                  prompt_tokens_details: { cached_tokens: u.cached } };
  const base = { id: "chatcmpl-local", created: Math.floor(Date.now() / 1000), model: body.model };
  if (!body.stream) {
    return json(res, 200, { ...base, object: "chat.completion", usage,
      choices: [{ index: 0, message: { role: "assistant", content: TEXT, refusal: null }, finish_reason: "stop", logprobs: null }] });
  }
  const chunk = (delta, finish, extra = {}) => ["", { ...base, object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish, logprobs: null }], ...extra }];
  const events = [chunk({ role: "assistant", content: "" }, null), ...pieces.map((p) => chunk({ content: p }, null)), chunk({}, "stop")];
  if (body.stream_options?.include_usage) events.push(["", { ...base, object: "chat.completion.chunk", choices: [], usage }]);
  events.push(["", "[DONE]"]);
  sse(res, events);
}

function responses(body, res) {
  const events = responseEvents(body);
  if (!body.stream) return json(res, 200, events.at(-1)[1].response);  // the completed response
  sse(res, events);
}

function responseEvents(body) {
  // "generate": false only warms the provider up: no output, nothing used.
  const u = body.generate === false ? { prompt: 0, cached: 0, completion: 0 } : USAGE.openai;
  const usage = { input_tokens: u.prompt, input_tokens_details: { cached_tokens: u.cached }, output_tokens: u.completion,
                  output_tokens_details: { reasoning_tokens: 0 }, total_tokens: u.prompt + u.completion };
  const part = { type: "output_text", text: TEXT, annotations: [] };
  const item = { id: "msg_local", type: "message", status: "completed", role: "assistant", content: [part] };
  const response = (status, extra) => ({ id: "resp_local", object: "response", created_at: Math.floor(Date.now() / 1000), status,
    model: body.model, output: [], parallel_tool_calls: true, tool_choice: "auto", tools: [], error: null,
    incomplete_details: null, usage: null, ...extra });
  let seq = 0;
  const ev = (type, data) => [type, { type, sequence_number: seq++, ...data }];
  if (body.generate === false) {
    return [ev("response.created", { response: response("in_progress") }),
            ev("response.completed", { response: response("completed", { usage }) })];
  }
  return [
    ev("response.created", { response: response("in_progress") }),
    ev("response.in_progress", { response: response("in_progress") }),
    ev("response.output_item.added", { output_index: 0, item: { ...item, status: "in_progress", content: [] } }),
    ev("response.content_part.added", { item_id: item.id, output_index: 0, content_index: 0, part: { ...part, text: "" } }),
    ...pieces.map((p) => ev("response.output_text.delta", { item_id: item.id, output_index: 0, content_index: 0, delta: p, logprobs: [] })),
    ev("response.output_text.done", { item_id: item.id, output_index: 0, content_index: 0, text: TEXT, logprobs: [] }),
    ev("response.content_part.done", { item_id: item.id, output_index: 0, content_index: 0, part }),
    ev("response.output_item.done", { output_index: 0, item }),
    ev("response.completed", { response: response("completed", { output: [item], usage }) }),
  ];
}

function messages(body, res) {
  const u = USAGE.anthropic;
  const usage = { input_tokens: u.input, cache_creation_input_tokens: u.cacheWrite, cache_read_input_tokens: u.cacheRead, output_tokens: u.output };
  const msg = { id: "msg_local", type: "message", role: "assistant", model: body.model, stop_sequence: null };
  if (!body.stream) return json(res, 200, { ...msg, content: [{ type: "text", text: TEXT }], stop_reason: "end_turn", usage });
  sse(res, [
    ["message_start", { type: "message_start", message: { ...msg, content: [], stop_reason: null, usage: { ...usage, output_tokens: 1 } } }],
    ["content_block_start", { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }],
    ["ping", { type: "ping" }],
    ...pieces.map((p) => ["content_block_delta", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: p } }]),
    ["content_block_stop", { type: "content_block_stop", index: 0 }],
    ["message_delta", { type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: u.output } }],
    ["message_stop", { type: "message_stop" }],
  ]);
}

function generate(model, streamed, alt, res) {
  const u = USAGE.google;
  const usageMetadata = { promptTokenCount: u.prompt, cachedContentTokenCount: u.cached, candidatesTokenCount: u.candidates,
                          thoughtsTokenCount: u.thoughts, totalTokenCount: u.prompt + u.candidates + u.thoughts };
  const chunk = (text, last) => ({ candidates: [{ content: { parts: [{ text }], role: "model" }, index: 0, ...(last ? { finishReason: "STOP" } : {}) }],
    ...(last ? { usageMetadata } : { usageMetadata: { promptTokenCount: u.prompt, totalTokenCount: u.prompt } }), modelVersion: model, responseId: "local" });
  if (!streamed) return json(res, 200, { ...chunk(TEXT, true) });
  const chunks = pieces.map((p, i) => chunk(p, i === pieces.length - 1));
  if (alt === "sse") return sse(res, chunks.map((c) => ["", c]));
  json(res, 200, chunks);
}

const modelList = {
  openai: { object: "list", data: [{ id: "gpt-5.5", object: "model", created: 1, owned_by: "local" }] },
  anthropic: { data: [{ type: "model", id: "claude-sonnet-5-5", display_name: "Claude Sonnet 5.5", created_at: "2026-01-01T00:00:00Z" }],
               has_more: false, first_id: "claude-sonnet-5-5", last_id: "claude-sonnet-5-5" },
  google: (name) => ({ name: `models/${name}`, version: "001", displayName: name, inputTokenLimit: 1048576, outputTokenLimit: 65536,
                       supportedGenerationMethods: ["generateContent", "countTokens"] }),
};

// The Responses API over a WebSocket: each "response.create" message is answered with the
// same events a stream carries, one text frame each.
function responsesSocket(req, socket, seen) {
  if (new URL(req.url, "http://local").pathname !== "/v1/responses" || !req.headers["sec-websocket-key"]) {
    return socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }
  const accept = crypto.createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const frame = (opcode, payload) => {
    const n = payload.length;
    const head = n < 126 ? Buffer.from([0x80 | opcode, n]) : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 255])
      : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
    socket.write(Buffer.concat([head, payload]));
  };
  let buf = Buffer.alloc(0);
  const parts = [];
  socket.on("data", (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const fin = buf[0] & 128, opcode = buf[0] & 15, masked = buf[1] & 128;
      let len = buf[1] & 127, at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      const mask = masked ? buf.subarray(at, at + 4) : null;
      at += masked ? 4 : 0;
      if (buf.length < at + len) return;
      const payload = Buffer.from(buf.subarray(at, at + len));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      buf = buf.subarray(at + len);
      if (opcode === 8) { frame(8, payload.subarray(0, 2)); return socket.end(); }
      if (opcode === 9) { frame(10, payload); continue; }
      if (opcode === 1 || opcode === 0) parts.push(payload);  // a text message, maybe in fragments
      if (!(fin && parts.length)) continue;
      const body = JSON.parse(Buffer.concat(parts.splice(0)).toString("utf8"));
      seen.push({ method: "WS", path: "/v1/responses", headers: req.headers, body });
      if (body.type === "response.create") for (const [, event] of responseEvents(body)) frame(1, Buffer.from(JSON.stringify(event)));
    }
  });
  socket.on("end", () => socket.end());  // the server keeps sockets half-open: close ours too
  socket.on("error", () => {});
}

export async function startProvider() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (c) => (raw += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://local");
      const path = url.pathname;
      let body = {};
      try { body = raw ? JSON.parse(raw) : {}; } catch { /* a form or plain body */ }
      seen.push({ method: req.method, path, headers: req.headers, body });
      const google = path.match(/^\/v1(?:beta|alpha)?\/models\/([^:/]+):(\w+)$/);
      if (req.method === "POST" && path === "/v1/chat/completions") return chatCompletions(body, res);
      if (req.method === "POST" && path === "/v1/responses") return responses(body, res);
      if (req.method === "POST" && path === "/v1/responses/input_tokens") return json(res, 200, { object: "response.input_tokens", input_tokens: 321 });
      if (req.method === "POST" && path === "/v1/messages") return messages(body, res);
      if (req.method === "POST" && path === "/v1/messages/count_tokens") return json(res, 200, { input_tokens: 321 });
      if (req.method === "GET" && path === "/v1/models") return json(res, 200, req.headers["anthropic-version"] ? modelList.anthropic : modelList.openai);
      if (google && req.method === "POST") {
        const [, model, verb] = google;
        if (verb === "countTokens") return json(res, 200, { totalTokens: 321 });
        if (verb === "generateContent" || verb === "streamGenerateContent") return generate(model, verb === "streamGenerateContent", url.searchParams.get("alt"), res);
      }
      const one = path.match(/^\/v1(?:beta|alpha)?\/models\/([^:/]+)$/);
      if (one && req.method === "GET") return json(res, 200, modelList.google(one[1]));
      if (req.method === "GET" && /^\/v1(?:beta|alpha)?\/models$/.test(path)) return json(res, 200, { models: [modelList.google("gemini-3.1-pro")] });
      json(res, 404, { error: { message: `the local provider has no ${req.method} ${path}`, code: 404 } });
    });
  });
  server.on("upgrade", (req, socket) => responsesSocket(req, socket, seen));
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { port: server.address().port, seen, close: () => new Promise((r) => server.close(r)) };
}
