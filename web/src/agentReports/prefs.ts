// Reporting preferences and the prompts the user copies into an agent's chat.
import { readStorage, writeStorage } from "../bridge/storage";
import { extractBlock, SCHEMAS, MARKERS } from "./blocks";
import { stripSecrets } from "./secrets";

export const PREFS_KEY = "tarn.giveToAgent.v1";
export const TRIGGERS = [
  ["major_task", "After a major task"],
  ["commit", "After a commit"],
  ["pr", "After a PR is opened or updated"],
  ["session_end", "At session completion"],
  ["end_of_day", "End of day"],
  ["manual_only", "Manual only (only when I ask)"],
] as const;
export const INCLUDES = [
  ["task", "Task / goal"],
  ["outcome", "Outcome"],
  ["status", "Status / next step"],
  ["git", "Repo / branch / commit / PR"],
  ["model", "Model + effort (only if you actually know them)"],
  ["usage", 'Token / cost notes (only with a real source; otherwise "unknown")'],
] as const;
export const DETAILS = [
  ["brief", "Brief"],
  ["standard", "Standard"],
] as const;
export const PERSISTENCE = [
  ["session_only", "Don't persist — this session only"],
  ["ask_project", "Ask me before proposing a project-local instruction"],
  ["ask_global", "Ask me before proposing a global instruction"],
] as const;
export const AGENT_NAMES = [
  "Claude Code",
  "Codex",
  "Cursor",
  "Antigravity",
  "Warp Oz",
  "Hermes",
  "OpenClaw",
  "Grok Build",
];

export interface Prefs {
  triggers: string[];
  include: string[];
  detail: string;
  persistence: string;
  targetAgent: string;
}

const ids = (table: readonly (readonly [string, string])[]) => table.map(([id]) => id);
export const DEFAULT_PREFS: Prefs = {
  triggers: ["major_task", "session_end"],
  include: ids(INCLUDES),
  detail: "brief",
  persistence: "session_only",
  targetAgent: "",
};

function keepKnown(list: unknown, table: readonly (readonly [string, string])[]): string[] {
  const given = Array.isArray(list) ? list : [];
  return ids(table).filter((id) => given.includes(id));
}

export function normalizePrefs(value: unknown): Prefs {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  let triggers = keepKnown(v.triggers, TRIGGERS);
  if (!triggers.length) triggers = [...DEFAULT_PREFS.triggers];
  if (triggers.includes("manual_only")) triggers = ["manual_only"];
  const include = Array.isArray(v.include)
    ? keepKnown(v.include, INCLUDES)
    : [...DEFAULT_PREFS.include];
  return {
    triggers,
    include,
    detail: ids(DETAILS).includes(v.detail as string) ? (v.detail as string) : "brief",
    persistence: ids(PERSISTENCE).includes(v.persistence as string)
      ? (v.persistence as string)
      : "session_only",
    targetAgent: typeof v.targetAgent === "string" ? v.targetAgent.trim().slice(0, 60) : "",
  };
}

/** Selecting a trigger: another trigger clears "manual_only", "manual_only" clears the others. */
export function toggleTrigger(p: Prefs, id: string): Prefs {
  let next = p.triggers.includes(id) ? p.triggers.filter((t) => t !== id) : [...p.triggers, id];
  if (id === "manual_only" && next.includes("manual_only")) next = ["manual_only"];
  else next = next.filter((t) => t !== "manual_only" || id === "manual_only");
  return normalizePrefs({ ...p, triggers: next });
}

export function loadPrefs(): Prefs {
  try {
    const raw = JSON.parse(readStorage(PREFS_KEY) ?? "null") as {
      version?: unknown;
      prefs?: unknown;
    } | null;
    return raw && raw.version === 1 ? normalizePrefs(raw.prefs) : normalizePrefs(null);
  } catch {
    return normalizePrefs(null);
  }
}

export function savePrefs(p: Prefs): void {
  writeStorage(PREFS_KEY, JSON.stringify({ version: 1, savedAt: Date.now(), prefs: p }));
}

