// Turning an agent's report into a manual execution lane of the agent tracker, so a lane
// imported here is the one Agent Ops shows and edits.
import { usageNoteText, type Report } from "./blocks";
import { same, type LaneStore } from "../agents/laneStore";
import { normalizeLane, type Lane, type LaneStatus } from "../agents/lanes";
import { SOURCE_TEXT } from "../agents/laneFields";

export type { Lane };
/** Where this view kept its lanes before it wrote to the agent tracker. */
export const LOCAL_LANES_KEY = "tarn.giveToAgent.importedLanes.v1";
export const MARKER_TEXT = "Agent-reported (self-report)";
const STATUSES: Record<string, LaneStatus> = {
  planned: "NOT_SENT",
  running: "SENT_RUNNING",
  waiting_on_user: "WAITING",
  blocked: "BLOCKED",
  review: "REVIEW",
  done: "DONE",
  abandoned: "ABANDONED",
};
// The older local lanes stored the status as its label.
const LABEL_STATUSES: Record<string, LaneStatus> = {
  PLANNED: "NOT_SENT",
  RUNNING: "SENT_RUNNING",
  "WAITING ON USER": "WAITING",
  BLOCKED: "BLOCKED",
  REVIEW: "REVIEW",
  DONE: "DONE",
  ABANDONED: "ABANDONED",
};

const keyOf = (s: string | undefined) => (s ?? "").trim().toLowerCase();

export function findLane(lanes: Lane[], report: Report): Lane | undefined {
  const thread = report.texts.thread;
  if (!thread) return undefined;
  return lanes.find(
    (l) =>
      keyOf(l.agent as string) === keyOf(report.agent) &&
      keyOf(l.threadName as string) === keyOf(thread),
  );
}

export type Recency = "newer" | "stale" | "unknown";
/** The report's time against the lane's last report and the user's last own edit. */
export function recency(lane: Lane | undefined, report: Report): Recency {
  if (!lane) return "newer";
  const at = report.texts.reported_at ? Date.parse(report.texts.reported_at) : NaN;
  const last = Date.parse(String(lane.reportProvenance?.reportedAt ?? ""));
  if (Number.isNaN(at) || Number.isNaN(last)) return "unknown";
  const manual =
    typeof lane.manualExecutionUpdatedAt === "number" ? lane.manualExecutionUpdatedAt : 0;
  return at > last && at > manual ? "newer" : "stale";
}

const unknownless = (v: string | undefined) => (v && v !== "unknown" ? v : undefined);

/** The fields a report writes; absent ones clear what an earlier report wrote. */
export function laneFromReport(
  report: Report,
  existing: Lane | undefined,
  now: number,
): Partial<Lane> {
  const t = report.texts;
  const sources = `task: self-report · git: ${SOURCE_TEXT.git[report.provenance.git]} · GitHub: ${SOURCE_TEXT.github[report.provenance.github]} · usage: ${SOURCE_TEXT.usage[report.provenance.usage]}`;
  const custom = (existing?.customFields ?? []).filter(
    (f) => !["commit", "pr", "report sources"].includes(keyOf(f.key)),
  );
  const add = (key: string, value: string | undefined) => {
    if (value && custom.length < 8) custom.push({ key, value: value.slice(0, 200) });
  };
  add("Commit", unknownless(t.commit));
  add("PR", unknownless(t.pr));
  add("Report sources", sources);
  const fields: Partial<Lane> = {
    name: (t.thread ?? t.goal ?? report.summary ?? `${report.agent} report`).slice(0, 120),
    agent: report.agent,
    sourceType: "Manual",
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
    tokenNotes: usageNoteText(report.tokens),
    costNotes: usageNoteText(report.cost),
    customFields: custom,
    notes: `${MARKER_TEXT}. Imported from an TARN_AGENT_REPORT the agent wrote about its own work — not connected telemetry, not metered, never counted in spend.\nSummary: ${report.summary}`,
    reportProvenance: {
      kind: "agent_self_report",
      git: report.provenance.git,
      github: report.provenance.github,
      usage: report.provenance.usage,
      reportedAt: (t.reported_at ?? "unknown").slice(0, 40),
      importedAt: now,
    },
  };
  if (report.status) fields.status = STATUSES[report.status];
  return fields;
}

