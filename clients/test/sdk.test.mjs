// The official SDKs and the AI SDK, unchanged but for their base URL, through the real
// tarn-backend: each succeeds streamed and not, leaves one exactly priced row per generation,
// counts and lists for free, and shows Tarn's refusal text for a kill switch and a small budget.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import Anthropic from "@anthropic-ai/sdk";
import { createAnthropic } from "@ai-sdk/anthropic";
import { createGoogleGenerativeAI } from "@ai-sdk/google";
import { createOpenAI } from "@ai-sdk/openai";
import { generateText, streamText } from "ai";
import OpenAI from "openai";

import { expectedCost, KILL_SWITCH, NO_LIMITS, startStack, TINY_BUDGET } from "../lib/harness.mjs";
import { ROW_TOKENS, TEXT } from "../lib/provider.mjs";

let stack;
before(async () => { stack = await startStack(); });
after(async () => { await stack?.stop(); });

const key = { openai: "sk-test-openai", anthropic: "sk-ant-test", google: "test-google-key" };
const openai = () => new OpenAI({ apiKey: key.openai, baseURL: stack.proxy("openai") + "/v1", maxRetries: 0 });
const anthropic = () => new Anthropic({ apiKey: key.anthropic, baseURL: stack.proxy("anthropic"), maxRetries: 0 });
const aiOpenai = () => createOpenAI({ apiKey: key.openai, baseURL: stack.proxy("openai") + "/v1" });
const aiAnthropic = () => createAnthropic({ apiKey: key.anthropic, baseURL: stack.proxy("anthropic") + "/v1" });
const aiGoogle = () => createGoogleGenerativeAI({ apiKey: key.google, baseURL: stack.proxy("google") + "/v1beta" });
const MODEL = { openai: "gpt-5.5", anthropic: "claude-sonnet-5-5", google: "gemini-3.1-pro" };
const messages = [{ role: "user", content: "Say hello." }];

async function collect(stream, pick) {
  let text = "";
  for await (const part of stream) text += pick(part) ?? "";
  return text;
}

// Each generation: the client's call, the provider it reaches, streamed or not.
const generations = [
  ["openai chat", "openai", () => openai().chat.completions.create({ model: MODEL.openai, messages }).then((r) => r.choices[0].message.content)],
  ["openai chat streamed", "openai", async () =>
    collect(await openai().chat.completions.create({ model: MODEL.openai, messages, stream: true }), (c) => c.choices[0]?.delta?.content)],
  ["openai responses", "openai", () => openai().responses.create({ model: MODEL.openai, input: "Say hello." }).then((r) => r.output_text)],
  ["openai responses streamed", "openai", async () =>
    collect(await openai().responses.create({ model: MODEL.openai, input: "Say hello.", stream: true }),
            (e) => (e.type === "response.output_text.delta" ? e.delta : ""))],
  ["anthropic messages", "anthropic", () =>
    anthropic().messages.create({ model: MODEL.anthropic, max_tokens: 256, messages }).then((m) => m.content[0].text)],
  ["anthropic messages streamed", "anthropic", async () =>
    (await anthropic().messages.stream({ model: MODEL.anthropic, max_tokens: 256, messages }).finalMessage()).content[0].text],
  ["ai sdk openai", "openai", () => generateText({ model: aiOpenai()(MODEL.openai), prompt: "Say hello." }).then((r) => r.text)],
  ["ai sdk openai streamed", "openai", () => collect(streamText({ model: aiOpenai()(MODEL.openai), prompt: "Say hello." }).textStream, (t) => t)],
  ["ai sdk openai chat streamed", "openai", () =>
    collect(streamText({ model: aiOpenai().chat(MODEL.openai), prompt: "Say hello." }).textStream, (t) => t)],
  ["ai sdk anthropic", "anthropic", () => generateText({ model: aiAnthropic()(MODEL.anthropic), prompt: "Say hello." }).then((r) => r.text)],
  ["ai sdk anthropic streamed", "anthropic", () =>
    collect(streamText({ model: aiAnthropic()(MODEL.anthropic), prompt: "Say hello." }).textStream, (t) => t)],
  ["ai sdk google", "google", () => generateText({ model: aiGoogle()(MODEL.google), prompt: "Say hello." }).then((r) => r.text)],
  ["ai sdk google streamed", "google", () => collect(streamText({ model: aiGoogle()(MODEL.google), prompt: "Say hello." }).textStream, (t) => t)],
];

