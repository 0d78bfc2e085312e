import { describe, expect, it } from "vitest";
import { restoreReturn, savedLimitText, validateDebrief } from "../../src/agentReports/debrief";
import { extractBlock, validateReport, type Report } from "../../src/agentReports/blocks";
import { stripSecrets } from "../../src/agentReports/secrets";
import {
  importSetup,
  normalizePrefs,
  toggleTrigger,
  currentPrefsPrompt,
  debriefPrompt,
  guidedSetupPrompt,
} from "../../src/agentReports/prefs";
import {
  importReport,
  laneFromReport,
  LOCAL_LANES_KEY,
  migrateLocalLanes,
  recency,
  type Lane,
} from "../../src/agentReports/lanes";
import { LaneStore } from "../../src/agents/laneStore";
import { LANES_KEY } from "../../src/agents/lanes";

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  let failWrites = false;
  return {
    data,
    failWrites: (on: boolean) => void (failWrites = on),
    read: (k: string) => data.get(k) ?? null,
    write: (k: string, v: string) => {
      if (failWrites) throw new Error("quota");
      data.set(k, v);
    },
    remove: (k: string) => void data.delete(k),
  };
}
const userLanes = (s: LaneStore) => s.getSnapshot().lanes.filter((l) => l.origin === "user");

const block = (obj: unknown, marker = "TARN_AGENT_REPORT v1") =>
  "```\n" + marker + "\n" + JSON.stringify(obj) + "\n```";
const base = {
  schema: "tarn.agent_report.v1",
  agent: "Claude Code",
  summary: "Did the thing.",
  provenance: { task_info: "agent_self_report" },
};
const read = (obj: unknown) => {
  const x = extractBlock(block(obj));
  return validateReport(x.value!);
};

describe("reading a pasted block", () => {
  it.each([
    ["", "Nothing to import — paste the block your agent gave you."],
    [
      "just words",
      'No "TARN_AGENT_REPORT v1" block found. Ask your agent for the block, then paste it here.',
    ],
    [
      'TARN_AGENT_REPORT v1\n{"a": "}"',
      "The block has no complete JSON object after its first line.",
    ],
    ["TARN_AGENT_REPORT v1\n{'a': 1}", "The block's JSON could not be read ("],
    [
      "x".repeat(20001) + "TARN_AGENT_REPORT v1",
      "That paste is too large (20021 characters). Paste only the TARN_AGENT_REPORT v1 block.",
    ],
  ])("%#: refuses with a clear text", (text, error) => {
    expect(extractBlock(text).errors[0]).toContain(error);
  });

  it("reads the first of two blocks, braces inside strings included", () => {
    const tricky = 'braces } { inside \\" quotes';
    const text = block({ ...base, summary: tricky }) + "\n" + block({ ...base, summary: "second" });
    const x = extractBlock(text);
    expect(x.kind).toBe("report");
    expect(x.warnings).toEqual([
      "More than one TARN_AGENT_REPORT v1 block was pasted — only the first was read.",
    ]);
    expect(validateReport(x.value!).value!.summary).toBe(tricky);
  });

  it("picks the kind whose marker comes first", () => {
    expect(
      extractBlock(block({ schema: "tarn.agent_setup.v1" }, "TARN_AGENT_SETUP v1") + block(base))
        .kind,
    ).toBe("setup");
  });
});

