import { useMemo, useState } from "react";
import type { ViewProps } from "../viewProps";
import { catalogue } from "../../catalogue";
import { isRecord } from "../../telemetry/settings";
import {
  detailOf,
  memberRevisionKey,
  pinAnswer,
  pinStatus,
  plannedRevisions,
  sendJson,
  verifyPin,
} from "../api";
import { Card, StatusLine } from "../ui";
import { backendHealth, figureState } from "../health";
import { PinDialog } from "./PinDialog";
import { useLatestSettings } from "./limits/useLatestSettings";

export type SwitchGroup = "provider_killswitches" | "model_killswitches";

/** Engaged keys of a scoped kill-switch map (the backend keeps only what is engaged). */
export function engagedKeys(map: unknown): string[] {
  return isRecord(map) ? Object.keys(map).filter((k) => Boolean(map[k])) : [];
}

/** Model switches are named "provider:model", so one model id under two providers stays apart. */
export const modelSwitchKey = (provider: string, model: string) => `${provider}:${model}`;

/**
 * The models a kill switch can block, per proxied provider, each once: a variant of another
 * entry (a chat app's mode of the same model) is that model to the proxy.
 */
export function modelSwitchChoices(): { key: string; label: string }[] {
  return catalogue.proxyCapture.flatMap((row) => {
    const seen = new Set<string>();
    return catalogue
      .modelsOf(row.provider)
      .filter((m) => !m.canonicalId || m.canonicalId === m.id)
      .map((m) => ({
        key: modelSwitchKey(row.provider, m.apiModelId ?? m.id),
        label: `${catalogue.provider(row.provider).name} · ${catalogue.displayTitle(m)}`,
      }))
      .filter((c) => {
        if (seen.has(c.label)) return false;
        seen.add(c.label);
        return true;
      });
  });
}

interface Pending {
  title: string;
  /** Names the switch in the text of a refusal. */
  name: string;
  patch: Record<string, unknown>;
  /** The revisions of the switch as shown when the change was asked for. */
  planned: Record<string, number>;
  pinSet: boolean | null;
}

/**
 * Kill switches. In live mode the page shows the backend's state as polled and writes one key
 * per change (the backend merges it), so a switch engaged in another window is never released
 * by a change made here. Each change names the revision of the switch it was decided on: when
 * another window flipped that switch meanwhile, the backend refuses it and the page says so.
 * The demo modes change only this page.
 */
