import { useMemo, useState, type KeyboardEvent } from "react";
import { catalogue } from "../../../catalogue";
import { moneyText } from "../../../telemetry/spend";
import { isRecord } from "../../../telemetry/settings";
import { catalogueLookup } from "../../../limits/catalogueLookup";
import { parseAmount, warningCeilingError, type Unit } from "../../../limits/numbers";
import {
  DEFAULT_AMOUNTS,
  effectiveLimit,
  flattenPolicy,
  getIn,
  setIn,
  validateEdit,
  validatePolicy,
  type Doc,
  type PolicyEntry,
  type Window,
} from "../../../limits/policy";
import {
  planSetLimit,
  resolveConflicts,
  type Change,
  type Plan,
  type Strategy,
} from "../../../limits/planner";
import { useNativeLimitsStore } from "../../../limits/useNativeStore";
import { limitsRevisionOf, saveLimitSettings } from "../../api";
import { Card, StatusLine } from "../../ui";
import { Choice, Field, ProviderChoice } from "../Field";
import { useLatestSettings } from "./useLatestSettings";
import { figureState } from "../../health";
import type { ViewProps } from "../../viewProps";

const amountText = (unit: Unit, v: number | null) =>
  v === null
    ? "--"
    : unit === "dollars"
      ? moneyText(v)
      : `${v.toLocaleString("en-US")} ${unit.toUpperCase()}`;

type Scope = "global" | "provider" | "model" | "project" | "project_provider";

const SCOPES = [
  ["global", "Global"],
  ["provider", "Provider"],
  ["model", "Model (any provider)"],
  ["project", "Project"],
  ["project_provider", "Project provider"],
] as const;
const UNITS = [
  ["dollars", "Dollars"],
  ["rpm", "RPM"],
  ["tpm", "TPM"],
] as const;
const WINDOWS = [
  ["hourly", "hourly"],
  ["daily", "daily"],
  ["monthly", "monthly"],
] as const;

function scopePath(scope: Scope, provider: string, model: string, project: string): string[] {
  switch (scope) {
    case "global":
      return ["global"];
    case "provider":
      return model ? ["providers", provider, "models", model] : ["providers", provider];
    case "model":
      return ["models", model];
    case "project":
      return ["projects", project];
    case "project_provider":
      return model
        ? ["projects", project, "providers", provider, "models", model]
        : ["projects", project, "providers", provider];
  }
}