describe("report validation", () => {
  it.each([
    [{ ...base, status: "Done" }, null, "done"],
    [
      { ...base, status: "finished" },
      '"status" must be one of: planned, running, waiting_on_user, blocked, review, done, abandoned.',
      null,
    ],
    [{ ...base, schema: "x" }, 'Unknown schema "x" — expected "tarn.agent_report.v1".', null],
    [{ ...base, agent: undefined }, '"agent" is required.', null],
    [{ ...base, summary: 5 }, '"summary" must be text.', null],
    [{ ...base, provenance: "yes" }, '"provenance" must be an object.', null],
    [
      { ...base, provenance: { task_info: "local_git_observed" } },
      "an agent's own report can't claim another source",
      null,
    ],
    [{ ...base, provenance: { git: "maybe" } }, '"provenance.git" must be one of', null],
    [{ ...base, tokens: [1] }, '"tokens" must be an object', null],
  ])("%#", (obj, error, status) => {
    const r = read(obj);
    if (error) expect(r.errors.join(" ")).toContain(error);
    else expect(r.value!.status).toBe(status);
  });

  it("reads a bare token count as an agent estimate, never as metered", () => {
    const r = read({ ...base, tokens: 1200 });
    expect(r.value!.tokens).toEqual({ value: 1200, source: "agent_estimate" });
    expect(r.warnings.join(" ")).toContain("agent estimate");
    const lane = laneFromReport(r.value!, undefined, 1);
    expect(lane.tokenNotes).toBe("1200 (agent estimate · self-reported, not metered)");
  });

  it("warns about unknown fields and a missing provenance", () => {
    const r = validateReport({
      schema: "tarn.agent_report.v1",
      agent: "a",
      summary: "s",
      mood: 1,
      colour: 2,
    });
    expect(r.warnings).toContain("Ignored unknown fields: mood, colour.");
    expect(r.warnings).toContain(
      "No provenance was given — Git, GitHub and usage are treated as not observed / unknown.",
    );
    expect(r.value!.provenance).toEqual({
      task_info: "agent_self_report",
      git: "not_observed",
      github: "not_observed",
      usage: "unknown",
    });
  });
});

describe("secret stripping", () => {
  it.each([
    ["https://bob:hunter2@db.example.com/x", "https://bob:[redacted]@db.example.com/x"],
    ["key sk-proj-abcdefghijklmnop1234 here", "key [redacted] here"],
    ["ghp_abcdefghijklmnopqrstuvwxyz0123456789", "[redacted]"],
    ["AKIAABCDEFGHIJKLMNOP", "[redacted]"],
    ["Authorization: Bearer abc.def-ghi", "Authorization: [redacted]"],
    ["password: hunter2, next", "password: [redacted], next"],
    ["MY_API_KEY=abc123", "MY_API_KEY=[redacted]"],
    ["blob Ab3dEfGh1JkLmN0pQrStUvWxYz here", "blob [redacted] here"],
    [
      "commit 0123456789abcdef0123456789abcdef01234567",
      "commit 0123456789abcdef0123456789abcdef01234567",
    ],
    ["-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----", "[redacted]"],
    ["an ordinary sentence about tokens", "an ordinary sentence about tokens"],
  ])("%s", (input, output) => {
    expect(stripSecrets(input).text).toBe(output);
  });

  it("names the fields that lost text", () => {
    const r = read({
      ...base,
      summary: "Pushed to https://me:pw123@git.example.com/r",
      next_step: "rotate token=abc",
    });
    expect(r.value!.summary).toBe("Pushed to https://me:[redacted]@git.example.com/r");
    expect(r.warnings).toContain(
      "Removed secret-looking text from: summary, next_step. Never paste keys or tokens into Tarn.",
    );
  });
});

