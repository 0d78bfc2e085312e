// How a project's editor writes its part of the enforced policy ("projects" → name) from the
// project record the Projects view keeps (limit, unlimited, per-provider caps and model caps).
import { amountError, type Unit } from "./numbers";
import type { Doc } from "./policy";

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function eightyPercent(unit: Unit, limit: number): number {
  return unit === "dollars" ? Math.round(limit * 0.8 * 100) / 100 : Math.round(limit * 0.8);
}

/** One bucket: a new or re-limited bucket keeps a warning that still fits, else gets 80 %. */
function bucket(
  unit: Unit,
  existing: unknown,
  limit: number,
  enabled: (before: Record<string, unknown> | null) => boolean,
): Doc {
  const before = isObj(existing) ? existing : null;
  if (before && before.limit === limit) return { ...before, enabled: enabled(before) };
  const w = num(before?.warning);
  return {
    ...(before ?? {}),
    enabled: enabled(before),
    limit,
    warning: w !== null && w <= limit ? w : eightyPercent(unit, limit),
  };
}

export type ScopeResult = { ok: true; policy: Doc } | { ok: false; message: string };

export function projectLimitScope(
  policy: Doc,
  name: string,
  project: Record<string, unknown>,
): ScopeResult {
  // Every amount is checked before anything is written.
  const checks: [Unit, unknown][] = [["dollars", project.limit ?? 0]];
  const providers = isObj(project.providers) ? project.providers : {};
  for (const p of Object.values(providers)) {
    if (!isObj(p)) continue;
    checks.push(["dollars", p.limit ?? 0], ["tpm", p.tpmCap ?? 0], ["rpm", p.rpmCap ?? 0]);
    if (isObj(p.modelCaps)) for (const c of Object.values(p.modelCaps)) checks.push(["rpm", c]);
  }
  for (const [unit, v] of checks) {
    const err = amountError(unit, v);
    if (err) return { ok: false, message: err };
  }

  const projects = isObj(policy.projects) ? policy.projects : {};
  const node: Doc = isObj(projects[name]) ? { ...(projects[name] as Doc) } : {};
  const budget: Doc = isObj(node.budget) ? { ...(node.budget as Doc) } : {};
  budget.monthly = bucket("dollars", budget.monthly, num(project.limit) ?? 0, (b) =>
    typeof b?.enabled === "boolean" ? b.enabled : project.unlimited !== true,
  );
  for (const w of ["daily", "hourly"])
    if (!isObj(budget[w])) budget[w] = { enabled: false, limit: 0 };
  node.budget = budget;

  const limitModels = isObj(project.limitModels) ? project.limitModels : {};
  const outProviders: Doc = isObj(node.providers) ? { ...(node.providers as Doc) } : {};
  for (const [key, p] of Object.entries(providers)) {
    if (!isObj(p)) continue;
    const pn: Doc = isObj(outProviders[key]) ? { ...(outProviders[key] as Doc) } : {};
    const pb: Doc = isObj(pn.budget) ? { ...(pn.budget as Doc) } : {};
    const limit = num(p.limit) ?? 0;
    if (limit > 0 || isObj(pb.monthly)) {
      pb.monthly = bucket("dollars", pb.monthly, limit, () => p.unlimited !== true);
      pn.budget = pb;
    }
    for (const [unit, capKey, enabledKey] of [
      ["tpm", "tpmCap", "tpmEnabled"],
      ["rpm", "rpmCap", "rpmEnabled"],
    ] as const) {
      const cap = num(p[capKey]) ?? 0;
      if (cap > 0 || isObj(pn[unit]))
        pn[unit] = bucket(unit, pn[unit], cap, (b) =>
          typeof p[enabledKey] === "boolean"
            ? (p[enabledKey] as boolean)
            : typeof b?.enabled === "boolean"
              ? b.enabled
              : cap > 0,
        );
    }
    if (isObj(p.modelCaps)) {
      const models: Doc = isObj(pn.models) ? { ...(pn.models as Doc) } : {};
      for (const [model, c] of Object.entries(p.modelCaps)) {
        const cap = num(c) ?? 0;
        const mn: Doc = isObj(models[model]) ? { ...(models[model] as Doc) } : {};
        if (!(cap > 0) && !isObj(mn.rpm)) continue;
        mn.rpm = bucket("rpm", mn.rpm, cap, (b) =>
          typeof b?.enabled === "boolean" ? b.enabled : limitModels[model] === true,
        );
        models[model] = mn;
      }
      if (Object.keys(models).length) pn.models = models;
    }
    if (Object.keys(pn).length) outProviders[key] = pn;
  }
  if (Object.keys(outProviders).length) node.providers = outProviders;
  return { ok: true, policy: { ...policy, projects: { ...projects, [name]: node } } };
}