export interface ImportOutcome {
  lane: Lane | undefined;
  message: string;
  /** False when the lane is not in page storage (kept in memory, or refused on a conflict). */
  stored: boolean;
}

// Stamps an import sets anew each time; they alone are no change.
const STAMPS = ["lastUpdateAt", "manualExecutionUpdatedAt", "origin", "executionTimingTracked"];
const unstamped = (l: Lane | null) =>
  l && Object.fromEntries(Object.entries(l).filter(([k]) => !STAMPS.includes(k)));

const quoted = (name: unknown) => `“${String(name)}”`;

export async function importReport(
  store: LaneStore,
  report: Report,
  now: number,
): Promise<ImportOutcome> {
  const existing = findLane(store.getSnapshot().lanes, report);
  const fields = laneFromReport(report, existing, now);
  let lane: Lane | undefined;
  if (existing) {
    const sameImport = {
      ...fields,
      reportProvenance: {
        ...fields.reportProvenance,
        importedAt: existing.reportProvenance?.importedAt,
      },
    };
    if (same(unstamped(existing), unstamped(normalizeLane({ ...existing, ...sameImport }))))
      return {
        lane: existing,
        message: `No change: ${quoted(existing.name)} already matches this report.`,
        stored: true,
      };
    const outcome = await store.update(existing, fields, true);
    if (outcome !== "saved")
      return {
        lane: undefined,
        stored: false,
        message: `${quoted(existing.name)} was ${outcome === "missing" ? "removed" : "changed"} in another window meanwhile; nothing was overwritten. Check it in Agent Ops, then import the report again.`,
      };
    lane = store.getSnapshot().lanes.find((l) => l.id === existing.id);
  } else {
    lane = await store.create(fields);
  }
  const name = quoted(lane?.name ?? fields.name);
  if (store.pending)
    return {
      lane,
      stored: false,
      message: `${name} lives only in this window until it reloads (page storage could not be written); the pasted report is kept for a new import.`,
    };
  return {
    lane,
    stored: true,
    message: `${existing ? "Updated" : "Saved"} ${name} in Agent Ops as a MANUAL lane marked ${MARKER_TEXT}.`,
  };
}

interface OldStorage {
  read(key: string): string | null;
  remove(key: string): void;
}

/** An imported lane as this view kept it before, in the agent tracker's shape. */
function fromLocal(old: Record<string, unknown>): Record<string, unknown> {
  const p = (typeof old.reportProvenance === "object" && old.reportProvenance) as Record<
    string,
    unknown
  > | null;
  const { tokenNote, costNote, lastReportedAt, status, ...rest } = old;
  delete rest.reportProvenance;
  const reported =
    typeof p?.reported_at === "string"
      ? p.reported_at
      : typeof lastReportedAt === "number"
        ? new Date(lastReportedAt).toISOString()
        : "unknown";
  return {
    ...rest,
    origin: "user",
    status: typeof status === "string" ? LABEL_STATUSES[status] : undefined,
    tokenNotes: tokenNote,
    costNotes: costNote,
    executionTimingTracked: true,
    reportProvenance: p && {
      kind: "agent_self_report",
      git: p.git,
      github: p.github,
      usage: p.usage,
      reportedAt: reported.slice(0, 40),
      importedAt: p.imported_at,
    },
  };
}

/**
 * Moves the lanes this view kept under its own key into the agent tracker, once: the old key
 * goes only after the tracker's store was written, so a failed write is tried again next time.
 */
export async function migrateLocalLanes(store: LaneStore, storage: OldStorage): Promise<number> {
  const raw = storage.read(LOCAL_LANES_KEY);
  if (raw === null) return 0;
  let old: unknown;
  try {
    old = JSON.parse(raw);
  } catch {
    return 0; // unreadable: left where it is rather than thrown away
  }
  const lanes = Array.isArray(old)
    ? old.filter((l): l is Record<string, unknown> => typeof l === "object" && l !== null)
    : [];
  const added = await store.adopt(lanes.map(fromLocal));
  if (!store.pending) storage.remove(LOCAL_LANES_KEY);
  return added;
}