describe("preferences and lanes", () => {
  it("setup with manual_only and commit keeps manual_only alone", () => {
    const s = importSetup(
      block(
        {
          schema: "tarn.agent_setup.v1",
          report_when: ["manual_only", "commit", "bogus"],
          include: ["git"],
        },
        "TARN_AGENT_SETUP v1",
      ),
    );
    expect(s.prefs!.triggers).toEqual(["manual_only"]);
    expect(s.prefs!.include).toEqual(["git"]);
    expect(s.warnings.length).toBe(2);
    expect(
      importSetup(
        block({ schema: "tarn.agent_setup.v1", report_when: "commit" }, "TARN_AGENT_SETUP v1"),
      ).errors,
    ).toEqual(['"report_when" must be a list.']);
  });

  it("selecting a moment clears manual only, and the prompt says what was chosen", () => {
    const manual = normalizePrefs({ triggers: ["manual_only"] });
    expect(toggleTrigger(manual, "commit").triggers).toEqual(["commit"]);
    expect(toggleTrigger(normalizePrefs(null), "manual_only").triggers).toEqual(["manual_only"]);
    expect(currentPrefsPrompt(normalizePrefs(null))).toContain(
      "Give me an Tarn report at these moments: after a major task; at session completion.",
    );
  });

  it("a second report of the same thread updates its lane in the tracker; the same one again changes nothing", async () => {
    const storage = memoryStorage();
    const store = new LaneStore(storage, null, () => 5);
    const r1 = read({ ...base, thread: "Login fix", status: "running", model: "m1" })
      .value as Report;
    expect((await importReport(store, r1, 10)).message).toBe(
      "Saved “Login fix” in Agent Ops as a MANUAL lane marked Agent-reported (self-report).",
    );
    const r2 = read({ ...base, thread: " login FIX ", status: "done" }).value as Report;
    expect((await importReport(store, r2, 20)).message).toMatch(/^Updated “/);
    const saved = userLanes(new LaneStore(storage)); // as another window reads it
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({
      status: "DONE",
      sourceType: "Manual",
      executionTimingTracked: true,
    });
    expect(saved[0]!.model).toBeUndefined(); // the later report did not name one
    expect(saved[0]!.reportProvenance).toMatchObject({ kind: "agent_self_report", importedAt: 20 });
    expect((await importReport(store, r2, 30)).message).toMatch(/^No change: /);
    storage.failWrites(true);
    const r3 = read({ ...base, thread: "Other" }).value as Report;
    const failed = await importReport(store, r3, 40);
    expect(failed.message).toContain("lives only in this window");
    expect(failed.stored).toBe(false);
  });

  it("reports a lane another window changed meanwhile instead of overwriting it", async () => {
    const storage = memoryStorage();
    const here = new LaneStore(storage, null, () => 5);
    const r1 = read({ ...base, thread: "Login fix", status: "running" }).value as Report;
    await importReport(here, r1, 10);
    const there = new LaneStore(storage, null, () => 6);
    const lane = userLanes(there)[0]!;
    expect(await there.update(lane, { nextAction: "typed in the other window" })).toBe("saved");
    const r2 = read({ ...base, thread: "Login fix", status: "done" }).value as Report;
    const out = await importReport(here, r2, 20); // `here` has not seen the storage event yet
    expect(out.stored).toBe(false);
    expect(out.message).toMatch(
      /^“Login fix” was changed in another window meanwhile; nothing was overwritten/,
    );
    expect(userLanes(new LaneStore(storage))[0]).toMatchObject({
      status: "SENT_RUNNING",
      nextAction: "typed in the other window",
    });
    expect((await importReport(here, r2, 30)).message).toMatch(/^Updated “/); // now it has
  });

  const oldLane = {
    id: "lane-user-old-1",
    name: "Login fix",
    agent: "Codex",
    sourceType: "Manual",
    status: "WAITING ON USER",
    threadName: "Login fix",
    tokenNote: "1200 (agent estimate · self-reported, not metered)",
    customFields: [{ key: "Report sources", value: "task: self-report" }],
    notes: "Agent-reported (self-report). Imported",
    reportProvenance: {
      kind: "agent_self_report",
      git: "not_observed",
      github: "not_observed",
      usage: "agent_estimate",
      reported_at: "2026-12-20T10:00:00Z",
      imported_at: 7,
    },
    lastReportedAt: 3,
    lastUpdateAt: 7,
  };
  it.each([
    ["lanes kept under the old key", JSON.stringify([oldLane]), false, 1, false],
    ["an old lane already in the tracker", JSON.stringify([oldLane, oldLane]), false, 1, false],
    ["an unreadable old key", "{not json", false, 0, true],
    ["a tracker that cannot be written", JSON.stringify([oldLane]), true, 1, true],
  ] as const)("moves %s into the tracker once", async (_, raw, failing, lanes, keyKept) => {
    const storage = memoryStorage({ [LOCAL_LANES_KEY]: raw });
    const store = new LaneStore(storage, null, () => 50);
    storage.failWrites(failing);
    await migrateLocalLanes(store, storage);
    await migrateLocalLanes(store, storage); // a second window, or a second mount
    expect(storage.data.has(LOCAL_LANES_KEY)).toBe(keyKept);
    expect(userLanes(store)).toHaveLength(lanes);
    if (lanes)
      expect(userLanes(store)[0]).toMatchObject({
        id: "lane-user-old-1",
        status: "WAITING",
        tokenNotes: oldLane.tokenNote,
        reportProvenance: {
          kind: "agent_self_report",
          usage: "agent_estimate",
          reportedAt: "2026-12-20T10:00:00Z",
          importedAt: 7,
        },
      });
    if (!failing && lanes) expect(JSON.parse(storage.data.get(LANES_KEY)!).lanes).toHaveLength(7);
  });

  it("a migrated lane is the target of the next report of its thread", async () => {
    const storage = memoryStorage({ [LOCAL_LANES_KEY]: JSON.stringify([oldLane]) });
    const store = new LaneStore(storage, null, () => 50);
    await migrateLocalLanes(store, storage);
    const r = read({
      ...base,
      agent: "codex",
      thread: "login fix",
      reported_at: "2026-12-21T10:00:00Z",
    }).value as Report;
    expect(recency(userLanes(store)[0], r)).toBe("newer");
    expect((await importReport(store, r, 60)).message).toMatch(/^Updated “login fix”/);
    expect(userLanes(store).map((l) => l.id)).toEqual(["lane-user-old-1"]);
  });
});