/** A pasted setup block as preferences, with its errors and warnings. */
export function importSetup(text: string): {
  prefs: Prefs | null;
  errors: string[];
  warnings: string[];
} {
  const x = extractBlock(text, "setup");
  if (!x.value) return { prefs: null, errors: x.errors, warnings: x.warnings };
  const v = x.value;
  const errors: string[] = [];
  const warnings = [...x.warnings];
  if (v.schema !== SCHEMAS.setup)
    errors.push(
      `Unknown schema ${JSON.stringify(v.schema ?? null).slice(0, 60)} — expected "${SCHEMAS.setup}".`,
    );
  for (const k of ["report_when", "include"])
    if (v[k] !== undefined && !Array.isArray(v[k])) errors.push(`"${k}" must be a list.`);
  if (errors.length) return { prefs: null, errors, warnings };
  const drop = (list: unknown, table: readonly (readonly [string, string])[], key: string) => {
    const bad = (Array.isArray(list) ? list : []).filter((x) => !ids(table).includes(x as string));
    if (bad.length)
      warnings.push(`Dropped unknown ${key} values: ${bad.map(String).slice(0, 8).join(", ")}.`);
  };
  drop(v.report_when, TRIGGERS, "report_when");
  drop(v.include, INCLUDES, "include");
  const when = Array.isArray(v.report_when) ? v.report_when : [];
  if (when.includes("manual_only") && when.length > 1)
    warnings.push('"manual_only" was given with other moments; only "manual_only" is kept.');
  let target = typeof v.target_agent === "string" ? v.target_agent : "";
  if (stripSecrets(target).changed) {
    warnings.push("The target agent held secret-looking text and was discarded.");
    target = "";
  }
  return {
    prefs: normalizePrefs({
      triggers: when,
      include: v.include,
      detail: v.detail,
      persistence: v.persistence,
      targetAgent: target,
    }),
    errors,
    warnings,
  };
}

const label = (table: readonly (readonly [string, string])[], id: string) =>
  table.find(([i]) => i === id)?.[1] ?? id;

export const CONTEXT_LINES = [
  "I use Tarn-Monitor (Tarn), a local app that helps me keep track of my AI coding work.",
  "Tarn does NOT read your session, terminal, files, or account automatically. It only knows what I paste into it.",
  "Do not ask me for API keys, passwords, tokens, or any other secret — Tarn never needs them for this.",
];

function persistenceRules(p: Prefs): string[] {
  const agent = p.targetAgent.toLowerCase();
  const local = agent.includes("claude")
    ? "a short section in this project's CLAUDE.md, if you can edit it"
    : agent.includes("codex")
      ? "a short section in this project's AGENTS.md, if you can edit it"
      : agent.includes("cursor")
        ? "a project rule under .cursor/rules, if your setup supports it"
        : "a short section in this project's own instruction file (such as AGENTS.md), if your tool supports one";
  const lines = [
    "Persistence rules:",
    "- Do not assume you can edit global memory, custom instructions, or settings. Check what your own environment actually supports first.",
    "- Make no persistent change without my clear yes.",
  ];
  if (p.persistence === "session_only")
    lines.push(
      "- My preference: don't persist anything. Follow these instructions for this session only.",
    );
  else {
    lines.push(
      `- If I agree to persist, prefer the smallest reversible project-local change: ${local}. Show me the text and the path first.`,
    );
    lines.push(
      p.persistence === "ask_global"
        ? "- Global instructions only as a proposal; wait for my explicit yes."
        : "- Never propose global instructions.",
    );
  }
  return lines;
}

const TRUTH_RULES = [
  "Truth rules for every Tarn report:",
  "- Never invent a model, effort, token count or cost. Write unknown instead.",
  "- Keep the sources apart and label them in \"provenance\": task_info is always agent_self_report; git is local_git_observed only when you actually ran git this session; github is github_api_observed only when you read the pull request or issue from GitHub this session; usage is provider_cli_observed only when read from the provider's or CLI's own usage display, agent_estimate when you estimated it, else unknown.",
  "- Your own estimate is not metered evidence; give it with source agent_estimate.",
  "- Never include secrets, API keys, access tokens, passwords, or private file contents in a report.",
];

