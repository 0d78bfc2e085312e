// Turning an agent's report into a manual execution lane. The lanes live behind LaneStore so
// the shared lane store of the agent tracker can take this place; until it does, the lanes
// imported here are kept in this page's storage under their own key.
import { readStorage, writeStorage } from "../bridge/storage";
import { usageNoteText, type Report } from "./blocks";

export const LOCAL_LANES_KEY = "tarn.giveToAgent.importedLanes.v1";
export const MARKER_TEXT = "Agent-reported (self-report)";
const STATUS_LABELS: Record<string, string> = {
  planned: "PLANNED",
  running: "RUNNING",
  waiting_on_user: "WAITING ON USER",
  blocked: "BLOCKED",
  review: "REVIEW",
  done: "DONE",
  abandoned: "ABANDONED",
};

export interface Lane {
  id: string;
  name: string;
  agent: string;
  sourceType: "Manual";
  status?: string;
  threadName?: string;
  goal?: string;
  intendedOutcome?: string;
  actualOutcome?: string;
  model?: string;
  effort?: string;
  repo?: string;
  worktree?: string;
  branch?: string;
  checkpoint?: string;
  lastAction?: string;
  nextAction?: string;
  blockedReason?: string;
  tokenNote?: string;
  costNote?: string;
  customFields: { key: string; value: string }[];
  notes: string;
  reportProvenance: Record<string, string | number>;
  lastReportedAt?: number;
  lastUpdateAt: number;
}

export interface LaneStore {
  list(): Lane[];
  /** False when page storage could not be written (the lane then lives in memory only). */
  save(lane: Lane): boolean;
}

export function localLaneStore(): LaneStore {
  let memory: Lane[] | null = null;
  const read = (): Lane[] => {
    if (memory) return memory;
    try {
      const v = JSON.parse(readStorage(LOCAL_LANES_KEY) ?? "[]") as unknown;
      return Array.isArray(v) ? (v as Lane[]) : [];
    } catch {
      return [];
    }
  };
  return {
    list: read,
    save(lane) {
      const lanes = read().filter((l) => l.id !== lane.id);
      lanes.unshift(lane);
      const text = JSON.stringify(lanes.slice(0, 50));
      writeStorage(LOCAL_LANES_KEY, text);
      const ok = readStorage(LOCAL_LANES_KEY) === text;
      memory = ok ? null : lanes;
      return ok;
    },
  };
}

const SOURCE_TEXT: Record<string, Record<string, string>> = {
  git: { local_git_observed: "agent says it read local git", not_observed: "not observed" },
  github: { github_api_observed: "agent says it read GitHub", not_observed: "not observed" },
  usage: {
    provider_cli_observed: "agent says it read a provider/CLI display",
    agent_estimate: "agent estimate",
    unknown: "unknown",
  },
};

const keyOf = (s: string | undefined) => (s ?? "").trim().toLowerCase();

export function findLane(lanes: Lane[], report: Report): Lane | undefined {
  const thread = report.texts.thread;
  if (!thread) return undefined;
  return lanes.find(
    (l) => keyOf(l.agent) === keyOf(report.agent) && keyOf(l.threadName) === keyOf(thread),
  );
}

export type Recency = "newer" | "stale" | "unknown";
export function recency(lane: Lane | undefined, report: Report): Recency {
  if (!lane) return "newer";
  const at = report.texts.reported_at ? Date.parse(report.texts.reported_at) : NaN;
  if (Number.isNaN(at) || lane.lastReportedAt === undefined) return "unknown";
  return at > lane.lastReportedAt && at > lane.lastUpdateAt ? "newer" : "stale";
}

const unknownless = (v: string | undefined) => (v && v !== "unknown" ? v : undefined);

export function laneFromReport(report: Report, existing: Lane | undefined, now: number): Lane {
  const t = report.texts;
  const sources = `task: self-report · git: ${SOURCE_TEXT.git![report.provenance.git]} · GitHub: ${SOURCE_TEXT.github![report.provenance.github]} · usage: ${SOURCE_TEXT.usage![report.provenance.usage]}`;
  const custom = (existing?.customFields ?? []).filter(
    (f) => !["commit", "pr", "report sources"].includes(keyOf(f.key)),
  );
  const add = (key: string, value: string | undefined) => {
    if (value && custom.length < 8) custom.push({ key, value: value.slice(0, 200) });
  };
  add("Commit", unknownless(t.commit));
  add("PR", unknownless(t.pr));
  add("Report sources", sources);
  const reportedAt = t.reported_at ? Date.parse(t.reported_at) : undefined;
  return {
    id: existing?.id ?? `lane-user-${now.toString(36)}-${Math.random().toString(36).slice(2, 6)}`,
    name: (t.thread ?? t.goal ?? report.summary ?? `${report.agent} report`).slice(0, 120),
    agent: report.agent,
    sourceType: "Manual",
    status: report.status ? STATUS_LABELS[report.status] : existing?.status,
    threadName: t.thread,
    goal: unknownless(t.goal),
    intendedOutcome: unknownless(t.intended_outcome),
    actualOutcome: unknownless(t.outcome),
    model: unknownless(t.model),
    effort: unknownless(t.effort),
    repo: unknownless(t.repo),
    worktree: unknownless(t.worktree),
    branch: unknownless(t.branch),
    checkpoint: unknownless(t.checkpoint),
    lastAction: unknownless(t.last_action) ?? report.summary,
    nextAction: unknownless(t.next_step),
    blockedReason: unknownless(t.blocked_reason),
    tokenNote: usageNoteText(report.tokens),
    costNote: usageNoteText(report.cost),
    customFields: custom,
    notes: `${MARKER_TEXT}. Imported from an TARN_AGENT_REPORT the agent wrote about its own work — not connected telemetry, not metered, never counted in spend.\nSummary: ${report.summary}`,
    reportProvenance: {
      kind: "agent_self_report",
      ...report.provenance,
      reported_at: t.reported_at ?? "unknown",
      imported_at: now,
    },
    lastReportedAt: reportedAt !== undefined && !Number.isNaN(reportedAt) ? reportedAt : now,
    lastUpdateAt: now,
  };
}

function sameContent(a: Lane, b: Lane): boolean {
  const strip = (l: Lane) =>
    JSON.stringify({
      ...l,
      lastUpdateAt: 0,
      lastReportedAt: 0,
      reportProvenance: { ...l.reportProvenance, imported_at: 0 },
    });
  return strip(a) === strip(b);
}

export function importReport(
  store: LaneStore,
  report: Report,
  now: number,
): { lane: Lane; message: string; stored: boolean } {
  const existing = findLane(store.list(), report);
  const lane = laneFromReport(report, existing, now);
  if (existing && sameContent(existing, lane))
    return {
      lane: existing,
      message: `No change: “${existing.name}” already matches this report.`,
      stored: true,
    };
  const stored = store.save(lane);
  if (!stored)
    return {
      lane,
      stored,
      message: `“${lane.name}” lives only in this window until it reloads (page storage could not be written); the pasted report is kept for a new import.`,
    };
  return {
    lane,
    stored,
    message: `${existing ? "Updated" : "Saved"} “${lane.name}” in Agent Ops as a MANUAL lane marked ${MARKER_TEXT}.`,
  };
}