describe("generations", () => {
  for (const [name, provider, run] of generations) {
    test(`${name}: answers unchanged and leaves one exactly priced row`, async () => {
      const before = (await stack.rows()).length;
      assert.equal(await run(), TEXT);
      const rows = await stack.rowsAfter(before, 1);
      assert.equal(rows.length, 1, JSON.stringify(rows));
      const [row] = rows, t = ROW_TOKENS[provider];
      assert.equal(row.provider, provider);
      assert.equal(row.blocked, false);
      assert.equal(row.status, 200);
      assert.deepEqual([row.input_tokens, row.cached_input_tokens, row.cache_creation_tokens, row.output_tokens],
                       [t.input, t.cached, t.creation, t.output], `${name}: tokens`);
      assert.equal(row.cost_estimated, false);
      assert.equal(row.cost_partial, false);
      assert.ok(Math.abs(row.cost - expectedCost(provider, MODEL[provider])) < 1e-12, `${name}: cost ${row.cost}`);
    });
  }
});

// Counting and listing: answered, recorded at $0, and let through a budget no generation fits.
const freeCalls = [
  ["openai input tokens", () => openai().responses.inputTokens.count({ model: MODEL.openai, input: "Say hello." }).then((r) => r.input_tokens === 321)],
  ["openai models", async () => (await openai().models.list()).data.length === 1],
  ["anthropic count tokens", () => anthropic().messages.countTokens({ model: MODEL.anthropic, messages }).then((r) => r.input_tokens === 321)],
  ["anthropic models", async () => (await anthropic().models.list()).data.length === 1],
];

describe("free calls under a small budget", () => {
  before(() => stack.settings(TINY_BUDGET));
  after(() => stack.settings(NO_LIMITS));
  for (const [name, run] of freeCalls) {
    test(`${name}: forwarded and free`, async () => {
      const before = (await stack.rows()).length;
      assert.equal(await run(), true);
      const [row, ...more] = await stack.rowsAfter(before, 1);
      assert.equal(more.length, 0);
      assert.equal(row.blocked, false, row.block_reason);
      assert.equal(row.cost, 0);
      assert.equal(row.total_tokens, 0);
    });
  }
});

// What each client shows its user when Tarn refuses: the error carries Tarn's text.
const refusals = [
  ["openai", () => openai().chat.completions.create({ model: MODEL.openai, messages })],
  ["openai streamed", async () => collect(await openai().responses.create({ model: MODEL.openai, input: "x", stream: true }), () => "")],
  ["anthropic", () => anthropic().messages.create({ model: MODEL.anthropic, max_tokens: 256, messages })],
  ["anthropic streamed", () => anthropic().messages.stream({ model: MODEL.anthropic, max_tokens: 256, messages }).finalMessage()],
  ["ai sdk openai", () => generateText({ model: aiOpenai()(MODEL.openai), prompt: "x", maxRetries: 0 })],
  ["ai sdk anthropic", () => generateText({ model: aiAnthropic()(MODEL.anthropic), prompt: "x", maxRetries: 0 })],
  ["ai sdk google", () => generateText({ model: aiGoogle()(MODEL.google), prompt: "x", maxRetries: 0 })],
];

for (const [limit, settings, text] of [
  ["kill switch", KILL_SWITCH, "Kill switch is active — API calls are blocked."],
  ["small budget", TINY_BUDGET, "Tarn blocked this request: Global daily budget limit of $0.01"],
]) {
  describe(`refused by a ${limit}`, () => {
    before(() => stack.settings(settings));
    after(() => stack.settings(NO_LIMITS));
    for (const [name, run] of refusals) {
      test(`${name} shows Tarn's text`, async () => {
        const before = stack.provider.seen.length;
        await assert.rejects(run(), (e) => {
          assert.ok(String(e.message).includes(text), `${name}: ${e.message}`);
          assert.equal(e.status ?? e.statusCode, 403);
          return true;
        });
        assert.equal(stack.provider.seen.length, before, "nothing reached the provider");
      });
    }
  });
}
