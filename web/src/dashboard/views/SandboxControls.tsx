import { useState } from "react";
import type { ViewProps } from "../viewProps";
import { normalizeSandboxState, SANDBOX_PRESETS, type SandboxState } from "../../telemetry/demo";
import { resetSandbox, saveSandboxState } from "../useDashboardData";
import { Card, StatusLine } from "../ui";

const PRESETS = Object.keys(SANDBOX_PRESETS) as SandboxState["preset"][];

/** Sandbox scenario knobs; the backend keeps the state so every window generates the same data. */
export function SandboxControls({ data }: ViewProps) {
  const current = data.sandboxState ?? SANDBOX_PRESETS.steady;
  // Untouched fields follow the state the backend holds (it may arrive after the first render).
  const [presetDraft, setPreset] = useState<SandboxState["preset"] | null>(null);
  const [limitDraft, setLimit] = useState<string | null>(null);
  const preset = presetDraft ?? current.preset;
  const limit =
    limitDraft ?? String((presetDraft ? SANDBOX_PRESETS[presetDraft] : current).budget_limit);
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" } | null>(null);

  const apply = async () => {
    const state = normalizeSandboxState({
      ...SANDBOX_PRESETS[preset],
      budget_limit: Number(limit),
    });
    const error = await saveSandboxState(state);
    if (error) return setStatus({ text: error, tone: "error" });
    data.adoptSandbox(state);
    setPreset(null);
    setLimit(null);
    setStatus({ text: `Sandbox running the ${state.preset} scenario.`, tone: "ok" });
  };
  const reset = async () => {
    const error = await resetSandbox("steady");
    if (error) return setStatus({ text: error, tone: "error" });
    data.adoptSandbox(SANDBOX_PRESETS.steady);
    setPreset(null);
    setLimit(null);
    setStatus({ text: "Sandbox reset.", tone: "ok" });
  };

  return (
    <Card title="Sandbox scenario">
      <div className="filters">
        <label>
          Scenario{" "}
          <select
            value={preset}
            onChange={(e) => setPreset(e.currentTarget.value as SandboxState["preset"])}
            data-testid="sandbox-preset"
          >
            {PRESETS.map((p) => (
              <option key={p} value={p}>
                {p}
              </option>
            ))}
          </select>
        </label>
        <label>
          Budget ($){" "}
          <input inputMode="decimal" value={limit} onChange={(e) => setLimit(e.currentTarget.value)} />
        </label>
        <button
          type="button"
          className="primary"
          onClick={() => void apply()}
          data-testid="sandbox-apply"
        >
          Apply
        </button>
        <button type="button" onClick={() => void reset()}>
          Reset
        </button>
      </div>
      <StatusLine text={status?.text ?? null} tone={status?.tone} />
    </Card>
  );
}
