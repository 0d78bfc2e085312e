// Blocks an agent pastes back (TARN_AGENT_REPORT, TARN_AGENT_SETUP, TARN_AGENT_DEBRIEF): found,
// read and checked here, with every text stripped of secret-looking content.
import { stripSecrets } from "./secrets";

export type BlockKind = "report" | "setup" | "debrief";
export const MARKERS: Record<BlockKind, string> = {
  report: "TARN_AGENT_REPORT v1",
  setup: "TARN_AGENT_SETUP v1",
  debrief: "TARN_AGENT_DEBRIEF v1",
};
export const SCHEMAS: Record<BlockKind, string> = {
  report: "tarn.agent_report.v1",
  setup: "tarn.agent_setup.v1",
  debrief: "tarn.agent_debrief.v1",
};
export const MAX_PASTE = 20000;

export interface Extracted {
  kind: BlockKind | null;
  value: Record<string, unknown> | null;
  errors: string[];
  warnings: string[];
}

/** Finds the first block, scans its JSON object and parses it. */
export function extractBlock(text: string, want?: BlockKind): Extracted {
  const out: Extracted = { kind: null, value: null, errors: [], warnings: [] };
  try {
    if (!text.trim()) {
      out.errors.push("Nothing to import — paste the block your agent gave you.");
      return out;
    }
    let kind: BlockKind | null = null;
    let at = -1;
    for (const k of want ? [want] : (Object.keys(MARKERS) as BlockKind[])) {
      const i = text.indexOf(MARKERS[k]);
      if (i >= 0 && (at < 0 || i < at)) {
        at = i;
        kind = k;
      }
    }
    const marker = MARKERS[kind ?? want ?? "report"];
    if (text.length > MAX_PASTE) {
      out.errors.push(
        `That paste is too large (${text.length} characters). Paste only the ${marker} block.`,
      );
      return out;
    }
    if (!kind) {
      out.errors.push(
        `No "${marker}" block found. Ask your agent for the block, then paste it here.`,
      );
      return out;
    }
    out.kind = kind;
    if (text.indexOf(marker, at + marker.length) >= 0)
      out.warnings.push(`More than one ${marker} block was pasted — only the first was read.`);
    const start = text.indexOf("{", at + marker.length);
    let end = -1;
    if (start >= 0) {
      let depth = 0;
      let inString = false;
      for (let i = start; i < text.length; i++) {
        const c = text[i];
        if (inString) {
          if (c === "\\") i++;
          else if (c === '"') inString = false;
        } else if (c === '"') inString = true;
        else if (c === "{") depth++;
        else if (c === "}" && --depth === 0) {
          end = i;
          break;
        }
      }
    }
    if (end < 0) {
      out.errors.push("The block has no complete JSON object after its first line.");
      return out;
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(text.slice(start, end + 1));
    } catch (e) {
      out.errors.push(
        `The block's JSON could not be read (${String(e instanceof Error ? e.message : e).slice(0, 120)}).`,
      );
      return out;
    }
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
      out.errors.push("The block's JSON must be an object.");
      return out;
    }
    out.value = parsed as Record<string, unknown>;
    return out;
  } catch {
    return {
      kind: null,
      value: null,
      errors: [
        "Tarn couldn't read this block safely. Ask your agent to output it again in the documented format.",
      ],
      warnings: [],
    };
  }
}

export const STATUSES = [
  "planned",
  "running",
  "waiting_on_user",
  "blocked",
  "review",
  "done",
  "abandoned",
] as const;
export type ReportStatus = (typeof STATUSES)[number];
const UNKNOWN_TEXTS = new Set(["unknown", "n/a", "na", "none", "null", "not known", "?"]);

const TEXT_LIMITS: Record<string, number> = {
  agent: 120,
  thread: 120,
  summary: 280,
  goal: 280,
  intended_outcome: 280,
  outcome: 280,
  last_action: 280,
  next_step: 280,
  blocked_reason: 280,
  checkpoint: 280,
  repo: 120,
  branch: 120,
  commit: 120,
  worktree: 240,
  pr: 200,
  model: 120,
  effort: 120,
  reported_at: 40,
};
const KNOWN_KEYS = new Set([
  ...Object.keys(TEXT_LIMITS),
  "schema",
  "status",
  "tokens",
  "cost",
  "provenance",
]);
const PROVENANCE: Record<string, string[]> = {
  task_info: ["agent_self_report"],
  git: ["local_git_observed", "not_observed"],
  github: ["github_api_observed", "not_observed"],
  usage: ["provider_cli_observed", "agent_estimate", "unknown"],
};
const USAGE_SOURCES = ["agent_estimate", "provider_reported", "unknown"];

export interface UsageNote {
  value: number | string;
  source: string;
}

export interface Report {
  agent: string;
  summary: string;
  status?: ReportStatus;
  tokens?: UsageNote;
  cost?: UsageNote;
  provenance: { task_info: string; git: string; github: string; usage: string };
  texts: Record<string, string>; // every other text field, trimmed, stripped and cut
}

export interface Checked<T> {
  value: T | null;
  errors: string[];
  warnings: string[];
}

function plural(n: number, one: string, many: string) {
  return n === 1 ? one : many;
}

