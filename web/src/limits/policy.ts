// The enforced limits policy ("enforced_limits_v1"): flattening into one entry per bucket, which
// entry constrains which, and validation. The backend enforces the same rules; the page checks
// first so that the user learns why before anything is sent.
import { amountError, MSG_FINITE, MSG_INTEGER, type Unit } from "./numbers";

export type Window = "hourly" | "daily" | "monthly" | "minute";
export type Doc = Record<string, unknown>;

/** Which providers offer a model (normalised lookup); empty when unknown. */
export type ProviderLookup = (model: string) => string[];

export interface PolicyEntry {
  id: string;
  path: string[];
  /** Where the bucket object sits in the document. */
  bucketPath: string[];
  pointer: string;
  unit: Unit;
  window: Window;
  enabledIsBool: boolean;
  enabled: boolean;
  disabled: boolean;
  limit: number | null;
  limitError: string;
  warningGiven: boolean;
  warning: number | null;
  warningError: string;
  project: string | null;
  provider: string | null;
  model: string | null;
  topLevelModel: boolean;
  isGlobal: boolean;
  providers: string[];
  label: string;
}

export interface Violation {
  code: string;
  message: string;
  path: string;
  label: string;
  max_allowed?: number;
  entryId?: string;
}

export interface Flattened {
  entries: PolicyEntry[];
  shapeErrors: Violation[];
}

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

const WINDOW_RANK: Record<string, number> = { hourly: 0, daily: 1, monthly: 2, minute: 0 };
export const DOLLAR_WINDOWS = ["hourly", "daily", "monthly"] as const;

const SUFFIX =
  /([-_. ]?preview([-_.]?\d+)*|-(latest|stable|exp)(-?\d+)?|-\d{4}-\d{2}-\d{2}|-\d{4,8}(-\d+)?)$/;

/** The policy identity of a model id: dated, preview and "-latest" aliases share one identity. */
export function normaliseModel(model: string): string {
  let s = model.trim().toLowerCase();
  if (s.startsWith("models/")) s = s.slice(7);
  s = s.replace(SUFFIX, "");
  s = s.replace(/\.(?=\d)/g, "-").replace(/[_\s]/g, "-");
  return s.replace(/-+/g, "-").replace(/^-+|-+$/g, "");
}

export function entryId(path: string[], unit: Unit, window: Window): string {
  return JSON.stringify([path, unit, window]);
}

