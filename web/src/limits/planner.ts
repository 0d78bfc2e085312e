// Setting one limit, and resolving conflicts a stored policy already has. A limit is never saved
// above a parent that would still cut it off: the parents are raised with it, and the user is
// shown why each of them moves.
import { amountError, type Unit } from "./numbers";
import {
  bucketPathOf,
  constrains,
  effectiveLimit,
  entryId,
  flattenPolicy,
  getIn,
  isActive,
  isEnforcedScope,
  setIn,
  validateEdit,
  validateEntries,
  type Doc,
  type PolicyEntry,
  type ProviderLookup,
  type Violation,
  type Window,
} from "./policy";

export interface Change {
  id: string;
  label: string;
  window: Window;
  unit: Unit;
  from: number | null;
  to: number;
  reason: string | null;
}

export type Plan =
  | { kind: "refused"; message: string; violations: Violation[] }
  | { kind: "noop"; doc: Doc }
  | { kind: "ready"; doc: Doc; changes: Change[]; rises: string[]; otherDiffs: string[] };

export interface Target {
  path: string[];
  unit: Unit;
  window: Window;
}

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

function writeBucket(doc: Doc, bucketPath: string[], patch: Record<string, unknown>): Doc {
  const cur = getIn(doc, bucketPath);
  return setIn(doc, bucketPath, { ...(isObj(cur) ? cur : {}), ...patch });
}

function cappedWarning(bucket: unknown, limit: number): Record<string, unknown> {
  const w = isObj(bucket) ? bucket.warning : undefined;
  return typeof w === "number" && w > limit ? { warning: limit } : {};
}

/** Records a change of an entry; the first recorded value stays its starting point. */
function noteChange(
  changes: Map<string, Change>,
  e: PolicyEntry,
  to: number,
  reason: string | null,
) {
  const prev = changes.get(e.id);
  changes.set(e.id, {
    id: e.id,
    label: e.label,
    window: e.window,
    unit: e.unit,
    from: prev ? prev.from : e.limit,
    to,
    reason,
  });
}

/** Raises every active entry that constrains a raised one, until none cuts it off. */
function raiseConstrainers(
  doc: Doc,
  start: PolicyEntry[],
  lookup: ProviderLookup,
  changes: Map<string, Change>,
): Doc {
  let out = doc;
  const queue = [...start];
  const reasons = new Map<string, string[]>();
  while (queue.length) {
    const low = queue.shift()!;
    const entries = flattenPolicy(out, lookup).entries;
    const current = entries.find((e) => e.id === low.id) ?? low;
    for (const a of entries) {
      if (!isActive(a) || !constrains(a, current) || a.limit! >= current.limit!) continue;
      const why = reasons.get(a.id) ?? [];
      why.push(`${current.label} ${current.window}`);
      reasons.set(a.id, why);
      out = writeBucket(out, a.bucketPath, { limit: current.limit });
      noteChange(changes, a, current.limit!, `Must be at least ${why.join(" and ")}`);
      queue.push({ ...a, limit: current.limit });
    }
  }
  return out;
}

function effectiveRises(before: Doc, after: Doc, lookup: ProviderLookup): string[] {
  const b = flattenPolicy(before, lookup).entries;
  const a = flattenPolicy(after, lookup).entries;
  const value = (entries: PolicyEntry[], e: PolicyEntry) => {
    const eff = effectiveLimit(entries, e);
    return eff.kind === "limit" ? eff.limit : eff.kind === "unlimited" ? Infinity : NaN;
  };
  const out: string[] = [];
  for (const e of a) {
    const old = b.find((x) => x.id === e.id);
    if (old && value(a, e) > value(b, old)) out.push(e.id);
  }
  return out;
}

export function planSetLimit(
  baseline: Doc,
  target: Target,
  amount: number,
  lookup: ProviderLookup,
): Plan {
  if (!isEnforcedScope(target.path))
    return { kind: "refused", message: "This is not an enforced limit scope.", violations: [] };
  const amountMsg = amountError(target.unit, amount);
  if (amountMsg) return { kind: "refused", message: amountMsg, violations: [] };
  const bucketPath = bucketPathOf(baseline, target.path, target.unit, target.window);
  const stored = getIn(baseline, bucketPath);
  if (
    isObj(stored) &&
    stored.warning !== undefined &&
    stored.warning !== null &&
    amountError(target.unit, stored.warning)
  )
    return { kind: "refused", message: "Correct this policy’s warning first.", violations: [] };

  const changes = new Map<string, Change>();
  const id = entryId(target.path, target.unit, target.window);
  let doc = writeBucket(baseline, bucketPath, {
    enabled: true,
    limit: amount,
    ...cappedWarning(stored, amount),
  });
  const self = flattenPolicy(doc, lookup).entries.find((e) => e.id === id)!;
  changes.set(id, {
    id,
    label: self.label,
    window: target.window,
    unit: target.unit,
    from: isObj(stored) && typeof stored.limit === "number" ? stored.limit : null,
    to: amount,
    reason: null,
  });
  doc = raiseConstrainers(doc, [self], lookup, changes);
  return finish(baseline, doc, lookup, changes);
}

