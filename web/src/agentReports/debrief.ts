// A pasted debrief: the agent's own report of the session and at most five suggestions, each
// checked before it can be shown; nothing is applied until the user clicks.
import { SCHEMAS, validateReport, type Checked, type Report } from "./blocks";
import { stripSecrets } from "./secrets";

export const MAX_SUGGESTIONS = 5;
const KINDS = ["reporting", "next_step", "limit", "alert", "workflow"] as const;
export type SuggestionKind = (typeof KINDS)[number];

export interface Suggestion {
  id: string;
  kind: SuggestionKind;
  title: string;
  why?: string;
  proposal: Record<string, unknown>;
}

export interface Debrief {
  agent: string;
  thread?: string;
  report: Report | null;
  suggestions: Suggestion[];
}

const text = (v: unknown, max: number): string | undefined => {
  if (typeof v !== "string") return undefined;
  const t = stripSecrets(v.trim()).text.slice(0, max);
  return t || undefined;
};

/** Why a suggestion cannot be used, or null when it can. */
function unusable(
  kind: SuggestionKind,
  p: Record<string, unknown>,
  why: string | undefined,
): string | null {
  switch (kind) {
    case "reporting":
      return ["report_when", "include", "detail", "persistence", "target_agent"].some(
        (k) => p[k] !== undefined,
      )
        ? null
        : "it proposes no recognised reporting change";
    case "next_step":
      return text(p.next_step, 280) && p.next_step !== "unknown"
        ? null
        : "its next step is missing or unknown";
    case "alert":
    case "workflow":
      return text(p.text, 280) ? null : "it has no text";
    case "limit": {
      const scope = p.scope;
      if (scope !== "project" && scope !== "provider" && scope !== "model")
        return "its scope is not project, provider or model";
      if (!text(p[scope], 120)) return `it does not name its ${scope}`;
      if (p.unit !== "dollars" && p.unit !== "rpm" && p.unit !== "tpm")
        return "its unit is unknown";
      if (
        p.unit === "dollars" &&
        p.window !== "hourly" &&
        p.window !== "daily" &&
        p.window !== "monthly"
      )
        return "a dollar limit without a window is skipped rather than guessed";
      if (p.value === "unknown" || p.value === undefined || p.value === null)
        return "its value is unknown (unknown is not zero)";
      if (typeof p.value !== "number" || !(p.value >= 0 && p.value <= 1_000_000_000))
        return "its value is not a number from 0 to 1,000,000,000";
      if (!text(p.based_on, 280) && !why) return 'it gives neither "based_on" nor "why"';
      return null;
    }
  }
}

export function validateDebrief(raw: Record<string, unknown>): Checked<Debrief> {
  const errors: string[] = [];
  const warnings: string[] = [];
  if (raw.schema !== SCHEMAS.debrief)
    errors.push(
      `Unknown schema ${JSON.stringify(raw.schema ?? null).slice(0, 60)} — expected "${SCHEMAS.debrief}".`,
    );
  const unknown = Object.keys(raw).filter(
    (k) => !["schema", "agent", "thread", "report", "suggestions"].includes(k),
  );
  if (unknown.length)
    warnings.push(
      `Ignored unknown field${unknown.length === 1 ? "" : "s"}: ${unknown.slice(0, 8).join(", ")}.`,
    );
  const agent = text(raw.agent, 120);
  if (!agent) errors.push('"agent" is required.');
  const thread = text(raw.thread, 120);
  if (errors.length) return { value: null, errors, warnings };

  let report: Report | null = null;
  if (raw.report !== undefined) {
    if (typeof raw.report !== "object" || raw.report === null || Array.isArray(raw.report))
      warnings.push("The nested report is not an object and was left out.");
    else {
      const r = validateReport(
        { agent, thread, ...(raw.report as Record<string, unknown>) },
        false,
      );
      warnings.push(...r.warnings);
      if (r.value) report = r.value;
      else warnings.push(`The nested report was left out: ${r.errors.join(" ")}`);
    }
  }
  const list = Array.isArray(raw.suggestions) ? raw.suggestions : [];
  if (raw.suggestions !== undefined && !Array.isArray(raw.suggestions))
    warnings.push('"suggestions" is not a list and was ignored.');
  if (list.length > MAX_SUGGESTIONS)
    warnings.push(
      `The debrief had ${list.length} suggestions; only the first ${MAX_SUGGESTIONS} were read.`,
    );
  const suggestions: Suggestion[] = [];
  list.slice(0, MAX_SUGGESTIONS).forEach((s, i) => {
    const n = `Suggestion ${i + 1}`;
    if (typeof s !== "object" || s === null || Array.isArray(s))
      return warnings.push(`${n} was skipped: it is not an object.`);
    const o = s as Record<string, unknown>;
    if (!KINDS.includes(o.kind as SuggestionKind))
      return warnings.push(
        `${n} was skipped: unknown kind ${JSON.stringify(o.kind ?? null).slice(0, 40)}.`,
      );
    const title = text(o.title, 120);
    if (!title) return warnings.push(`${n} was skipped: it has no title.`);
    if (typeof o.proposal !== "object" || o.proposal === null || Array.isArray(o.proposal))
      return warnings.push(`${n} was skipped: it has no proposal.`);
    const why = text(o.why, 280);
    const bad = unusable(o.kind as SuggestionKind, o.proposal as Record<string, unknown>, why);
    if (bad) return warnings.push(`${n} (“${title}”) was skipped: ${bad}.`);
    suggestions.push({
      id: `s${i + 1}`,
      kind: o.kind as SuggestionKind,
      title,
      why,
      proposal: o.proposal as Record<string, unknown>,
    });
  });
  if (!report && !suggestions.length)
    return {
      value: null,
      errors: [
        "This debrief has no readable report and no readable suggestions — there's nothing to review.",
      ],
      warnings,
    };
  return { value: { agent: agent!, thread, report, suggestions }, errors, warnings };
}

