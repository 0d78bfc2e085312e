// Manual execution lanes: one record per piece of agent work, kept in page storage and shared
// by every window. Pure rules here; the store (laneStore.ts) does the storage and locking.
export const LANES_KEY = "tarn_execution_lanes_v2";
export const LANES_V1_KEY = "tarn_execution_lanes_v1";

export const STATUSES = {
  NOT_SENT: ["PLANNED", "#8B90B5"],
  SENT_RUNNING: ["RUNNING", "#22D3EE"],
  RETURNED: ["RETURNED", "#FBBF24"],
  VALIDATED: ["VALIDATED", "#34D399"],
  COMMITTED: ["COMMITTED", "#818CF8"],
  BLOCKED: ["BLOCKED", "#EF4444"],
  WAITING: ["WAITING ON USER", "#F59E0B"],
  REVIEW: ["REVIEW", "#A78BFA"],
  DONE: ["DONE", "#5EEAD4"],
  ABANDONED: ["ABANDONED", "#6B7280"],
  CUSTOM: ["CUSTOM", "#9DA3C9"],
} as const;
export type LaneStatus = keyof typeof STATUSES;

export const EDITOR_STATUSES: [string, LaneStatus][] = [
  ["Planned", "NOT_SENT"],
  ["Running", "SENT_RUNNING"],
  ["Waiting on user", "WAITING"],
  ["Blocked", "BLOCKED"],
  ["Review", "REVIEW"],
  ["Returned", "RETURNED"],
  ["Validated", "VALIDATED"],
  ["Committed", "COMMITTED"],
  ["Done", "DONE"],
  ["Abandoned", "ABANDONED"],
];
export const AGENT_SUGGESTIONS = [
  "Claude Code",
  "Codex",
  "Antigravity",
  "Cursor",
  "Warp Oz",
  "Linear agent",
  "Hermes",
  "OpenClaw",
  "Grok Build",
];
export const EFFORT_LEVELS = ["low", "medium", "high", "xhigh", "max"];
const SOURCE_TYPES = ["Manual", "Not connected", "Future integration", "Unknown"];

const TEXT_120 = [
  "agent",
  "threadName",
  "model",
  "effort",
  "repo",
  "branch",
  "tokenNotes",
  "cacheNotes",
  "costNotes",
] as const;
const TEXT_280 = [
  "goal",
  "intendedOutcome",
  "actualOutcome",
  "checkpoint",
  "lastAction",
  "blockedReason",
  "nextAction",
] as const;
const TIMES = [
  "lastRunningAt",
  "lastReturnedAt",
  "lastUpdateAt",
  "manualExecutionUpdatedAt",
] as const;
/** The fields whose manual change counts as an execution update (notes excluded). */
const EXECUTION_FIELDS = [
  "agent",
  "status",
  "customState",
  "sourceType",
  ...TEXT_120,
  ...TEXT_280,
  "worktree",
  "lastRunningAt",
  "lastReturnedAt",
];

export interface Lane {
  id: string;
  origin: "example" | "user";
  seedId?: string;
  name: string;
  color: string;
  status: LaneStatus;
  customState?: string;
  sourceType: string;
  customFields?: { key: string; value: string }[];
  executionTimingTracked?: boolean;
  reportProvenance?: Record<string, unknown>;
  suggestedFields?: Record<string, { kind: "agent_suggestion"; by?: string; at?: number }>;
  [field: string]: unknown;
}