describe("debriefs", () => {
  const debrief = (suggestions: unknown[], extra: Record<string, unknown> = {}) =>
    validateDebrief({
      schema: "tarn.agent_debrief.v1",
      agent: "Codex",
      thread: "t",
      suggestions,
      ...extra,
    });
  const limit = (p: Record<string, unknown>, why?: string) => ({
    kind: "limit",
    title: "Cap it",
    why,
    proposal: p,
  });

  it("reads at most five suggestions and says so", () => {
    const seven = Array.from({ length: 7 }, (_, i) => ({
      kind: "alert",
      title: `a${i}`,
      proposal: { text: "watch out" },
    }));
    const d = debrief(seven);
    expect(d.value!.suggestions).toHaveLength(5);
    expect(d.warnings).toContain("The debrief had 7 suggestions; only the first 5 were read.");
  });

  it.each([
    [
      { scope: "provider", provider: "openai", unit: "dollars", value: 20, based_on: "last week" },
      "skipped rather than guessed",
    ],
    [
      { scope: "provider", provider: "openai", unit: "rpm", value: 60, based_on: "peak 40 rpm" },
      null,
    ],
    [
      { scope: "model", model: "m", unit: "tpm", value: "unknown", based_on: "x" },
      "unknown is not zero",
    ],
    [{ scope: "team", unit: "rpm", value: 1, based_on: "x" }, "scope is not"],
    [{ scope: "project", unit: "rpm", value: 1, based_on: "x" }, "does not name its project"],
    [
      { scope: "project", project: "p", unit: "rpm", value: 2e9, based_on: "x" },
      "not a number from 0",
    ],
    [{ scope: "project", project: "p", unit: "rpm", value: 5 }, 'neither "based_on" nor "why"'],
  ])("limit %#", (proposal, skipped) => {
    const d = debrief([
      limit(proposal),
      { kind: "next_step", title: "n", proposal: { next_step: "ship" } },
    ]);
    expect(d.value!.suggestions.some((s) => s.kind === "limit")).toBe(skipped === null);
    if (skipped) expect(d.warnings.join(" ")).toContain(skipped);
  });

  it("an empty debrief is an error, a failing nested report is left out", () => {
    expect(debrief([{ kind: "nope", title: "x", proposal: {} }]).errors).toEqual([
      "This debrief has no readable report and no readable suggestions — there's nothing to review.",
    ]);
    const d = debrief([{ kind: "workflow", title: "w", proposal: { text: "t" } }], {
      report: { status: "finished", summary: "s" },
    });
    expect(d.value!.report).toBeNull();
    expect(d.warnings.join(" ")).toContain("The nested report was left out");
    expect(debrief([], { report: { summary: "did it" } }).value!.report!.agent).toBe("Codex");
    expect(validateDebrief({ schema: "tarn.agent_debrief.v1" }).errors).toEqual([
      '"agent" is required.',
    ]);
  });
});

