import { useState } from "react";
import type { ViewProps } from "../viewProps";
import { moneyText } from "../../telemetry/spend";
import { limitsRevisionOf, saveLimitSettings, type LimitSaveAnswer } from "../api";
import { Card, Figure, FreshnessNote, StatusLine } from "../ui";
import { figureState, knownAt } from "../health";
import { ScopedLimits } from "./limits/ScopedLimits";

interface BudgetValues {
  budget_limit: string;
  warning_limit: string;
  budget_enforcement_enabled: boolean;
}

function valuesOf(raw: Record<string, unknown>): BudgetValues {
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(v) : "0");
  return {
    budget_limit: num(raw.budget_limit),
    warning_limit: num(raw.warning_limit),
    budget_enforcement_enabled: raw.budget_enforcement_enabled === true,
  };
}

/** Parses the form; returns an error text for values the backend would refuse anyway. */
export function budgetPatch(v: BudgetValues): Record<string, unknown> | string {
  const limit = Number(v.budget_limit);
  const warning = Number(v.warning_limit);
  if (v.budget_limit.trim() === "" || !Number.isFinite(limit) || limit < 0)
    return "Enter a finite nonnegative number.";
  if (v.warning_limit.trim() === "" || !Number.isFinite(warning) || warning < 0)
    return "Enter a finite nonnegative number.";
  const wholeCents = (x: number) =>
    Math.abs(Math.round(x * 100) - x * 100) < 1e-6 && x <= 35184372088831.99;
  if (!wholeCents(limit) || !wholeCents(warning))
    return "Use whole cents within safe currency precision.";
  if (limit > 0 && warning > limit) return "Warning must not exceed its configured ceiling.";
  return {
    budget_limit: limit,
    warning_limit: warning,
    budget_enforcement_enabled: v.budget_enforcement_enabled,
  };
}

function BudgetForm({ data, mode }: ViewProps) {
  const raw = data.snapshot.settings.raw;
  // While the user edits, the form holds its own copy and the revision it started from; a save
  // against a revision another window has moved past is refused by the backend (409).
  const [draft, setDraft] = useState<{ values: BudgetValues; revision: unknown } | null>(null);
  const [local, setLocal] = useState<Record<string, unknown> | null>(null);
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  const [violations, setViolations] = useState<string[]>([]);
  const shown = draft?.values ?? valuesOf(mode === "live" ? raw : { ...raw, ...local });
  // Nothing can be edited from values that were never read.
  const unread = figureState(mode, data.snapshot, "settings") === "unknown";

  const edit = (patch: Partial<BudgetValues>) =>
    setDraft((d) => ({
      values: { ...(d?.values ?? shown), ...patch },
      revision: d ? d.revision : limitsRevisionOf(raw),
    }));

  const save = async () => {
    if (!draft) return;
    const patch = budgetPatch(draft.values);
    setViolations([]);
    if (typeof patch === "string") {
      setStatus({ text: patch, tone: "error" });
      return;
    }
    if (mode !== "live") {
      setLocal(patch);
      setDraft(null);
      setStatus({ text: "Saved in this page only (demo data).", tone: "ok" });
      return;
    }
    const answer: LimitSaveAnswer = await saveLimitSettings("live", patch, draft.revision);
    if (answer.kind === "saved") {
      setDraft(null);
      setStatus({ text: "Saved.", tone: "ok" });
    } else if (answer.kind === "conflict") {
      setDraft(null);
      setStatus({ text: answer.message, tone: "error" });
    } else if (answer.kind === "violations") {
      setStatus({ text: answer.message, tone: "error" });
      setViolations(
        answer.violations.map((v) =>
          typeof v === "object" && v && "message" in v ? String(v.message) : JSON.stringify(v),
        ),
      );
    } else {
      setStatus({ text: answer.message, tone: "error" });
    }
    data.refresh();
  };

  return (
    <Card title="Global budget">
      <div className="filters">
        <label>
          Monthly limit ($){" "}
          <input
            inputMode="decimal"
            value={shown.budget_limit}
            onChange={(e) => edit({ budget_limit: e.currentTarget.value })}
            disabled={unread}
            data-testid="budget-limit"
          />
        </label>
        <label>
          Warning at ($){" "}
          <input
            inputMode="decimal"
            value={shown.warning_limit}
            onChange={(e) => edit({ warning_limit: e.currentTarget.value })}
            disabled={unread}
            data-testid="warning-limit"
          />
        </label>
        <label>
          <input
            type="checkbox"
            disabled={unread}
            checked={shown.budget_enforcement_enabled}
            onChange={(e) => edit({ budget_enforcement_enabled: e.currentTarget.checked })}
          />{" "}
          Enforce (block proxied traffic at the limit)
        </label>
        <button
          type="button"
          className="primary"
          disabled={!draft || unread}
          onClick={() => void save()}
          data-testid="save-budget"
        >
          Save
        </button>
        {draft && (
          <button type="button" onClick={() => setDraft(null)}>
            Discard
          </button>
        )}
      </div>
      <StatusLine text={status?.text ?? null} tone={status?.tone} />
      {violations.length > 0 && (
        <ul className="error" data-testid="violations">
          {violations.map((v, i) => (
            <li key={i}>{v}</li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export default function LimitsView(props: ViewProps) {
  const s = props.data.snapshot;
  const state = figureState(props.mode, s, "settings");
  // Unread settings are not "no limit": nothing is stated until the backend has said it.
  const known = (text: string) => (state === "unknown" ? "unknown" : text);
  return (
    <div className="view-body">
      <h1>Limits</h1>
      <FreshnessNote state={state} what="The limits" since={knownAt(s, "settings")} />
      <BudgetForm {...props} />
      <Card title="In force">
        <dl className="facts">
          <dt>Enforcement</dt>
          <dd data-testid="in-force-enforcement">
            <Figure state={state}>
              {s.budgetEnforcementEnabled ? "enabled" : "off (monitoring only)"}
            </Figure>
          </dd>
          <dt>Monthly limit</dt>
          <dd className="mono">
            <Figure state={state}>
              {known(s.budgetLimit > 0 ? moneyText(s.budgetLimit) : "none")}
            </Figure>
          </dd>
          <dt>Warning at</dt>
          <dd className="mono">
            <Figure state={state}>
              {known(s.warningThreshold > 0 ? moneyText(s.warningThreshold) : "none")}
            </Figure>
          </dd>
        </dl>
      </Card>
      <ScopedLimits {...props} />
      <button type="button" onClick={() => props.navigate("flight_rules")}>
        Flight Rules →
      </button>
    </div>
  );
}