/** Where a limit suggestion would be set by hand (it is never applied by Tarn). */
export function limitWhere(p: Record<string, unknown>): string {
  const scope = p.scope as string;
  const section = scope === "project" ? "Projects" : scope === "provider" ? "Providers" : "Models";
  const unit =
    p.unit === "dollars"
      ? `Dollars · ${String(p.window)}`
      : `${String(p.unit).toUpperCase()} · per minute`;
  return `Limits → ${section} → ${String(p[scope])} → ${unit}`;
}

export function limitValue(p: Record<string, unknown>): string {
  return p.unit === "dollars"
    ? `$${String(p.value)}`
    : `${String(p.value)} ${String(p.unit).toUpperCase()}`;
}

/** The note an alert or workflow suggestion adds to a lane's notes. */
export function suggestionNote(s: Suggestion, now: Date): string {
  const day = now.toISOString().slice(0, 10);
  return `[${s.kind === "alert" ? "Agent alert" : "Agent workflow tip"} · self-report · ${day}] ${s.title}: ${String(s.proposal.text)}`;
}

/** The review of the last debrief, kept so that leaving the view does not lose it. */
export const DEBRIEF_RETURN_KEY = "tarn.giveToAgent.debriefReturn.v1";

export interface DebriefReturn {
  version: 1;
  block: string;
  suggestionIds: string[];
  cards: Record<string, { dismissed: boolean; done?: string }>;
  reportImported: boolean;
}

/** A stored review, only while its block still reads to the same number of suggestions. */
export function restoreReturn(
  stored: string | null,
  read: (block: string) => Debrief | null,
): { debrief: Debrief; state: DebriefReturn } | null {
  if (!stored) return null;
  try {
    const state = JSON.parse(stored) as DebriefReturn;
    if (
      state?.version !== 1 ||
      typeof state.block !== "string" ||
      !Array.isArray(state.suggestionIds)
    )
      return null;
    const debrief = read(state.block);
    if (!debrief || debrief.suggestions.length !== state.suggestionIds.length) return null;
    return { debrief, state: { ...state, cards: state.cards ?? {} } };
  } catch {
    return null;
  }
}

function member(map: unknown, name: string): Record<string, unknown> | null {
  if (typeof map !== "object" || map === null) return null;
  const m = map as Record<string, unknown>;
  const simple = (s: string) => s.toLowerCase().replace(/[^a-z0-9]/g, "");
  const key =
    (name in m && name) ||
    Object.keys(m).find((k) => k.toLowerCase() === name.toLowerCase()) ||
    Object.keys(m).find((k) => simple(k) === simple(name));
  const v = key ? m[key] : null;
  return typeof v === "object" && v !== null ? (v as Record<string, unknown>) : null;
}

/** The limit saved today for a limit suggestion's target, from "enforced_limits_v1". */
export function savedLimitText(enforced: unknown, p: Record<string, unknown>): string {
  const scope = p.scope as string;
  const node = member(
    (enforced as Record<string, unknown> | null)?.[`${scope}s`],
    String(p[scope]),
  );
  const bucket = node
    ? p.unit === "dollars"
      ? member(node.budget, String(p.window))
      : member(node, String(p.unit))
    : null;
  if (!bucket || typeof bucket.limit !== "number") return "no saved limit";
  const value =
    p.unit === "dollars" ? `$${bucket.limit}` : `${bucket.limit} ${String(p.unit).toUpperCase()}`;
  return `${value} ${bucket.enabled === true ? "on" : "off (saved, not enforced)"}`;
}