export function KillSwitches({
  data,
  mode,
  local,
  setLocal,
}: ViewProps & {
  local: Record<string, unknown>;
  setLocal: (fn: (l: Record<string, unknown>) => Record<string, unknown>) => void;
}) {
  const [dialog, setDialog] = useState<Pending | null>(null);
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  const [modelPick, setModelPick] = useState("");
  const [raw, adopt] = useLatestSettings(data.snapshot.settings.raw);
  const settings = mode === "live" ? raw : { ...raw, ...local };
  const globalOn = settings.kill_switch_active === true;
  const providers = new Set(engagedKeys(settings.provider_killswitches));
  const models = engagedKeys(settings.model_killswitches);
  const modelChoices = useMemo(() => modelSwitchChoices(), []);
  const labelOf = (key: string) => modelChoices.find((c) => c.key === key)?.label ?? key;
  // What the page can say of the switches: their state is the backend's, and with its settings
  // unread nothing is known; with the backend away no traffic passes, switch or not.
  const state = figureState(mode, data.snapshot, "settings");
  const unread = state === "unknown";
  const gone = backendHealth(mode, data.snapshot) === "unreachable";

  const ask = async (
    title: string,
    name: string,
    patch: Record<string, unknown>,
    revisions: string[],
  ) => {
    const planned = plannedRevisions(raw, revisions);
    const st = await pinStatus();
    setDialog({ title, name, patch, planned, pinSet: st ? st.pinSet : null });
  };

  const apply = async (
    { patch, planned, name }: Pending,
    pin: string | null,
  ): Promise<string | null> => {
    if (mode !== "live") {
      if (pin !== null) {
        const v = await verifyPin(pin);
        if (v.outcome !== "ok" && v.outcome !== "not_set") return v.message;
      }
      setLocal((l) => {
        const next = { ...l };
        for (const [k, v] of Object.entries(patch)) {
          next[k] = isRecord(v) ? { ...(settings[k] as object), ...v } : v;
        }
        return next;
      });
      return null;
    }
    const body: Record<string, unknown> = { ...patch, expected_revisions: planned };
    if (pin !== null) body.pin = pin;
    const r = await sendJson("POST", "/settings", body, "kill switch");
    if (r.status === 409) {
      // The decision was made on a state that is gone: nothing to retry, the dialog closes.
      setStatus({
        text: `Another window changed the ${name} kill switch first. Nothing was changed; its current state is shown.`,
        tone: "error",
      });
      data.refresh();
      return null;
    }
    if (!r.ok) {
      const refused = r.status === 403 || r.status === 429 || r.status === 400;
      const message = refused
        ? pinAnswer(r).message
        : detailOf(r, "The kill switch could not be changed.");
      setStatus({ text: message, tone: "error" });
      return message;
    }
    adopt(r.data);
    setStatus({ text: "Saved. The switch shows the backend's state.", tone: "ok" });
    data.refresh();
    return null;
  };

  const toggleGlobal = () =>
    void ask(
      globalOn ? "Release the global kill switch" : "Engage the global kill switch",
      "global",
      { kill_switch_active: !globalOn },
      ["kill_switch_active"],
    );
  const toggleScoped = (group: SwitchGroup, key: string, on: boolean, name: string) =>
    void ask(
      `${on ? "Release" : "Engage"} the ${name} kill switch`,
      name,
      { [group]: { [key]: !on } },
      [memberRevisionKey(group, key)],
    );

  return (
    <>
      <StatusLine text={status?.text ?? null} tone={status?.tone} />
      <Card title="Global kill switch">
        <p data-testid="kill-switch-state" data-state={state}>
          {unread
            ? "Unknown — the backend's settings have not answered, so whether the kill switch is engaged is not known."
            : gone
              ? `The backend is not answering: no API traffic can be proxied now, whatever the switch. Last known: ${globalOn ? "engaged" : "released"}.`
              : globalOn
                ? "ENGAGED — all outbound API proxy traffic is blocked."
                : "Released — proxied traffic flows normally."}
          {!unread && !gone && state === "stale" && (
            <span className="stale-mark"> · last known; the settings are not answering</span>
          )}
        </p>
        <button
          type="button"
          className={globalOn ? "danger active" : "danger"}
          aria-pressed={globalOn}
          disabled={unread}
          onClick={toggleGlobal}
          data-testid="kill-switch"
        >
          {globalOn ? "Release kill switch" : "Engage kill switch"}
        </button>
      </Card>
      <Card title="Per provider">
        <ul className="switch-list">
          {catalogue.proxyCapture.map((row) => {
            const on = providers.has(row.provider);
            const name = catalogue.provider(row.provider).name;
            return (
              <li key={row.provider}>
                <button
                  type="button"
                  aria-pressed={on}
                  data-switch={row.provider}
                  className={on ? "danger active" : ""}
                  disabled={unread}
                  onClick={() => toggleScoped("provider_killswitches", row.provider, on, name)}
                >
                  {name}: {unread ? "unknown" : on ? "blocked" : "open"}
                </button>
              </li>
            );
          })}
        </ul>
      </Card>
      <Card title="Per model">
        {unread ? (
          <p className="muted">Whether a model is blocked is not known yet.</p>
        ) : models.length === 0 ? (
          <p className="muted">No model is blocked.</p>
        ) : (
          <ul className="switch-list" data-testid="model-switches">
            {models.map((key) => (
              <li key={key}>
                <button
                  type="button"
                  aria-pressed={true}
                  className="danger active"
                  data-switch={key}
                  onClick={() => toggleScoped("model_killswitches", key, true, labelOf(key))}
                >
                  {labelOf(key)}: blocked — release
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="filters">
          <label>
            Model{" "}
            <select
              value={modelPick}
              onChange={(e) => setModelPick(e.currentTarget.value)}
              data-testid="model-switch-pick"
            >
              <option value="">Choose a model…</option>
              {modelChoices
                .filter((c) => !models.includes(c.key))
                .map((c) => (
                  <option key={c.key} value={c.key}>
                    {c.label}
                  </option>
                ))}
            </select>
          </label>
          <button
            type="button"
            className="danger"
            disabled={!modelPick}
            onClick={() => toggleScoped("model_killswitches", modelPick, false, labelOf(modelPick))}
          >
            Block model
          </button>
        </div>
      </Card>
      {dialog && (
        <PinDialog
          title={dialog.title}
          pinSet={dialog.pinSet}
          submit={(pin) => apply(dialog, pin)}
          onClose={() => setDialog(null)}
        />
      )}
    </>
  );
}