function reportFormat(p: Prefs): string[] {
  const fields: Record<string, unknown> = {
    schema: SCHEMAS.report,
    agent: p.targetAgent || "<your name>",
    thread: "<short thread name>",
    summary: "<one or two sentences>",
  };
  if (p.include.includes("task"))
    Object.assign(fields, { goal: "<goal>", intended_outcome: "<what done looks like>" });
  if (p.include.includes("outcome")) fields.outcome = "<what resulted>";
  fields.status = "planned | running | waiting_on_user | blocked | review | done | abandoned";
  if (p.include.includes("status"))
    Object.assign(fields, {
      last_action: "<last action>",
      next_step: "<next step>",
      blocked_reason: "<if blocked>",
    });
  if (p.include.includes("git"))
    Object.assign(fields, {
      repo: "<repo>",
      worktree: "<folder>",
      branch: "<branch>",
      commit: "<sha>",
      pr: "<number or URL>",
      checkpoint: "<checkpoint>",
    });
  if (p.include.includes("model"))
    Object.assign(fields, { model: "<model or unknown>", effort: "<effort or unknown>" });
  if (p.include.includes("usage"))
    Object.assign(fields, {
      tokens: { value: "unknown", source: "unknown" },
      cost: { value: "unknown", source: "unknown" },
    });
  fields.reported_at = "<ISO-8601 time>";
  fields.provenance = {
    task_info: "agent_self_report",
    git: "not_observed",
    github: "not_observed",
    usage: "unknown",
  };
  return [
    "Tarn report format — when a report is due, output exactly one fenced block like this (valid JSON after the first line):",
    "```",
    MARKERS.report,
    JSON.stringify(fields, null, 2),
    "```",
    p.detail === "standard"
      ? "Keep the report short; fill every field you honestly know and omit fields you don't."
      : "Keep the report brief: only the fields you honestly know. Omit the rest.",
    'I will paste the block into Tarn\'s "Import agent report" box.',
  ];
}

/** What every prompt ends with: the persistence and truth rules and the report format. */
function rulesAndFormat(p: Prefs): string[] {
  return [...persistenceRules(p), "", ...TRUTH_RULES, "", ...reportFormat(p)];
}

function triggerSentence(p: Prefs): string {
  if (p.triggers.includes("manual_only"))
    return "Only give me an Tarn report when I explicitly ask for one.";
  return (
    "Give me an Tarn report at these moments: " +
    p.triggers.map((t) => label(TRIGGERS, t).toLowerCase()).join("; ") +
    "."
  );
}

export function quickSetupPrompt(p: Prefs): string {
  return [
    "Please set yourself up to work with Tarn using recommended defaults.",
    ...CONTEXT_LINES,
    "",
    "Step 1: Check honestly what you can configure in your own environment, and tell me in one or two lines.",
    "Step 2: After each meaningful piece of work, give me a lightweight Tarn report.",
    "Step 3: Make no persistent change now; at most propose the smallest project-local text.",
    "",
    ...rulesAndFormat(p),
    "",
    "Reply now with your Step 1 answer and one line confirming you'll follow this.",
  ].join("\n");
}

export function currentPrefsPrompt(p: Prefs): string {
  return [
    "Please follow my Tarn reporting preferences" +
      (p.targetAgent ? ` (you are ${p.targetAgent})` : "") +
      ".",
    ...CONTEXT_LINES,
    "",
    "My preferences:",
    "- " + triggerSentence(p),
    "- " +
      (p.include.length
        ? "Include: " + p.include.map((i) => label(INCLUDES, i)).join("; ") + "."
        : "Include only the required fields: agent, summary, status."),
    "- Detail: " + label(DETAILS, p.detail) + ".",
    "- Persistence: " + label(PERSISTENCE, p.persistence) + ".",
    "",
    "Honesty check: if you cannot do any of this in your environment, say so plainly instead of pretending.",
    "",
    ...rulesAndFormat(p),
  ].join("\n");
}

function numbered(table: readonly (readonly [string, string])[], chosen: string[]): string[] {
  return table.map(
    ([id, text], i) =>
      `   ${i + 1}. ${text} [${id}]${chosen.includes(id) ? " (current Tarn choice)" : ""}`,
  );
}