export interface LaneStoreDoc {
  version: 2;
  seededDefaultsVersion: 1;
  seededIds: string[];
  lanes: Lane[];
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const cut = (v: unknown, n: number): string | undefined => {
  if (typeof v !== "string") return undefined;
  const t = v.trim().slice(0, n).trim();
  return t ? t : undefined;
};

const seed = (id: string, name: string, agent: string, color: string, extra: Obj = {}): Lane =>
  ({
    id,
    origin: "example",
    seedId: id,
    name,
    agent,
    color,
    status: "NOT_SENT",
    sourceType: "Manual",
    ...extra,
  }) as Lane;

export const SEEDS: readonly Lane[] = [
  seed("lane-control", "Control Thread", "ChatGPT", "#10A37F"),
  seed("lane-codex", "Codex Lane", "Codex", "#06B6D4"),
  seed("lane-claude-code", "Claude Code Lane", "Claude Code", "#D97706"),
  seed("lane-hermes", "Hermes Lane", "Hermes", "#A78BFA"),
  seed("lane-gemini", "Gemini Research Lane", "Gemini", "#4285F4"),
  seed("lane-openclaw", "OpenClaw Lane", "OpenClaw", "#F59E0B", {
    nextAction: "Configure OpenClaw bridge (manual)",
    sourceType: "Not connected",
  }),
];

// Only the provenance's own members, as short texts: it is shown to the user as it is stored.
function normalizeProvenance(p: Obj): Obj {
  const out: Obj = { kind: "agent_self_report" };
  for (const k of ["git", "github", "usage"]) if (cut(p[k], 40)) out[k] = cut(p[k], 40);
  if (cut(p.reportedAt, 40)) out.reportedAt = cut(p.reportedAt, 40);
  if (typeof p.importedAt === "number" && Number.isFinite(p.importedAt) && p.importedAt > 0)
    out.importedAt = p.importedAt;
  return out;
}

export function normalizeLane(raw: unknown): Lane | null {
  if (!isObj(raw)) return null;
  const id = cut(raw.id, 80);
  if (!id) return null;
  const status: LaneStatus =
    typeof raw.status === "string" && raw.status in STATUSES
      ? (raw.status as LaneStatus)
      : "NOT_SENT";
  const customState = cut(raw.customState, 60);
  const lane: Lane = {
    id,
    origin: raw.origin === "example" ? "example" : "user",
    name: cut(raw.name, 120) ?? "Untitled lane",
    color: cut(raw.color, 20) ?? "#818CF8",
    status: status === "CUSTOM" && !customState ? "NOT_SENT" : status,
    sourceType:
      typeof raw.sourceType === "string" && SOURCE_TYPES.includes(raw.sourceType)
        ? raw.sourceType
        : "Manual",
  };
  if (typeof raw.seedId === "string") lane.seedId = raw.seedId.slice(0, 80);
  if (lane.status === "CUSTOM") lane.customState = customState;
  for (const k of TEXT_120) if (cut(raw[k], 120)) lane[k] = cut(raw[k], 120);
  for (const k of TEXT_280) if (cut(raw[k], 280)) lane[k] = cut(raw[k], 280);
  if (cut(raw.worktree, 240)) lane.worktree = cut(raw.worktree, 240);
  if (cut(raw.notes, 1000)) lane.notes = cut(raw.notes, 1000);
  for (const k of TIMES) if (typeof raw[k] === "number" && (raw[k] as number) > 0) lane[k] = raw[k];
  if (Array.isArray(raw.customFields)) {
    const fields = raw.customFields
      .filter(isObj)
      .map((f) => ({ key: cut(f.key, 40), value: cut(f.value, 200) }))
      .filter((f): f is { key: string; value: string } => Boolean(f.key && f.value))
      .slice(0, 8);
    if (fields.length) lane.customFields = fields;
  }
  if (raw.executionTimingTracked === true) lane.executionTimingTracked = true;
  if (isObj(raw.reportProvenance) && raw.reportProvenance.kind === "agent_self_report")
    lane.reportProvenance = normalizeProvenance(raw.reportProvenance);
  if (isObj(raw.suggestedFields)) {
    const s: Lane["suggestedFields"] = {};
    for (const k of ["nextAction", "blockedReason"]) {
      const v = raw.suggestedFields[k];
      if (isObj(v) && v.kind === "agent_suggestion")
        s[k] = {
          kind: "agent_suggestion",
          by: cut(v.by, 120),
          at: typeof v.at === "number" ? v.at : undefined,
        };
    }
    if (Object.keys(s).length) lane.suggestedFields = s;
  }
  return lane;
}

export const seededStore = (): LaneStoreDoc => ({
  version: 2,
  seededDefaultsVersion: 1,
  seededIds: SEEDS.map((s) => s.id),
  lanes: SEEDS.map((s) => ({ ...s })),
});

export function normalizeLaneStore(raw: unknown): LaneStoreDoc {
  if (!isObj(raw) || !Array.isArray(raw.lanes)) return seededStore();
  const seen = new Set<string>();
  const lanes: Lane[] = [];
  for (const l of raw.lanes) {
    const lane = normalizeLane(l);
    if (!lane || seen.has(lane.id)) continue;
    seen.add(lane.id);
    lanes.push(lane);
  }
  const seededIds = Array.isArray(raw.seededIds)
    ? raw.seededIds.filter((x): x is string => typeof x === "string")
    : [];
  const version = typeof raw.seededDefaultsVersion === "number" ? raw.seededDefaultsVersion : 0;
  if (version < 1)
    for (const s of SEEDS)
      if (!seededIds.includes(s.id) && !seen.has(s.id)) {
        lanes.push({ ...s });
        seededIds.push(s.id);
      }
  return { version: 2, seededDefaultsVersion: 1, seededIds, lanes };
}

/** The version-1 store kept only overrides per seed lane. */
export function migrateV1(raw: unknown): LaneStoreDoc | null {
  if (!isObj(raw) || !isObj(raw.overrides)) return null;
  const keys = [
    "status",
    "sourceType",
    "threadName",
    "model",
    "effort",
    "worktree",
    "branch",
    "checkpoint",
    "nextAction",
    "lastRunningAt",
    "lastReturnedAt",
  ];
  const lanes = SEEDS.map((s) => {
    const o = (raw.overrides as Obj)[s.id];
    if (!isObj(o)) return { ...s };
    const patch = Object.fromEntries(keys.filter((k) => k in o).map((k) => [k, o[k]]));
    return normalizeLane({
      ...s,
      ...patch,
      origin: Object.keys(patch).length ? "user" : "example",
    })!;
  });
  return { version: 2, seededDefaultsVersion: 1, seededIds: SEEDS.map((s) => s.id), lanes };
}

export function statusFromText(text: string): { status: LaneStatus; customState?: string } {
  const t = text.trim();
  if (!t) return { status: "NOT_SENT" };
  const hit = EDITOR_STATUSES.find(([label]) => label.toLowerCase() === t.toLowerCase());
  return hit ? { status: hit[1] } : { status: "CUSTOM", customState: t.slice(0, 60) };
}

export function statusLabel(l: Lane): string {
  return l.status === "CUSTOM" ? (l.customState ?? "").toUpperCase() : STATUSES[l.status][0];
}

const ADVANCE: Partial<Record<LaneStatus, LaneStatus>> = {
  NOT_SENT: "SENT_RUNNING",
  SENT_RUNNING: "RETURNED",
  RETURNED: "VALIDATED",
  VALIDATED: "COMMITTED",
  COMMITTED: "NOT_SENT",
};
export const quickAdvance = (s: LaneStatus): LaneStatus => ADVANCE[s] ?? "NOT_SENT";

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
// Matched regardless of case, as an import matches them.
const EXECUTION_CUSTOM_FIELDS = new Set(["commit", "pr"]);
const executionCustom = (l: Lane) =>
  (l.customFields ?? []).filter((f) => EXECUTION_CUSTOM_FIELDS.has(f.key.toLowerCase()));

/** One edit of a lane; null when it changes nothing but the stamp. */
export function updateLane(
  lane: Lane,
  patch: Partial<Lane>,
  nowMs: number,
  fromReport = false,
): Lane | null {
  const merged = normalizeLane({ ...lane, ...patch, id: lane.id });
  if (!merged) return null;
  if (merged.status !== lane.status) {
    if (merged.status === "SENT_RUNNING" && patch.lastRunningAt === undefined)
      merged.lastRunningAt = nowMs;
    if (merged.status === "RETURNED" && patch.lastReturnedAt === undefined)
      merged.lastReturnedAt = nowMs;
  }
  const strip = (l: Lane) => {
    const rest: Obj = { ...l };
    for (const k of ["lastUpdateAt", "manualExecutionUpdatedAt", "origin"]) delete rest[k];
    return rest;
  };
  if (same(strip(merged), strip(lane))) return null;
  merged.origin = "user";
  merged.lastUpdateAt = nowMs;
  if (merged.suggestedFields)
    for (const k of Object.keys(merged.suggestedFields))
      if (!fromReport && k in patch && !same(patch[k], lane[k])) delete merged.suggestedFields[k];
  if (merged.suggestedFields && !Object.keys(merged.suggestedFields).length)
    delete merged.suggestedFields;
  const customChanged = !same(executionCustom(merged), executionCustom(lane));
  if (fromReport) merged.executionTimingTracked = true;
  else if (customChanged || EXECUTION_FIELDS.some((k) => !same(merged[k], lane[k])))
    merged.manualExecutionUpdatedAt = nowMs;
  return merged;
}

/** A seeded lane the user changed can be put back as it was seeded. */
export const canRestore = (l: Lane) =>
  l.origin === "user" && Boolean(l.seedId && SEEDS.some((s) => s.id === l.seedId));
