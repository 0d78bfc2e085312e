import { describe, expect, it } from "vitest";
import {
  InsertionRunner,
  payloadHash,
  runInsertion,
  statusMessage,
  type InsertionDeps,
  type InsertionOutcome,
} from "../../src/handoff/insertion";
import {
  monitoredThreadRoute,
  openTarget,
  pasteMarker,
  resolveProvider,
} from "../../src/handoff/targets";

const NONCE = "0123456789abcdef0123456789abcdef";

/** A clock that moves only when the protocol sleeps, and a backend scripted by that clock. */
function fakeBackend(register: number, stateAt: (ms: number) => Record<string, unknown> | "down") {
  let now = 0;
  const polls: number[] = [];
  const deps: InsertionDeps = {
    now: () => now,
    sleep: async (ms) => {
      now += ms;
    },
    fetch: (async (url: string) => {
      if (!String(url).includes(`/ghost/ask-handoff/${NONCE}`))
        return new Response("{}", { status: register });
      polls.push(now);
      const s = stateAt(now);
      if (s === "down") throw new TypeError("Failed to fetch");
      return new Response(JSON.stringify(s));
    }) as typeof fetch,
  };
  return { deps, polls };
}

async function run(
  register: number,
  stateAt: (ms: number) => Record<string, unknown> | "down",
  target: "active" | "paste" = "active",
) {
  const b = fakeBackend(register, stateAt);
  const phases: InsertionOutcome[] = [];
  const final = await runInsertion({
    registration:
      target === "active"
        ? { target, page_id: "p", text: "t" }
        : { target, url: "https://chatgpt.com/#tarn-paste-handoff" },
    nonce: NONCE,
    isCurrent: () => true,
    onPhase: (o) => phases.push(o),
    deps: b.deps,
  });
  return { final, phases, polls: b.polls };
}

describe("insertion protocol", () => {
  it.each([
    [
      "claimed then pasted",
      (t: number) => ({ state: t < 1000 ? "registered" : t < 1500 ? "claimed" : "pasted" }),
      ["requested", "inserting", "inserted"],
      "",
    ],
    [
      "already in the composer",
      () => ({ state: "pasted", detail: "payload_present" }),
      ["requested", "inserted"],
      "payload_present",
    ],
    [
      "the page kept a draft",
      () => ({ state: "failed", detail: "draft_preserved" }),
      ["requested", "draft_preserved"],
      "draft_preserved",
    ],
    [
      "the composer was missing",
      () => ({ state: "failed", detail: "composer_not_found" }),
      ["requested", "manual"],
      "composer_not_found",
    ],
  ])("%s", async (_w, stateAt, phases, reason) => {
    const r = await run(200, stateAt);
    expect(r.phases.map((p) => p.phase)).toEqual(phases);
    expect(r.final?.reason).toBe(reason);
  });

  it("a registration that stays registered is not confirmed after 20 s, and a paste at 50 s still counts", async () => {
    const r = await run(200, (t) => ({ state: t < 50_000 ? "registered" : "pasted" }));
    expect(r.phases.map((p) => [p.phase, p.reason])).toEqual([
      ["requested", ""],
      ["manual", "no_extension_answer"],
      ["inserted", ""],
    ]);
    const firstManual = r.phases[1]!;
    expect(statusMessage(firstManual.phase, "Universal", firstManual.reason)).toMatchObject({
      message: "NOT CONFIRMED",
      detail: "Request copied · No page answer yet · check the chat before pasting",
    });
    expect(statusMessage("inserted", null, "").message).toBe("INSERTED · VERIFIED");
  });

  it("polls fast for 2 s, then every 600 ms, and nothing after 60 s", async () => {
    const r = await run(200, () => "down");
    expect(r.final).toMatchObject({ phase: "manual", reason: "not_confirmed" });
    expect(r.polls[0]).toBe(100);
    expect(r.polls.filter((t) => t <= 2000).length).toBe(20);
    expect(r.polls.at(-1)! - r.polls.at(-2)!).toBe(600);
    expect(Math.max(...r.polls)).toBeLessThanOrEqual(60_000 + 600);
    expect(r.polls.filter((t) => t > 60_000).length).toBeLessThanOrEqual(1);
  });

  it.each([
    [
      "active",
      "registration_rejected",
      "Request copied · Tarn refused the insert request · paste manually",
    ],
    [
      "paste",
      "receipt_unavailable",
      "Chat opened · No insertion receipt · check the composer, clipboard kept",
    ],
  ] as const)("a 409 for %s ends as manual with %s", async (target, reason, detail) => {
    const r = await run(409, () => ({ state: "pasted" }), target);
    expect(r.polls).toEqual([]);
    expect(r.final).toEqual({ phase: "manual", done: true, reason });
    expect(
      statusMessage("manual", "x", reason, target === "paste" ? "copy_open" : "ask").detail,
    ).toBe(detail);
  });

  it("a superseded run stops without reporting", async () => {
    const runner = new InsertionRunner();
    const b = fakeBackend(200, () => ({ state: "registered" }));
    const seen: string[] = [];
    const first = runner.start({
      registration: { target: "active", page_id: "p", text: "t" },
      nonce: NONCE,
      onPhase: (o) => seen.push(`1:${o.phase}`),
      deps: b.deps,
    });
    runner.cancel();
    expect(await first).toBeNull();
    expect(seen).toEqual([]);
  });

  it("hashes the payload with line ends normalised", async () => {
    const a = await payloadHash("a\r\nb\rc");
    expect(a).toBe(await payloadHash("a\nb\nc"));
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(await payloadHash("")).toBe("");
  });
});