function finish(
  baseline: Doc,
  doc: Doc,
  lookup: ProviderLookup,
  changes: Map<string, Change>,
): Plan {
  if (JSON.stringify(doc) === JSON.stringify(baseline)) return { kind: "noop", doc };
  const violations = validateEdit(baseline, doc, lookup);
  if (violations.length) return { kind: "refused", message: violations[0]!.message, violations };
  const known = new Set(changes.keys());
  const otherDiffs = flattenPolicy(doc, lookup)
    .entries.filter(
      (e) =>
        !known.has(e.id) &&
        JSON.stringify(getIn(doc, e.bucketPath)) !== JSON.stringify(getIn(baseline, e.bucketPath)),
    )
    .map((e) => e.id);
  return {
    kind: "ready",
    doc,
    changes: [...changes.values()],
    rises: effectiveRises(baseline, doc, lookup),
    otherDiffs,
  };
}

export type Strategy = "match_effective" | "raise_parents";

export interface Resolution {
  doc: Doc;
  changes: Change[];
  raised: boolean;
  remaining: Violation[];
}

/** Removes the hierarchy conflicts of a stored policy by one of the two strategies. */
export function resolveConflicts(doc: Doc, strategy: Strategy, lookup: ProviderLookup): Resolution {
  let out = doc;
  const changes = new Map<string, Change>();
  // A warning above its limit can never be valid, whatever the strategy.
  for (const e of flattenPolicy(out, lookup).entries) {
    if (e.limit !== null && e.warning !== null && e.warning > e.limit)
      out = writeBucket(out, e.bucketPath, { warning: e.limit });
  }
  const n = flattenPolicy(out, lookup).entries.length;
  for (let round = 0; round < n * n + 1; round++) {
    const flat = flattenPolicy(out, lookup);
    const conflict = validateEntries(flat).find((v) => v.code === "hierarchy");
    if (!conflict) break;
    const entry = flat.entries.find((e) => e.id === conflict.entryId)!;
    if (strategy === "match_effective") {
      const to = conflict.max_allowed!;
      out = writeBucket(out, entry.bucketPath, {
        limit: to,
        ...cappedWarning(getIn(out, entry.bucketPath), to),
      });
      noteChange(changes, entry, to, null);
    } else {
      out = raiseConstrainers(out, [entry], lookup, changes);
    }
  }
  const raised = [...changes.values()].some((c) => c.from === null || c.to > c.from);
  return {
    doc: out,
    changes: [...changes.values()],
    raised,
    remaining: validateEntries(flattenPolicy(out, lookup)),
  };
}

// ---- legacy global fields ----------------------------------------------------------------

export interface LegacyFields {
  budget_limit?: unknown;
  warning_limit?: unknown;
  budget_enforcement_enabled?: unknown;
}

/**
 * Folds the legacy global budget fields into the policy's global monthly bucket. Both given must
 * agree; the legacy fields are then re-derived from the bucket.
 */
export function reconcileLegacy(
  stored: Doc,
  update: LegacyFields & { enforced_limits_v1?: unknown },
): { ok: true; policy: Doc; legacy: Required<LegacyFields> } | { ok: false; message: string } {
  const legacyKeys = ["budget_limit", "warning_limit", "budget_enforcement_enabled"] as const;
  const hasLegacy = legacyKeys.some((k) => update[k] !== undefined);
  const policy: Doc = isObj(update.enforced_limits_v1) ? update.enforced_limits_v1 : stored;
  const monthly = getIn(policy, ["global", "budget", "monthly"]);
  const givenMonthly =
    isObj(update.enforced_limits_v1) &&
    isObj(getIn(update.enforced_limits_v1, ["global", "budget", "monthly"]));
  let next = policy;
  if (hasLegacy && givenMonthly) {
    const m = monthly as Record<string, unknown>;
    const agree =
      (update.budget_limit === undefined || update.budget_limit === m.limit) &&
      (update.warning_limit === undefined || update.warning_limit === (m.warning ?? 0)) &&
      (update.budget_enforcement_enabled === undefined ||
        update.budget_enforcement_enabled === m.enabled);
    if (!agree)
      return {
        ok: false,
        message: "Legacy global fields must match the canonical monthly policy.",
      };
  } else if (hasLegacy) {
    const base = isObj(getIn(stored, ["global", "budget", "monthly"]))
      ? (getIn(stored, ["global", "budget", "monthly"]) as Record<string, unknown>)
      : {};
    const patch: Record<string, unknown> = { ...base };
    if (update.budget_limit !== undefined) patch.limit = update.budget_limit;
    if (update.warning_limit !== undefined) patch.warning = update.warning_limit;
    if (update.budget_enforcement_enabled !== undefined)
      patch.enabled = update.budget_enforcement_enabled;
    next = setIn(policy, ["global", "budget", "monthly"], patch);
  }
  const m = getIn(next, ["global", "budget", "monthly"]);
  const b = isObj(m) ? m : {};
  return {
    ok: true,
    policy: next,
    legacy: {
      budget_limit: typeof b.limit === "number" ? b.limit : 0,
      warning_limit: typeof b.warning === "number" ? b.warning : 0,
      budget_enforcement_enabled: b.enabled === true,
    },
  };
}
