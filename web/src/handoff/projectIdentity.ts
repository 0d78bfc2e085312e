// Which configured project the monitored chat page belongs to, from the provider's own project
// route or metadata.

export interface ProjectIdentity {
  state: "known" | "unknown" | "none";
  visible: boolean;
  label: string;
  source: string;
  reason: string;
  providerProjectId: string | null;
  providerProjectUrlPath: string | null;
}

function str(v: unknown): string | null {
  return typeof v === "string" && v.trim() ? v.trim() : null;
}

export function normalizeProjectKey(s: string): string {
  return s
    .toLowerCase()
    .replace(/^\/+|\/+$/g, "")
    .replace(/^g[/-]/, "")
    .replace(/[^a-z0-9]/g, "");
}

/** The readable slug of a "/g/g-p-<hex>-<slug>" project route. */
export function projectSlug(path: string): string | null {
  const m = /g-p-[0-9a-f]{16,}-([^/?#]+)/i.exec(path);
  return m?.[1] ?? null;
}

const SAFE_LABEL = /^[A-Za-z0-9][A-Za-z0-9 _-]{0,78}[A-Za-z0-9]$/;

export function pageProjectIdentity(
  projects: string[],
  page: Record<string, unknown> | null | undefined,
  ghostProject?: string | null,
  cockpitProject?: string | null,
): ProjectIdentity {
  const base = { providerProjectId: null, providerProjectUrlPath: null };
  if (ghostProject && projects.includes(ghostProject))
    return {
      ...base,
      state: "known",
      visible: true,
      label: ghostProject,
      source: "explicit_ghost_project_scope",
      reason: "Ghost project scope is manually selected.",
    };
  if (cockpitProject && projects.includes(cockpitProject))
    return {
      ...base,
      state: "known",
      visible: true,
      label: cockpitProject,
      source: "cockpit_project_scope",
      reason: "Cockpit project scope is manually selected.",
    };
  const p = page ?? {};
  const id = str(p.provider_project_id) ?? str(p.providerProjectId);
  const path = str(p.provider_project_path) ?? str(p.providerProjectUrlPath) ?? str(p.path_head);
  const hasProject =
    id !== null || (path !== null && (/\/g\//.test(path) || /\/project\//.test(path)));
  if (!hasProject)
    return {
      ...base,
      state: "none",
      visible: false,
      label: "NONE",
      source: "none",
      reason: "No trusted project identity signal is available.",
    };
  const found = { providerProjectId: id, providerProjectUrlPath: path };
  const slug = path ? projectSlug(path) : null;
  const keys = [id, path, slug].filter((x): x is string => !!x).map(normalizeProjectKey);
  const match = projects.find((name) => keys.includes(normalizeProjectKey(name)));
  if (match)
    return {
      ...found,
      state: "known",
      visible: true,
      label: match,
      source: "configured_project_mapping",
      reason: "Provider project route matched an existing configured Tarn project name.",
    };
  const meta = str(p.provider_project_name);
  if (meta && SAFE_LABEL.test(meta))
    return {
      ...found,
      state: "known",
      visible: true,
      label: meta,
      source: "provider_project_metadata",
      reason: "Provider project metadata exposed a safe project label.",
    };
  if (slug && SAFE_LABEL.test(slug))
    return {
      ...found,
      state: "known",
      visible: true,
      label: slug
        .split("-")
        .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
        .join(" "),
      source: "provider_project_slug",
      reason: "Provider project route exposed a safe terminal slug.",
    };
  return {
    ...found,
    state: "unknown",
    visible: true,
    label: "UNKNOWN",
    source: "provider_project_metadata_unmapped",
    reason: "Provider project route is present, but no configured Tarn project name matched it.",
  };
}