const pointerOf = (keys: string[]) =>
  keys.map((k) => "/" + k.replace(/~/g, "~0").replace(/\//g, "~1")).join("");

type Kind =
  "top" | "global" | "provider" | "model" | "project" | "pprovider" | "pmodel" | "ppmodel";

function childKind(parent: Kind, key: string): Kind | null {
  if (parent === "top")
    return (
      ({ global: "global", providers: "provider", models: "model", projects: "project" } as const)[
        key as "global"
      ] ?? null
    );
  if (parent === "provider") return key === "models" ? "model" : null;
  if (parent === "project")
    return key === "providers" ? "pprovider" : key === "models" ? "pmodel" : null;
  if (parent === "pprovider") return key === "models" ? "ppmodel" : null;
  return null;
}

interface Ctx {
  project: string | null;
  provider: string | null;
  model: string | null;
  topLevelModel: boolean;
  label: string;
}

export function flattenPolicy(doc: unknown, lookup: ProviderLookup): Flattened {
  const out: Flattened = { entries: [], shapeErrors: [] };
  if (doc === null || doc === undefined) return out;
  const shape = (path: string[], message: string) =>
    out.shapeErrors.push({ code: "invalid_shape", message, path: pointerOf(path), label: "" });
  if (!isObj(doc)) {
    shape([], "Limits must be objects.");
    return out;
  }

  const addEntry = (
    bucket: Record<string, unknown>,
    unit: Unit,
    window: Window,
    path: string[],
    bucketPath: string[],
    ctx: Ctx,
  ) => {
    const enabledIsBool = typeof bucket.enabled === "boolean";
    const enabled = bucket.enabled === true;
    const limitError =
      "limit" in bucket
        ? amountError(unit, bucket.limit)
        : unit === "dollars"
          ? MSG_FINITE
          : MSG_INTEGER;
    const warningGiven = bucket.warning !== undefined && bucket.warning !== null;
    const warningError = warningGiven ? amountError(unit, bucket.warning) : "";
    out.entries.push({
      id: entryId(path, unit, window),
      path: [...path],
      bucketPath,
      pointer: pointerOf(bucketPath),
      unit,
      window,
      enabledIsBool,
      enabled,
      disabled: enabledIsBool && !enabled,
      limit: limitError ? null : (bucket.limit as number),
      limitError,
      warningGiven,
      warning: warningGiven && !warningError ? (bucket.warning as number) : null,
      warningError,
      project: ctx.project,
      provider: ctx.provider,
      model: ctx.model,
      topLevelModel: ctx.topLevelModel,
      isGlobal: path[0] === "global",
      providers: ctx.provider ? [ctx.provider] : ctx.model ? lookup(ctx.model) : [],
      label: ctx.label,
    });
  };

  const node = (n: Record<string, unknown>, kind: Kind, path: string[], ctx: Ctx) => {
    for (const key of Object.keys(n).sort()) {
      const value = n[key];
      if (key === "budget" && kind !== "top") {
        const bp = [...path, "budget"];
        if (!isObj(value)) {
          shape(bp, "Budget must be an object.");
          continue;
        }
        for (const w of Object.keys(value).sort()) {
          if (!(DOLLAR_WINDOWS as readonly string[]).includes(w))
            shape([...bp, w], `${w} is not a supported dollar window.`);
          else if (!isObj(value[w])) shape([...bp, w], "A budget bucket must be an object.");
          else addEntry(value[w], "dollars", w as Window, path, [...bp, w], ctx);
        }
      } else if ((key === "rpm" || key === "tpm") && kind !== "top") {
        const bp = [...path, key];
        if (!isObj(value)) shape(bp, `${key} must be a per-minute bucket object.`);
        else if ("minute" in value) {
          if ("enabled" in value || "limit" in value || "warning" in value)
            shape(bp, `${key} cannot mix a per-minute wrapper with direct fields.`);
          else if (!isObj(value.minute)) shape(bp, `${key} must be a per-minute bucket object.`);
          else addEntry(value.minute, key, "minute", path, [...bp, "minute"], ctx);
        } else addEntry(value, key, "minute", path, bp, ctx);
      } else if (["global", "providers", "models", "projects"].includes(key)) {
        const sp = [...path, key];
        const ck = childKind(kind, key);
        if (!ck) {
          shape(
            sp,
            key === "global"
              ? "global is only the top-level scope."
              : `${key} is not an enforced child scope here.`,
          );
        } else if (!isObj(value)) shape(sp, `${key} must be an object.`);
        else if (ck === "global") node(value, "global", sp, { ...ctx, label: "Global" });
        else {
          for (const id of Object.keys(value).sort()) {
            const ip = [...sp, id];
            const child = value[id];
            if (!id || id.trim() !== id)
              shape(ip, "Scope identifiers must be nonempty and trimmed.");
            else if (!isObj(child)) shape(ip, `${id} must be an object.`);
            else {
              const prefix = ctx.label ? ctx.label + " " : "";
              const c: Ctx = { ...ctx };
              if (ck === "provider" || ck === "pprovider") {
                c.provider = id;
                c.label = prefix + "Provider " + id;
              } else if (ck === "project") {
                c.project = id;
                c.label = "Project " + id;
              } else {
                c.model = id;
                c.topLevelModel = ck === "model" && !ctx.provider;
                c.label = prefix + "Model " + id;
              }
              node(child, ck, ip, c);
            }
          }
        }
      }
      // Other members ("flight_rules", names, notes) are not limits.
    }
  };
  node(doc, "top", [], {
    project: null,
    provider: null,
    model: null,
    topLevelModel: false,
    label: "",
  });
  return out;
}

export const isActive = (e: PolicyEntry): boolean => e.enabled && e.limit !== null && e.limit > 0;

const sameModel = (a: string | null, b: string | null) =>
  a !== null && b !== null && normaliseModel(a) === normaliseModel(b);

const samePath = (a: string[], b: string[]) =>
  a.length === b.length && a.every((k, i) => k === b[i]);

/** Whether entry a constrains entry b (never itself). */
export function constrains(a: PolicyEntry, b: PolicyEntry): boolean {
  if (a.unit !== b.unit) return false;
  if (a.id === b.id) return false;
  if (a.unit === "dollars" && WINDOW_RANK[a.window]! < WINDOW_RANK[b.window]!) return false;
  if (samePath(a.path, b.path) || a.isGlobal) return true;
  if (a.project !== null && a.project !== b.project) return false;
  if (a.provider !== null && !b.providers.includes(a.provider)) return false;
  if (a.model !== null && !sameModel(a.model, b.model)) return false;
  if (a.topLevelModel && b.topLevelModel) return false;
  if (a.project && a.model && !a.provider && !(b.project && b.provider && b.model)) return false;
  if (a.provider && a.model && !a.project && !(b.project && b.model)) return false;
  return true;
}

const parentOf = (path: string[]) => path.slice(0, Math.max(0, path.length - 2));

export function validateEntries(flat: Flattened): Violation[] {
  const out: Violation[] = [...flat.shapeErrors];
  const entries = flat.entries;
  const add = (e: PolicyEntry, code: string, message: string, max?: number) =>
    out.push({
      code,
      message,
      path: e.pointer,
      label: e.label,
      entryId: e.id,
      ...(max !== undefined ? { max_allowed: max } : {}),
    });
  for (const e of entries) {
    if (e.disabled) continue;
    if (!e.enabledIsBool) add(e, "invalid_number", "Enabled must be true or false.");
    else if (e.limitError) add(e, "invalid_number", e.limitError);
    else if (e.warningGiven && e.warningError) add(e, "invalid_number", e.warningError);
    else if (e.warningGiven && e.warning! > e.limit!)
      add(e, "invalid_number", "Warning must not exceed its configured ceiling.");
  }
  for (const b of entries) {
    if (!isActive(b)) continue;
    let ancestorBad = false;
    let lower = 0;
    let lowest = 0;
    for (const a of entries) {
      if (a === b || !constrains(a, b)) continue;
      if (!a.disabled && (!a.enabledIsBool || a.limitError)) ancestorBad = true;
      if (isActive(a) && a.limit! < b.limit!) {
        lowest = lower === 0 ? a.limit! : Math.min(lowest, a.limit!);
        lower++;
      }
    }
    if (ancestorBad)
      add(
        b,
        "ancestor_unknown",
        "An enabled ancestor has an unknown or invalid ceiling. Correct it before saving this policy.",
      );
    if (b.model !== null) {
      const parent = parentOf(b.path);
      if (
        entries.some(
          (c) =>
            c.model !== null &&
            c.model !== b.model &&
            samePath(parentOf(c.path), parent) &&
            sameModel(c.model, b.model),
        )
      )
        add(
          b,
          "ambiguous_model",
          "Multiple model aliases occupy this scope. Keep one policy identity so an exact or dated alias cannot bypass it.",
        );
      if (b.providers.length === 0)
        add(
          b,
          "provider_unknown",
          "Provider membership is unknown. Edit this policy under its provider before enabling it.",
        );
    }
    if (lower > 0)
      add(
        b,
        "hierarchy",
        `${b.label} ${b.window} exceeds ${lower} active applicable limit${lower === 1 ? "" : "s"}`,
        lowest,
      );
  }
  return out;
}

export function validatePolicy(doc: unknown, lookup: ProviderLookup): Violation[] {
  return validateEntries(flattenPolicy(doc, lookup));
}

const bucketText = (doc: unknown, e: PolicyEntry | undefined) =>
  e ? JSON.stringify(getIn(doc, e.bucketPath) ?? null) : "absent";

/**
 * Violations an edit brings in: those of entries that changed, or whose constraining or
 * constrained entries changed, plus shape errors that were not there before.
 */
export function validateEdit(prev: unknown, next: unknown, lookup: ProviderLookup): Violation[] {
  const before = flattenPolicy(prev, lookup);
  const after = flattenPolicy(next, lookup);
  const beforeById = new Map(before.entries.map((e) => [e.id, e]));
  const afterIds = new Set(after.entries.map((e) => e.id));
  const changed = new Set<string>();
  for (const e of after.entries)
    if (bucketText(prev, beforeById.get(e.id)) !== bucketText(next, e)) changed.add(e.id);
  for (const e of before.entries) if (!afterIds.has(e.id)) changed.add(e.id);
  const related = (e: PolicyEntry) =>
    changed.has(e.id) ||
    after.entries.some((o) => changed.has(o.id) && (constrains(o, e) || constrains(e, o))) ||
    before.entries.some(
      (o) => changed.has(o.id) && !afterIds.has(o.id) && (constrains(o, e) || constrains(e, o)),
    );
  const oldShapes = new Set(before.shapeErrors.map((v) => v.path + "\n" + v.message));
  const byId = new Map(after.entries.map((e) => [e.id, e]));
  return validateEntries(after).filter((v) =>
    v.code === "invalid_shape"
      ? !oldShapes.has(v.path + "\n" + v.message)
      : related(byId.get(v.entryId!)!),
  );
}

export function firstMessage(violations: Violation[]): string {
  return violations[0]?.message ?? "Limits conflict. Nothing saved.";
}

// ---- effective and derived limits ------------------------------------------------------------

export type Effective =
  { kind: "unknown" } | { kind: "unlimited" } | { kind: "limit"; limit: number; by: PolicyEntry };

export function effectiveLimit(entries: PolicyEntry[], entry: PolicyEntry): Effective {
  const bad = (e: PolicyEntry) => !e.disabled && (!e.enabledIsBool || e.limitError !== "");
  const applicable = entries.filter((a) => constrains(a, entry));
  if (bad(entry) || applicable.some(bad)) return { kind: "unknown" };
  const active = [entry, ...applicable].filter(isActive);
  if (!active.length) return { kind: "unlimited" };
  active.sort(
    (a, b) =>
      a.limit! - b.limit! ||
      b.path.length - a.path.length ||
      (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
  return { kind: "limit", limit: active[0]!.limit!, by: active[0]! };
}

/** What an empty dollar window of a node amounts to, from the node's other windows. */
export function derivedDollarLimit(
  budget: unknown,
  window: "hourly" | "daily" | "monthly",
): number {
  const b = isObj(budget) ? budget : {};
  const bucket = (w: string) => (isObj(b[w]) ? (b[w] as Record<string, unknown>) : {});
  const own = bucket(window).limit;
  if (typeof own === "number" && own > 0) return own;
  const enabledLimit = (w: string) => {
    const x = bucket(w);
    return x.enabled === true && typeof x.limit === "number" && x.limit > 0 ? x.limit : 0;
  };
  const floor = (v: number) => Math.floor(v * 100 + 1e-9) / 100;
  if (window === "monthly") return 0;
  if (window === "daily") return floor(enabledLimit("monthly") / 30);
  const daily = enabledLimit("daily");
  return floor(daily > 0 ? daily / 24 : enabledLimit("monthly") / 720);
}

export const DEFAULT_AMOUNTS: Record<Unit, { provider: number; model: number }> = {
  dollars: { provider: 200, model: 100 },
  tpm: { provider: 500000, model: 100000 },
  rpm: { provider: 250000, model: 50000 },
};

// ---- document paths ------------------------------------------------------------------------

export function getIn(doc: unknown, path: string[]): unknown {
  let cur: unknown = doc;
  for (const k of path) {
    if (!isObj(cur)) return undefined;
    cur = cur[k];
  }
  return cur;
}

/** A copy of doc with value at path (objects created on the way). */
export function setIn(doc: unknown, path: string[], value: unknown): Doc {
  const root: Doc = isObj(doc) ? { ...doc } : {};
  let cur = root;
  path.forEach((k, i) => {
    if (i === path.length - 1) cur[k] = value;
    else {
      const next = isObj(cur[k]) ? { ...(cur[k] as Doc) } : {};
      cur[k] = next;
      cur = next;
    }
  });
  return root;
}

/** The bucket path of a (node path, unit, window), in the written forms the backend reads. */
export function bucketPathOf(doc: unknown, path: string[], unit: Unit, window: Window): string[] {
  if (unit === "dollars") return [...path, "budget", window];
  const existing = getIn(doc, [...path, unit]);
  return isObj(existing) && "minute" in existing ? [...path, unit, "minute"] : [...path, unit];
}

/** Whether a node path names an enforced scope. */
export function isEnforcedScope(path: string[]): boolean {
  let kind: Kind = "top";
  for (let i = 0; i < path.length;) {
    const ck = childKind(kind, path[i]!);
    if (!ck) return false;
    kind = ck;
    if (ck === "global") {
      i += 1;
      if (i !== path.length) return false;
      continue;
    }
    const id = path[i + 1];
    if (id === undefined || !id || id.trim() !== id) return false;
    i += 2;
  }
  return kind !== "top";
}