export function guidedSetupPrompt(p: Prefs): string {
  const setup = {
    schema: SCHEMAS.setup,
    target_agent: p.targetAgent || "<your name>",
    report_when: ids(TRIGGERS),
    include: ids(INCLUDES),
    detail: "brief | standard",
    persistence: "session_only | ask_project | ask_global",
  };
  return [
    "Please help me set up Tarn reporting with a short guided questionnaire.",
    ...CONTEXT_LINES,
    "",
    "Ask me these 4 questions — no more than 6 questions in total, and nothing about secrets.",
    "If you have a native multiple-choice tool (for Claude Code: AskUserQuestion), use it; otherwise give numbered options.",
    "Q1. When should you give me a Tarn report? (choose any)",
    ...numbered(TRIGGERS, p.triggers),
    "Q2. What should a report include? (choose any)",
    ...numbered(INCLUDES, p.include),
    "Q3. How detailed?",
    ...numbered(DETAILS, [p.detail]),
    "Q4. May you persist these instructions?",
    ...numbered(PERSISTENCE, [p.persistence]),
    "",
    "Then return my answers as one fenced block:",
    "```",
    MARKERS.setup,
    JSON.stringify(setup, null, 2),
    "```",
    "(Keep only the ids I chose in each list.)",
    "Propose a persistent change only for the second or third persistence choice, and only with my explicit consent.",
    "",
    ...rulesAndFormat(p),
  ].join("\n");
}

export interface DebriefLane {
  name: string;
  agent: string;
  goal?: string;
  status?: string;
  nextAction?: string;
  lastReportedAt?: number;
  sources?: string;
}

export function debriefPrompt(p: Prefs, lane: DebriefLane | null): string {
  const pack = [
    "What Tarn already knows (the page's own records, not metered evidence):",
    `- Reporting preferences: ${triggerSentence(p)} Detail ${label(DETAILS, p.detail).toLowerCase()}; ${label(PERSISTENCE, p.persistence).toLowerCase()}.`,
  ];
  if (lane) {
    pack.push(
      `- Lane "${lane.name}" (agent ${lane.agent}); goal: ${lane.goal ?? "unknown"}; status: ${lane.status ?? "unknown"}; next step: ${lane.nextAction ?? "unknown"}.`,
    );
    pack.push(
      `- Last report: ${lane.lastReportedAt ? new Date(lane.lastReportedAt).toISOString() : "none"}; its claimed sources: ${lane.sources ?? "unknown"}.`,
    );
  }
  const template = {
    schema: SCHEMAS.debrief,
    agent: p.targetAgent || "<your name>",
    thread: lane?.name ?? "<short thread name>",
    report: { summary: "<what we did>", status: "done" },
    suggestions: [
      {
        kind: "next_step",
        title: "<short title>",
        why: "<why>",
        proposal: { next_step: "<next step>" },
      },
    ],
  };
  return [
    "Please give me an Tarn Agent Debrief for the work we just did together. Don't change anything — just tell me what you know and suggest.",
    ...CONTEXT_LINES,
    "",
    ...pack,
    "",
    "Debrief rules:",
    "- Suggest only from this session's work. Unknown is not zero.",
    "- At most 5 suggestions.",
    "- Never propose a limit value from an invented cost; always give its basis (based_on).",
    "- No secrets. No persistent change. Nothing is applied automatically: I review each suggestion.",
    "",
    ...TRUTH_RULES,
    "",
    "Debrief format — one fenced block:",
    "```",
    MARKERS.debrief,
    JSON.stringify(template, null, 2),
    "```",
    "Suggestion kinds:",
    "- reporting: proposal with any of report_when, include, detail, persistence, target_agent.",
    "- next_step: proposal with next_step (and blocked_reason if blocked).",
    "- limit: proposal with scope (project, provider or model), that name, unit (dollars, rpm or tpm), window (hourly, daily or monthly; dollars only), value, based_on.",
    "- alert or workflow: proposal with text.",
  ].join("\n");
}

export function stopPrompt(): string {
  return [
    `Please stop giving me ${MARKERS.report.split(" ")[0]} blocks from now on.`,
    "If you added any persistent instruction for Tarn reports (a project file, rule or memory), show it to me first and remove it only after I confirm.",
    "Then confirm exactly what you removed, or that there was nothing to remove.",
  ].join("\n");
}