describe("prompts", () => {
  it("the guided setup marks the current choices and asks for a setup block", () => {
    const text = guidedSetupPrompt(normalizePrefs(null));
    expect(text).toContain(
      "Ask me these 4 questions — no more than 6 questions in total, and nothing about secrets.",
    );
    expect(text).toContain("At session completion [session_end] (current Tarn choice)");
    expect(text).not.toContain("After a commit [commit] (current Tarn choice)");
    expect(text).toContain("TARN_AGENT_SETUP v1");
    // what it asks back for is a block this page reads
    const setup = importSetup(
      "TARN_AGENT_SETUP v1\n" +
        JSON.stringify({
          schema: "tarn.agent_setup.v1",
          report_when: ["commit"],
          include: ["task"],
          detail: "standard",
          persistence: "ask_project",
        }),
    );
    expect(setup.prefs).toEqual({
      triggers: ["commit"],
      include: ["task"],
      detail: "standard",
      persistence: "ask_project",
      targetAgent: "",
    });
  });

  it("the debrief prompt carries what the page knows about the lane", () => {
    const text = debriefPrompt(normalizePrefs(null), {
      name: "Login fix",
      agent: "Codex",
      status: "RUNNING",
    });
    expect(text).toContain(
      '- Lane "Login fix" (agent Codex); goal: unknown; status: RUNNING; next step: unknown.',
    );
    expect(text).toContain("At most 5 suggestions.");
  });
});

describe("report recency", () => {
  it.each([
    ["2026-12-20T10:00:00Z", 1_000, 1_000, "newer"],
    ["2026-12-20T10:00:00Z", Date.parse("2026-12-21T00:00:00Z"), 1_000, "stale"],
    ["2026-12-20T10:00:00Z", 1_000, Date.parse("2026-12-21T00:00:00Z"), "stale"],
    [undefined, 1_000, 1_000, "unknown"],
  ] as const)("reported %s", (reportedAt, lastReported, lastUpdate, want) => {
    const r = read({ ...base, thread: "t", reported_at: reportedAt }).value as Report;
    const lane = {
      ...laneFromReport(r, undefined, 1),
      id: "l",
      reportProvenance: {
        kind: "agent_self_report",
        reportedAt: new Date(lastReported).toISOString(),
      },
      manualExecutionUpdatedAt: lastUpdate,
    } as Lane;
    expect(recency(lane, r)).toBe(want);
  });
});

describe("debrief review state", () => {
  const readBlock = (b: string) => {
    const x = extractBlock(b, "debrief");
    return x.value ? validateDebrief(x.value).value : null;
  };
  const blockText = block(
    {
      schema: "tarn.agent_debrief.v1",
      agent: "A",
      suggestions: [{ kind: "alert", title: "a", proposal: { text: "t" } }],
    },
    "TARN_AGENT_DEBRIEF v1",
  );
  it.each([
    [
      {
        version: 1,
        block: blockText,
        suggestionIds: ["s1"],
        cards: { s1: { dismissed: true } },
        reportImported: false,
      },
      true,
    ],
    [
      {
        version: 1,
        block: blockText,
        suggestionIds: ["s1", "s2"],
        cards: {},
        reportImported: false,
      },
      false,
    ],
    [{ version: 2, block: blockText, suggestionIds: ["s1"], cards: {} }, false],
    ["not json", false],
  ])("%#", (stored, restores) => {
    const text = typeof stored === "string" ? stored : JSON.stringify(stored);
    const got = restoreReturn(text, readBlock);
    expect(got !== null).toBe(restores);
    if (got) expect(got.state.cards.s1!.dismissed).toBe(true);
  });
});

describe("a limit suggestion beside the saved limit", () => {
  const enforced = {
    providers: {
      OpenAI: {
        rpm: { enabled: true, limit: 50 },
        budget: { daily: { enabled: false, limit: 5 } },
      },
    },
    projects: { "web-app": { tpm: { enabled: true, limit: 9000 } } },
  };
  it.each([
    [{ scope: "provider", provider: "openai", unit: "rpm" }, "50 RPM on"],
    [
      { scope: "provider", provider: "openai", unit: "dollars", window: "daily" },
      "$5 off (saved, not enforced)",
    ],
    [
      { scope: "provider", provider: "openai", unit: "dollars", window: "monthly" },
      "no saved limit",
    ],
    [{ scope: "project", project: "Web App", unit: "tpm" }, "9000 TPM on"],
    [{ scope: "model", model: "m", unit: "rpm" }, "no saved limit"],
  ])("%#", (proposal, text) => {
    expect(savedLimitText(enforced, proposal)).toBe(text);
  });
});
