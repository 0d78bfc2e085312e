// The lane editor's own rules: the custom field rows the user edits, read back into the lane
// store's shape, and the report provenance of a lane in words, split into what the agent
// claimed and what Tarn itself saw.
export const MAX_CUSTOM_FIELDS = 8;
export const FIELD_KEY_MAX = 40;
export const FIELD_VALUE_MAX = 200;

export interface FieldRow {
  key: string;
  value: string;
}
export type FieldsEntry = { ok: true; fields: FieldRow[] } | { ok: false; error: string };

export const canAddField = (rows: FieldRow[]) => rows.length < MAX_CUSTOM_FIELDS;
export const addFieldRow = (rows: FieldRow[]): FieldRow[] =>
  canAddField(rows) ? [...rows, { key: "", value: "" }] : rows;
export const removeFieldRow = (rows: FieldRow[], index: number): FieldRow[] =>
  rows.filter((_, i) => i !== index);
export const editFieldRow = (rows: FieldRow[], index: number, part: Partial<FieldRow>) =>
  rows.map((r, i) => (i === index ? { ...r, ...part } : r));

/**
 * The rows as the lane will keep them. A row left wholly empty is dropped; a half-filled row, a
 * name used twice (names match regardless of case, as a report's import matches them) or a
 * text past its limit is refused with the reason, so a save never loses what the user typed.
 */
export function fieldsFromRows(rows: FieldRow[]): FieldsEntry {
  const fields: FieldRow[] = [];
  const seen = new Set<string>();
  for (const [i, row] of rows.entries()) {
    const key = row.key.trim();
    const value = row.value.trim();
    if (!key && !value) continue;
    if (!key) return { ok: false, error: `Custom field ${i + 1} has a value but no name.` };
    if (!value)
      return { ok: false, error: `Custom field “${key}” has no value; fill it in or remove it.` };
    if (key.length > FIELD_KEY_MAX)
      return {
        ok: false,
        error: `Custom field name “${key.slice(0, 20)}…” is longer than ${FIELD_KEY_MAX} characters.`,
      };
    if (value.length > FIELD_VALUE_MAX)
      return {
        ok: false,
        error: `The value of “${key}” is longer than ${FIELD_VALUE_MAX} characters.`,
      };
    if (seen.has(key.toLowerCase()))
      return { ok: false, error: `Two custom fields are named “${key}”; give each its own name.` };
    seen.add(key.toLowerCase());
    fields.push({ key, value });
  }
  if (fields.length > MAX_CUSTOM_FIELDS)
    return { ok: false, error: `A lane keeps at most ${MAX_CUSTOM_FIELDS} custom fields.` };
  return { ok: true, fields };
}

/** What an agent's report says it read, in the words the lane shows. */
export const SOURCE_TEXT: Record<"git" | "github" | "usage", Record<string, string>> = {
  git: { local_git_observed: "agent says it read local git", not_observed: "not observed" },
  github: { github_api_observed: "agent says it read GitHub", not_observed: "not observed" },
  usage: {
    provider_cli_observed: "agent says it read a provider/CLI display",
    agent_estimate: "agent estimate",
    unknown: "unknown",
  },
};

export interface ProvenanceRow {
  label: string;
  value: string;
  /** "claimed": the agent's word about itself; "observed": what Tarn recorded on its own. */
  basis: "claimed" | "observed";
}

const sourceText = (kind: keyof typeof SOURCE_TEXT, v: unknown) =>
  (typeof v === "string" && SOURCE_TEXT[kind][v]) || "unknown";

function localTime(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** A lane's report provenance, row by row; none for a lane no report wrote. */
export function provenanceRows(p: Record<string, unknown> | undefined): ProvenanceRow[] {
  if (!p || p.kind !== "agent_self_report") return [];
  const reported = typeof p.reportedAt === "string" && p.reportedAt ? p.reportedAt : "unknown";
  const imported =
    typeof p.importedAt === "number" && Number.isFinite(p.importedAt) && p.importedAt > 0
      ? localTime(p.importedAt)
      : "unknown";
  return [
    { label: "Task", value: "agent's own report (self-report)", basis: "claimed" },
    { label: "Git", value: sourceText("git", p.git), basis: "claimed" },
    { label: "GitHub", value: sourceText("github", p.github), basis: "claimed" },
    { label: "Usage", value: sourceText("usage", p.usage), basis: "claimed" },
    { label: "Reported", value: `${reported} (agent's clock)`, basis: "claimed" },
    { label: "Imported", value: imported, basis: "observed" },
  ];
}