/** Checks a report object (`withSchema` false for one nested in a debrief). */
export function validateReport(raw: Record<string, unknown>, withSchema = true): Checked<Report> {
  const errors: string[] = [];
  const warnings: string[] = [];
  const stripped: string[] = [];
  if (withSchema && raw.schema !== SCHEMAS.report)
    errors.push(
      `Unknown schema ${JSON.stringify(raw.schema ?? null).slice(0, 60)} — expected "${SCHEMAS.report}".`,
    );
  const unknown = Object.keys(raw).filter((k) => !KNOWN_KEYS.has(k));
  if (unknown.length)
    warnings.push(
      `${plural(unknown.length, "Ignored unknown field", "Ignored unknown fields")}: ${unknown.slice(0, 8).join(", ")}.`,
    );
  const texts: Record<string, string> = {};
  for (const [key, limit] of Object.entries(TEXT_LIMITS)) {
    const v = raw[key];
    if (v === undefined || v === null) continue;
    if (typeof v !== "string") {
      errors.push(`"${key}" must be text.`);
      continue;
    }
    let t = v.trim();
    const s = stripSecrets(t);
    if (s.changed) stripped.push(key);
    t = s.text;
    if (t.length > limit) {
      warnings.push(`"${key}" was cut to ${limit} characters.`);
      t = t.slice(0, limit);
    }
    if ((key === "model" || key === "effort") && UNKNOWN_TEXTS.has(t.toLowerCase())) t = "unknown";
    if (t) texts[key] = t;
  }
  if (texts.reported_at && Number.isNaN(Date.parse(texts.reported_at))) delete texts.reported_at;
  for (const key of ["agent", "summary"])
    if (!texts[key] && !errors.some((e) => e.startsWith(`"${key}"`)))
      errors.push(`"${key}" is required.`);
  let status: ReportStatus | undefined;
  if (raw.status !== undefined && raw.status !== null) {
    const s = typeof raw.status === "string" ? raw.status.trim().toLowerCase() : "";
    if ((STATUSES as readonly string[]).includes(s)) status = s as ReportStatus;
    else errors.push(`"status" must be one of: ${STATUSES.join(", ")}.`);
  }
  const usage = (key: "tokens" | "cost"): UsageNote | undefined => {
    const v = raw[key];
    if (v === undefined || v === null) return undefined;
    if (typeof v === "number" || typeof v === "string") {
      warnings.push(`"${key}" was given without a source and is read as an agent estimate.`);
      return {
        value: typeof v === "string" ? stripSecrets(v).text.slice(0, 40) : v,
        source: "agent_estimate",
      };
    }
    if (typeof v !== "object" || Array.isArray(v)) {
      errors.push(`"${key}" must be an object with "value" and "source".`);
      return undefined;
    }
    const o = v as Record<string, unknown>;
    let value: number | string;
    if (typeof o.value === "number" && o.value >= 0 && Number.isFinite(o.value)) value = o.value;
    else if (typeof o.value === "string" && o.value.length <= 40)
      value = UNKNOWN_TEXTS.has(o.value.trim().toLowerCase())
        ? "unknown"
        : stripSecrets(o.value).text;
    else {
      errors.push(`"${key}.value" must be a non-negative number or a short text.`);
      return undefined;
    }
    let source = typeof o.source === "string" ? o.source : "unknown";
    if (!USAGE_SOURCES.includes(source)) {
      warnings.push(`"${key}.source" is not a known source and is read as "unknown".`);
      source = "unknown";
    }
    return { value, source };
  };
  const tokens = usage("tokens");
  const cost = usage("cost");
  const provenance = {
    task_info: "agent_self_report",
    git: "not_observed",
    github: "not_observed",
    usage: "unknown",
  };
  if (raw.provenance === undefined) {
    warnings.push(
      "No provenance was given — Git, GitHub and usage are treated as not observed / unknown.",
    );
  } else if (
    typeof raw.provenance !== "object" ||
    raw.provenance === null ||
    Array.isArray(raw.provenance)
  ) {
    errors.push('"provenance" must be an object.');
  } else {
    const p = raw.provenance as Record<string, unknown>;
    for (const [k, allowed] of Object.entries(PROVENANCE)) {
      if (p[k] === undefined) continue;
      if (typeof p[k] !== "string" || !allowed.includes(p[k] as string)) {
        errors.push(
          k === "task_info"
            ? `"provenance.task_info" must be "agent_self_report" — an agent's own report can't claim another source.`
            : `"provenance.${k}" must be one of: ${allowed.join(", ")}.`,
        );
      } else (provenance as Record<string, string>)[k] = p[k] as string;
    }
  }
  if (stripped.length)
    warnings.push(
      `Removed secret-looking text from: ${stripped.join(", ")}. Never paste keys or tokens into Tarn.`,
    );
  if (errors.length) return { value: null, errors, warnings };
  return {
    value: {
      agent: texts.agent!,
      summary: texts.summary!,
      status,
      tokens,
      cost,
      provenance,
      texts,
    },
    errors,
    warnings,
  };
}

export function usageNoteText(note: UsageNote | undefined): string | undefined {
  if (!note) return undefined;
  if (note.value === "unknown") return "unknown";
  if (note.source === "unknown")
    return `${note.value} (source unknown · self-reported, not metered)`;
  const kind =
    note.source === "provider_reported" ? "agent-relayed provider figure" : "agent estimate";
  return `${note.value} (${kind} · self-reported, not metered)`;
}
