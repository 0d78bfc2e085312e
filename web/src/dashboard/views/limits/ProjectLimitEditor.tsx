import { useState } from "react";
import type { ViewProps } from "../../viewProps";
import { isRecord } from "../../../telemetry/settings";
import { parseAmount, type Unit } from "../../../limits/numbers";
import { catalogueLookup } from "../../../limits/catalogueLookup";
import { firstMessage, validateEdit } from "../../../limits/policy";
import { projectLimitScope } from "../../../limits/projectScope";
import { useNativeLimitsStore } from "../../../limits/useNativeStore";
import { limitsRevisionOf, saveLimitSettings } from "../../api";
import { Card, StatusLine } from "../../ui";
import { Field, ProviderChoice } from "../Field";
import { useLatestSettings } from "./useLatestSettings";

const isObj = isRecord;

/**
 * A project's limits: its monthly budget and one provider's budget and rate caps. The project
 * record is kept in the shell's provider state; its enforced part goes to the backend's policy.
 */
export function ProjectLimitEditor({ data, mode }: Pick<ViewProps, "data" | "mode">) {
  const [raw, adopt] = useLatestSettings(data.snapshot.settings.raw);
  const native = useNativeLimitsStore(mode);
  const names = Object.keys(data.snapshot.projects).sort();
  const [form, setForm] = useState({
    project: names[0] ?? "",
    limit: "",
    unlimited: false,
    provider: "openai",
    providerLimit: "",
    tpm: "",
    rpm: "",
  });
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" } | null>(null);

  const save = async () => {
    const name = form.project.trim();
    if (!name || name !== form.project)
      return setStatus({ text: "Scope identifiers must be nonempty and trimmed.", tone: "error" });
    const amounts: [Unit, string, string][] = [
      ["dollars", "limit", form.limit],
      ["dollars", "providerLimit", form.providerLimit],
      ["tpm", "tpm", form.tpm],
      ["rpm", "rpm", form.rpm],
    ];
    const values: Record<string, number> = {};
    for (const [unit, key, text] of amounts) {
      if (!text.trim()) continue;
      const parsed = parseAmount(unit, text);
      if (!parsed.ok) return setStatus({ text: parsed.message, tone: "error" });
      values[key] = parsed.value;
    }
    const projects = isObj(native.store.state.projects) ? native.store.state.projects : {};
    const before = isObj(projects[name]) ? projects[name] : {};
    const providers = isObj(before.providers) ? before.providers : {};
    const existing = providers[form.provider];
    const provider: Record<string, unknown> = isObj(existing) ? existing : {};
    const record: Record<string, unknown> = {
      ...before,
      limit: values.limit ?? before.limit ?? 0,
      unlimited: form.unlimited,
      providers: {
        ...providers,
        [form.provider]: {
          ...provider,
          ...(values.providerLimit !== undefined ? { limit: values.providerLimit } : {}),
          ...(values.tpm !== undefined ? { tpmCap: values.tpm } : {}),
          ...(values.rpm !== undefined ? { rpmCap: values.rpm } : {}),
        },
      },
    };
    const policy = isObj(raw.enforced_limits_v1) ? raw.enforced_limits_v1 : {};
    const scoped = projectLimitScope(policy, name, record);
    if (!scoped.ok) return setStatus({ text: scoped.message, tone: "error" });
    const violations = validateEdit(policy, scoped.policy, catalogueLookup);
    if (violations.length) return setStatus({ text: firstMessage(violations), tone: "error" });
    if (mode === "live") {
      const answer = await saveLimitSettings(
        "live",
        { enforced_limits_v1: scoped.policy },
        limitsRevisionOf(raw),
      );
      if (answer.kind !== "saved") return setStatus({ text: answer.message, tone: "error" });
      adopt(answer.data);
      data.refresh();
    }
    const kept = await native.store.update({
      ...native.store.state,
      projects: { ...projects, [name]: record },
    });
    setStatus(
      kept.ok
        ? {
            text:
              mode === "live"
                ? `Limits of ${name} saved.`
                : `Limits of ${name} saved in this page only (demo data).`,
            tone: "ok",
          }
        : { text: kept.message ?? "Local limit settings could not be saved.", tone: "error" },
    );
  };

  return (
    <Card title="Project limits">
      <div className="filters" data-testid="project-limits">
        <label>
          Project{" "}
          <input
            list="project-names"
            value={form.project}
            onChange={(e) => setForm({ ...form, project: e.currentTarget.value })}
          />
          <datalist id="project-names">
            {names.map((n) => (
              <option key={n} value={n} />
            ))}
          </datalist>
        </label>
        <Field
          label="Monthly ($)"
          inputMode="decimal"
          size={8}
          value={form.limit}
          onChange={(v) => setForm({ ...form, limit: v })}
        />
        <label>
          <input
            type="checkbox"
            checked={form.unlimited}
            onChange={(e) => setForm({ ...form, unlimited: e.currentTarget.checked })}
          />{" "}
          Unlimited (not enforced)
        </label>
      </div>
      <div className="filters">
        <ProviderChoice value={form.provider} onChange={(v) => setForm({ ...form, provider: v })} />
        <Field
          label="Provider monthly ($)"
          inputMode="decimal"
          size={8}
          value={form.providerLimit}
          onChange={(v) => setForm({ ...form, providerLimit: v })}
        />
        <Field
          label="TPM cap"
          inputMode="numeric"
          size={8}
          value={form.tpm}
          onChange={(v) => setForm({ ...form, tpm: v })}
        />
        <Field
          label="RPM cap"
          inputMode="numeric"
          size={8}
          value={form.rpm}
          onChange={(v) => setForm({ ...form, rpm: v })}
        />
        <button type="button" onClick={() => void save()} data-testid="save-project-limits">
          Save project limits
        </button>
      </div>
      <p className="muted">A new limit warns at 80 %; the day and hour windows start disabled.</p>
      <StatusLine text={status?.text ?? null} tone={status?.tone} />
    </Card>
  );
}