describe("chat targets", () => {
  it.each([
    [
      "ChatGPT project route",
      { page: { provider: "chatgpt", provider_project_path: "/g/abc_123-x.y/project" } },
      "https://chatgpt.com/g/abc_123-x",
      true,
    ],
    [
      "ChatGPT project on another host is ignored",
      { provider: "chatgpt", projectPath: "https://evil.example/g/abc/project" },
      "https://chatgpt.com/",
      false,
    ],
    [
      "ChatGPT without a project",
      { page: { host: "chat.openai.com" } },
      "https://chatgpt.com/",
      false,
    ],
    [
      "Claude project",
      { provider: "anthropic", projectPath: "/project/0F8FAD5B-D9CB-469F-A165-70867728950E" },
      "https://claude.ai/project/0f8fad5b-d9cb-469f-a165-70867728950e",
      true,
    ],
    ["Claude without a project", { provider: "claude" }, "https://claude.ai/new", false],
    ["Gemini", { page: { host: "gemini.google.com" } }, "https://gemini.google.com/app", false],
  ])("%s", (_w, evidence, url, same) => {
    const t = openTarget(evidence);
    expect(t).toMatchObject({
      supported: true,
      open_url: url,
      can_paste: false,
      auto_send: false,
      best_effort_new_chat: !same,
    });
    expect(t.same_project_new_chat).toBe(same);
  });

  it.each([
    [{}, "provider unknown"],
    [{ provider: "mistral" }, "provider unsupported: mistral"],
  ])("%j is not supported: %s", (evidence, reason) => {
    expect(openTarget(evidence)).toMatchObject({ supported: false, can_open: false, reason });
  });

  it.each([
    [["unknown", null, "chatgpt.com"], "chatgpt"],
    [["sub.claude.ai"], "claude"],
    [["evilclaude.ai", "google"], "gemini"],
    [[], "unknown"],
  ])("resolves %j to %s", (c, p) => expect(resolveProvider(c)).toBe(p));

  it.each([
    [
      { provider: "chatgpt", url: "https://chatgpt.com/c/abc" },
      "https://chatgpt.com/c/abc",
      "explicit_url",
    ],
    [
      { provider: "chatgpt", url: "http://chatgpt.com/c/abc", conversation_id: "abcdefgh12" },
      "https://chatgpt.com/c/abcdefgh12",
      "conversation_id",
    ],
    [
      { provider: "claude", conversation_id: "0F8FAD5B-D9CB-469F-A165-70867728950E" },
      "https://claude.ai/chat/0f8fad5b-d9cb-469f-a165-70867728950e",
      "conversation_id",
    ],
    [{ provider: "chatgpt", conversation_id: "short" }, null, "none"],
    [{}, null, "none"],
  ])("monitored-thread route of %j", (page, url, source) => {
    expect(monitoredThreadRoute(page)).toMatchObject({ open_url: url, source });
  });

  it("marks only https provider targets", () => {
    const t = openTarget({ provider: "chatgpt" });
    expect(pasteMarker(t, NONCE)).toBe(
      `https://chatgpt.com/?tarn_paste=handoff#tarn-paste-handoff=${NONCE}`,
    );
    expect(pasteMarker(t, "x")).toBe("https://chatgpt.com/?tarn_paste=handoff#tarn-paste-handoff");
    expect(pasteMarker(openTarget({}), NONCE)).toBeNull();
  });
});
