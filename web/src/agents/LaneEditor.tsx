import { useState } from "react";
import { AGENT_SUGGESTIONS, EFFORT_LEVELS, type Lane } from "./lanes";
import {
  addFieldRow,
  canAddField,
  editFieldRow,
  fieldsFromRows,
  FIELD_KEY_MAX,
  FIELD_VALUE_MAX,
  MAX_CUSTOM_FIELDS,
  provenanceRows,
  removeFieldRow,
  type FieldRow,
} from "./laneFields";

const EDITABLE: [string, string, number][] = [
  ["agent", "Agent", 120],
  ["goal", "Goal", 280],
  ["nextAction", "Next action", 280],
  ["blockedReason", "Blocked because", 280],
  ["repo", "Repository", 120],
  ["branch", "Branch", 120],
  ["model", "Model", 120],
  ["effort", "Effort", 120],
  ["notes", "Notes", 1000],
];

function Provenance({ lane }: { lane: Lane }) {
  const rows = provenanceRows(lane.reportProvenance);
  if (!rows.length) return null;
  return (
    <section className="lane-provenance" aria-label="Report provenance">
      <h4>REPORT PROVENANCE</h4>
      <p className="muted">
        Written from the agent’s own report: what it says it read is its claim, not something Tarn
        observed. Only the import time is Tarn’s own record.
      </p>
      <dl>
        {rows.map((r) => (
          <div key={r.label} data-basis={r.basis}>
            <dt>{r.label}</dt>
            <dd>
              {r.value}
              <span className="basis">
                {r.basis === "claimed" ? "self-reported" : "recorded by Tarn"}
              </span>
            </dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

function CustomFields({ rows, onChange }: { rows: FieldRow[]; onChange: (r: FieldRow[]) => void }) {
  return (
    <fieldset className="lane-fields">
      <legend>
        Custom fields ({rows.length}/{MAX_CUSTOM_FIELDS})
      </legend>
      {rows.map((row, i) => (
        <div key={i} className="lane-field-row">
          <input
            aria-label={`Custom field ${i + 1} name`}
            placeholder="Name"
            value={row.key}
            maxLength={FIELD_KEY_MAX}
            onChange={(e) => onChange(editFieldRow(rows, i, { key: e.currentTarget.value }))}
          />
          <input
            aria-label={`Custom field ${i + 1} value`}
            placeholder="Value"
            value={row.value}
            maxLength={FIELD_VALUE_MAX}
            onChange={(e) => onChange(editFieldRow(rows, i, { value: e.currentTarget.value }))}
          />
          <button
            type="button"
            aria-label={`Remove custom field ${i + 1}`}
            onClick={() => onChange(removeFieldRow(rows, i))}
          >
            ✕
          </button>
        </div>
      ))}
      <button
        type="button"
        disabled={!canAddField(rows)}
        title={canAddField(rows) ? undefined : `A lane keeps at most ${MAX_CUSTOM_FIELDS} fields.`}
        onClick={() => onChange(addFieldRow(rows))}
      >
        Add field
      </button>
    </fieldset>
  );
}

export function LaneEditor({
  lane,
  onSave,
}: {
  lane: Lane;
  onSave: (patch: Partial<Lane>) => void;
}) {
  const [draft, setDraft] = useState<Record<string, string>>(() =>
    Object.fromEntries(
      EDITABLE.map(([k]) => [k, typeof lane[k] === "string" ? (lane[k] as string) : ""]),
    ),
  );
  const [rows, setRows] = useState<FieldRow[]>(() =>
    (lane.customFields ?? []).map((f) => ({ ...f })),
  );
  const [error, setError] = useState<string | null>(null);
  return (
    <form
      className="lane-editor"
      aria-label={`Edit ${lane.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        const fields = fieldsFromRows(rows);
        if (!fields.ok) {
          setError(fields.error);
          return;
        }
        setError(null);
        onSave({
          ...(Object.fromEntries(EDITABLE.map(([k]) => [k, draft[k] ?? ""])) as Partial<Lane>),
          customFields: fields.fields,
        });
      }}
    >
      <datalist id="lane-agents">
        {AGENT_SUGGESTIONS.map((a) => (
          <option key={a} value={a} />
        ))}
      </datalist>
      <datalist id="lane-efforts">
        {EFFORT_LEVELS.map((a) => (
          <option key={a} value={a} />
        ))}
      </datalist>
      {EDITABLE.map(([k, label, max]) => (
        <label key={k}>
          {label}
          <input
            value={draft[k] ?? ""}
            maxLength={max}
            list={k === "effort" ? "lane-efforts" : k === "agent" ? "lane-agents" : undefined}
            onChange={(e) => setDraft({ ...draft, [k]: e.currentTarget.value })}
          />
        </label>
      ))}
      <CustomFields
        rows={rows}
        onChange={(next) => {
          setRows(next);
          setError(null);
        }}
      />
      <Provenance lane={lane} />
      <div className="lane-editor-actions">
        {error && (
          <p className="lane-editor-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit">Save lane</button>
      </div>
    </form>
  );
}