/** Commits on blur or Enter, discards on Escape. */
function AmountField({
  unit,
  value,
  label,
  onCommit,
}: {
  unit: Unit;
  value: number | null;
  label: string;
  onCommit: (v: number) => string | null;
}) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const commit = () => {
    if (text === null) return;
    const parsed = parseAmount(unit, text);
    if (!parsed.ok) {
      setError(parsed.message);
      return;
    }
    const refused = onCommit(parsed.value);
    setError(refused);
    if (!refused) setText(null);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") commit();
    if (e.key === "Escape") {
      setText(null);
      setError(null);
    }
  };
  return (
    <span className="amount-field">
      <input
        aria-label={label}
        inputMode="decimal"
        className="mono"
        size={10}
        value={text ?? (value === null ? "" : String(value))}
        onChange={(e) => setText(e.currentTarget.value)}
        onBlur={commit}
        onKeyDown={onKey}
      />
      {error && (
        <span className="error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}

function PlanReview({
  plan,
  onApply,
  onCancel,
}: {
  plan: Plan;
  onApply: () => void;
  onCancel: () => void;
}) {
  if (plan.kind === "noop") return <p className="muted">Nothing changes.</p>;
  if (plan.kind === "refused")
    return (
      <div role="alert" data-testid="plan-refused">
        <p className="error">{plan.message}</p>
        {plan.violations.length > 1 && (
          <ul className="error">
            {plan.violations.map((v, i) => (
              <li key={i}>{v.message}</li>
            ))}
          </ul>
        )}
        <button type="button" onClick={onCancel}>
          Close
        </button>
      </div>
    );
  return (
    <div data-testid="plan-ready">
      <ul>
        {plan.changes.map((c: Change) => (
          <li key={c.id}>
            {c.label} {c.window}: {amountText(c.unit, c.from)} →{" "}
            <strong>{amountText(c.unit, c.to)}</strong>
            {c.reason && <span className="muted"> · {c.reason}</span>}
          </li>
        ))}
      </ul>
      <button type="button" className="primary" onClick={onApply} data-testid="apply-plan">
        Apply
      </button>{" "}
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

export function ScopedLimits({ data, mode }: ViewProps) {
  const [raw, adopt] = useLatestSettings(data.snapshot.settings.raw);
  const [local, setLocal] = useState<Doc | null>(null);
  const stored: Doc = useMemo(
    () => local ?? (isRecord(raw.enforced_limits_v1) ? raw.enforced_limits_v1 : {}),
    [local, raw.enforced_limits_v1],
  );
  // A plan under review remembers the revision it was made from: applying it later names that
  // revision, so a limit another window saved meanwhile is never silently deleted.
  const [plan, setPlan] = useState<(Plan & { revision: unknown }) | null>(null);
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  const [form, setForm] = useState({
    scope: "provider" as Scope,
    provider: "openai",
    model: "",
    project: "",
    unit: "dollars" as Unit,
    window: "monthly" as Window,
    amount: "",
  });
  const native = useNativeLimitsStore(mode);
  const unread = figureState(mode, data.snapshot, "settings") === "unknown";

  const flat = useMemo(() => flattenPolicy(stored, catalogueLookup), [stored]);
  const conflicts = useMemo(() => validatePolicy(stored, catalogueLookup), [stored]);
  const lookup = catalogueLookup;

  const save = async (next: Doc, okText: string, revision: unknown = limitsRevisionOf(raw)) => {
    const violations = validateEdit(stored, next, lookup);
    if (violations.length) {
      setStatus({ text: violations[0]!.message, tone: "error" });
      return;
    }
    if (mode !== "live") {
      // Outside live mode settings change only in the page.
      setLocal(next);
      setStatus({ text: `${okText} (this page only, demo data)`, tone: "ok" });
      return;
    }
    const answer = await saveLimitSettings("live", { enforced_limits_v1: next }, revision);
    if (answer.kind === "saved") {
      adopt(answer.data);
      setStatus({ text: okText, tone: "ok" });
      // The shell keeps the provider display limits for restarts.
      const display: Doc = {};
      for (const e of flattenPolicy(next, lookup).entries)
        if (
          e.path[0] === "providers" &&
          e.path.length === 2 &&
          e.unit === "dollars" &&
          e.window === "monthly"
        )
          display[e.path[1]!] = { limit: e.limit, enabled: e.enabled, warning: e.warning };
      void native.store.update({ ...native.store.state, limits: display });
    } else if (answer.kind === "violations") {
      setStatus({ text: answer.message, tone: "error" });
    } else setStatus({ text: answer.message, tone: "error" });
    data.refresh();
  };

  const setLimit = (
    e: Pick<PolicyEntry, "path" | "unit" | "window">,
    amount: number,
  ): string | null => {
    const p = planSetLimit(
      stored,
      { path: e.path, unit: e.unit, window: e.window },
      amount,
      lookup,
    );
    if (p.kind === "refused" && !p.violations.length) return p.message;
    setPlan({ ...p, revision: limitsRevisionOf(raw) });
    return null;
  };

  const setWarning = (e: PolicyEntry, warning: number): string | null => {
    if (e.limit !== null) {
      const err = warningCeilingError(warning, e.limit);
      if (err) return err;
    }
    const cur = getIn(stored, e.bucketPath);
    void save(
      setIn(stored, e.bucketPath, { ...(isRecord(cur) ? cur : {}), warning }),
      "Warning saved.",
    );
    return null;
  };

  const toggle = (e: PolicyEntry) => {
    const cur = getIn(stored, e.bucketPath);
    void save(
      setIn(stored, e.bucketPath, { ...(isRecord(cur) ? cur : {}), enabled: !e.enabled }),
      e.enabled ? "Limit disabled." : "Limit enabled.",
    );
  };

  const remove = (e: PolicyEntry) => {
    const parentPath = e.bucketPath.slice(0, -1);
    const parent = getIn(stored, parentPath);
    if (!isRecord(parent)) return;
    const rest = { ...parent };
    delete rest[e.bucketPath[e.bucketPath.length - 1]!];
    void save(parentPath.length ? setIn(stored, parentPath, rest) : rest, "Limit removed.");
  };

  const resolve = (strategy: Strategy) => {
    const r = resolveConflicts(stored, strategy, lookup);
    void save(
      r.doc,
      r.raised ? "Conflicts resolved; some limits were raised." : "Conflicts resolved.",
    );
  };

  const add = () => {
    const path = scopePath(form.scope, form.provider, form.model.trim(), form.project.trim());
    const parsed = parseAmount(
      form.unit,
      form.amount || String(DEFAULT_AMOUNTS[form.unit][form.model ? "model" : "provider"]),
    );
    if (!parsed.ok) {
      setStatus({ text: parsed.message, tone: "error" });
      return;
    }
    const err = setLimit(
      { path, unit: form.unit, window: form.unit === "dollars" ? form.window : "minute" },
      parsed.value,
    );
    if (err) setStatus({ text: err, tone: "error" });
  };

  const providerModels = catalogue.modelsOf(form.provider);
  const hierarchy = conflicts.filter((v) => v.code === "hierarchy");

  return (
    <Card title="Scoped limits">
      {unread ? (
        <p className="muted" data-testid="scoped-unknown">
          The scoped limits are not known: the backend&apos;s settings have not answered. Nothing is
          shown as set or unset until they do.
        </p>
      ) : flat.entries.length === 0 ? (
        <p className="muted">
          No scoped limits yet. Add one below; the proxy enforces it on the next request.
        </p>
      ) : (
        <table className="table" data-testid="scoped-limits">
          <thead>
            <tr>
              <th scope="col">Scope</th>
              <th scope="col">Window</th>
              <th scope="col">On</th>
              <th scope="col">Limit</th>
              <th scope="col">Warning</th>
              <th scope="col">Effective</th>
              <th scope="col" />
            </tr>
          </thead>
          <tbody>
            {flat.entries.map((e) => {
              const eff = effectiveLimit(flat.entries, e);
              return (
                <tr key={e.id} data-entry={e.label}>
                  <th scope="row">{e.label}</th>
                  <td>{e.unit === "dollars" ? e.window : e.unit.toUpperCase()}</td>
                  <td>
                    <input
                      type="checkbox"
                      aria-label={`${e.label} ${e.window} enabled`}
                      checked={e.enabled}
                      onChange={() => toggle(e)}
                    />
                  </td>
                  <td>
                    <AmountField
                      unit={e.unit}
                      value={e.limit}
                      label={`${e.label} ${e.window} limit`}
                      onCommit={(v) => setLimit(e, v)}
                    />
                  </td>
                  <td>
                    <AmountField
                      unit={e.unit}
                      value={e.warning}
                      label={`${e.label} ${e.window} warning`}
                      onCommit={(v) => setWarning(e, v)}
                    />
                  </td>
                  <td className="mono">
                    {eff.kind === "unknown"
                      ? "unknown"
                      : eff.kind === "unlimited"
                        ? "unlimited"
                        : `${amountText(e.unit, eff.limit)}${eff.by.id !== e.id ? ` (${eff.by.label})` : ""}`}
                  </td>
                  <td>
                    <button
                      type="button"
                      onClick={() => remove(e)}
                      aria-label={`Remove ${e.label} ${e.window}`}
                    >
                      Remove
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {hierarchy.length > 0 && (
        <div className="alert-card warning" data-testid="policy-conflicts">
          <strong>The stored policy has conflicts</strong>
          <ul>
            {hierarchy.map((v, i) => (
              <li key={i}>
                {v.message} (at most {moneyText(v.max_allowed ?? null)})
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => resolve("match_effective")}>
            Lower to the allowed maximum
          </button>{" "}
          <button type="button" onClick={() => resolve("raise_parents")}>
            Raise the parents
          </button>
        </div>
      )}
      <h3 className="add-limit-title">Add or change a limit</h3>
      <div className="filters" data-testid="add-limit">
        <Choice
          label="Scope"
          value={form.scope}
          options={SCOPES}
          onChange={(scope) => setForm({ ...form, scope })}
        />
        {(form.scope === "project" || form.scope === "project_provider") && (
          <Field
            label="Project"
            value={form.project}
            onChange={(v) => setForm({ ...form, project: v })}
          />
        )}
        {(form.scope === "provider" || form.scope === "project_provider") && (
          <ProviderChoice
            value={form.provider}
            onChange={(v) => setForm({ ...form, provider: v, model: "" })}
          />
        )}
        {form.scope !== "global" && form.scope !== "project" && (
          <label>
            Model{" "}
            <input
              list="limit-models"
              placeholder={form.scope === "model" ? "model id" : "all models"}
              value={form.model}
              onChange={(e) => setForm({ ...form, model: e.currentTarget.value })}
            />
            <datalist id="limit-models">
              {(form.scope === "model" ? catalogue.models : providerModels).map((m) => (
                <option key={`${m.provider}:${m.id}`} value={m.id} />
              ))}
            </datalist>
          </label>
        )}
        <Choice
          label="Unit"
          value={form.unit}
          options={UNITS}
          onChange={(unit) => setForm({ ...form, unit })}
        />
        {form.unit === "dollars" && (
          <Choice
            label="Window"
            value={form.window}
            options={WINDOWS}
            onChange={(window) => setForm({ ...form, window })}
          />
        )}
        <Field
          label="Amount"
          inputMode="decimal"
          size={10}
          placeholder={String(DEFAULT_AMOUNTS[form.unit][form.model ? "model" : "provider"])}
          data-testid="new-limit-amount"
          value={form.amount}
          onChange={(v) => setForm({ ...form, amount: v })}
        />
        <button type="button" onClick={add} disabled={unread} data-testid="add-limit-button">
          Review
        </button>
      </div>
      {plan && (
        <PlanReview
          plan={plan}
          onCancel={() => setPlan(null)}
          onApply={() => {
            if (plan.kind === "ready") void save(plan.doc, "Limits saved.", plan.revision);
            setPlan(null);
          }}
        />
      )}
      <StatusLine text={status?.text ?? null} tone={status?.tone} />
      <StatusLine text={native.info.message} tone="error" />
    </Card>
  );
}
