// The Control Center's handoff card: give the active template to the chat the extension
// monitors, edit the five templates, and pair the browser extension.
import { useEffect, useState } from "react";
import "./handoff.css";
import { useTemplateStore } from "./useTemplateStore";
import { apiUrl, useApiBase, type AppMode } from "../bridge";
import type { TelemetrySnapshot } from "../telemetry/telemetry";
import { copyText } from "./clipboard";
import { InsertionRunner, newNonce, statusMessage, type StatusMessage } from "./insertion";
import { pageProjectIdentity } from "./projectIdentity";
import { buildRequest, type HandoffEvidence } from "./request";
import { openTarget } from "./targets";
import {
  FAVORITES_MAX,
  INSTRUCTIONS_MAX,
  INTRO_MAX,
  NAME_MAX,
  SLOT_IDS,
  activeProfile,
  arrowStep,
  editSlot,
  isEdited,
  selectSlot,
  shippedProfile,
  toggleFavorite,
  updateStore,
  type HandoffProfile,
  type LoadStatus,
  type SlotId,
  type TemplateStore,
  type UpdateStatus,
} from "./templates";

const runner = new InsertionRunner();
type Draft = Pick<HandoffProfile, "name" | "intro" | "instructions">;

const STATUS_DETAIL: Partial<Record<UpdateStatus | LoadStatus, string>> = {
  unavailable: "Device storage unavailable",
  write_failed: "Could not write to device storage",
  unsupported_version: "Templates were saved by a newer Tarn",
};

function evidenceOf(snapshot: TelemetrySnapshot, mode: AppMode): HandoffEvidence {
  const page = (snapshot.contextGauge?.monitored_page ?? null) as Record<string, unknown> | null;
  const projects = Object.keys(snapshot.projects ?? {});
  const pressure = snapshot.frontierContextPressure;
  return {
    mode,
    page,
    pressure,
    project: pageProjectIdentity(projects, page),
    openTarget: openTarget({
      page,
      provider: typeof pressure?.provider === "string" ? pressure.provider : null,
    }),
    model: { model: typeof pressure?.model === "string" ? pressure.model : null },
  };
}

export function HandoffPanel({ snapshot, mode }: { snapshot: TelemetrySnapshot; mode: AppMode }) {
  const { store, setStore, loadStatus } = useTemplateStore(
    mode === "live" ? snapshot.settings.ghost_handoff_prompt_template : null,
  );
  const [updateStatus, setSaveState] = useState<UpdateStatus | null>(null);
  const saveState: UpdateStatus | LoadStatus = updateStatus ?? loadStatus;
  const [editing, setEditing] = useState<SlotId>(() => store.activeId);
  const [drafts, setDrafts] = useState<Partial<Record<SlotId, Draft>>>({});
  const [tab, setTab] = useState<"intro" | "full">("intro");
  const [message, setMessage] = useState<StatusMessage | null>(null);

  useEffect(() => {
    if (!message) return;
    const t = setTimeout(() => setMessage(null), message.durationMs);
    return () => clearTimeout(t);
  }, [message]);

  const saved = store.profiles[editing];
  const draft: Draft = drafts[editing] ?? saved;
  const dirty =
    draft.name !== saved.name ||
    draft.intro !== saved.intro ||
    draft.instructions !== saved.instructions;
  const preview = buildRequest(evidenceOf(snapshot, mode), { id: editing, ...draft });
  const pageId =
    typeof snapshot.frontierContextPressure?.page_id === "string"
      ? snapshot.frontierContextPressure.page_id
      : null;

  const apply = (change: (s: TemplateStore) => TemplateStore, refused: string, keep: string) => {
    const r = updateStore(store, change);
    setSaveState(r.status);
    if (r.persisted) {
      setStore(r.current);
      return true;
    }
    setMessage({
      message: refused,
      detail: `${STATUS_DETAIL[r.status] ?? r.status} · ${keep}`,
      tone: "warn",
      durationMs: 6000,
    });
    return false;
  };

  const give = async (insert: boolean) => {
    const req = buildRequest(evidenceOf(snapshot, mode), activeProfile(store));
    if (!(await copyText(req.text)))
      return setMessage(statusMessage("copy_failed", req.profileName, ""));
    if (!insert) return setMessage(statusMessage("copied_only", req.profileName, ""));
    if (mode !== "live" || !pageId)
      return setMessage(
        statusMessage("manual", req.profileName, mode !== "live" ? "live_only" : "no_active_page"),
      );
    setMessage(statusMessage("copied", req.profileName, ""));
    await runner.start({
      registration: { target: "active", page_id: pageId, text: req.text },
      nonce: newNonce(),
      onPhase: (o) => setMessage(statusMessage(o.phase, req.profileName, o.reason)),
    });
  };

  const chip =
    saveState === "unsupported_version"
      ? ["NEWER VERSION", STATUS_DETAIL.unsupported_version]
      : saveState === "unavailable" || saveState === "write_failed"
        ? ["NOT SAVING", STATUS_DETAIL[saveState]]
        : ["ON THIS DEVICE", null];

  const counter = (n: number, max: number) => (
    <small className={n > max * 0.9 ? "warn" : "muted"}>
      {n}/{max}
    </small>
  );

  const field = (key: keyof Draft, label: string, max: number, rows = 0) => {
    const props = {
      value: draft[key],
      maxLength: max,
      onChange: (e: { currentTarget: { value: string } }) =>
        setDrafts({ ...drafts, [editing]: { ...draft, [key]: e.currentTarget.value } }),
    };
    return (
      <label>
        {label} {counter(draft[key].length, max)}
        {rows ? <textarea rows={rows} {...props} /> : <input {...props} />}
      </label>
    );
  };

  return (
    <section className="card handoff-panel" aria-label="Handoff templates">
      <header className="card-head">
        <h2>Handoff templates</h2>
        <span className="chip" title={chip[1] ?? undefined}>
          {chip[0]}
        </span>
      </header>
      <p className="small muted">
        Five request templates for Ghost's Handoff and for Give to Agent. A template is your own
        editable text; Tarn always appends protected evidence and rules that a template cannot
        change. Handoff Profiles (Early Handoff / Balanced / Context Dumpster), which set when Ghost
        warns, stay in Ghost's right-click menu.
      </p>
      <h3>GIVE TO AGENT</h3>
      <div className="row-actions">
        <button type="button" onClick={() => void give(false)}>
          COPY ONLY
        </button>
        <button type="button" disabled={mode !== "live" || !pageId} onClick={() => void give(true)}>
          INSERT IN ACTIVE CHAT
        </button>
      </div>
      {message && (
        <p className={`status-line ${message.tone}`} role="status">
          <b>{message.message}</b> {message.detail && <span>{message.detail}</span>}
        </p>
      )}
      <h3>ACTIVE TEMPLATE</h3>
      <div
        role="radiogroup"
        aria-label="Active template"
        onKeyDown={(e) => {
          const d = arrowStep(e.key);
          if (!d) return;
          e.preventDefault();
          const next =
            SLOT_IDS[(SLOT_IDS.indexOf(store.activeId) + d + SLOT_IDS.length) % SLOT_IDS.length]!;
          if (apply((s) => selectSlot(s, next), "TEMPLATE NOT CHANGED", "nothing changed"))
            setEditing(next);
        }}
      >
        {SLOT_IDS.map((id) => {
          const p = store.profiles[id];
          const badge =
            drafts[id] &&
            JSON.stringify(drafts[id]) !==
              JSON.stringify({ name: p.name, intro: p.intro, instructions: p.instructions })
              ? "UNSAVED"
              : isEdited(p)
                ? "EDITED"
                : "DEFAULT";
          return (
            <span key={id} className="slot">
              <button
                type="button"
                role="radio"
                aria-checked={store.activeId === id}
                tabIndex={store.activeId === id ? 0 : -1}
                onClick={() => {
                  setEditing(id);
                  apply((s) => selectSlot(s, id), "TEMPLATE NOT CHANGED", "nothing changed");
                }}
              >
                {p.name} <small>{badge}</small>
              </button>
              <button
                type="button"
                aria-label={`Quick choice ${p.name}`}
                aria-pressed={store.favorites.includes(id)}
                onClick={() =>
                  apply((s) => toggleFavorite(s, id), "QUICK CHOICE NOT CHANGED", "nothing changed")
                }
              >
                {store.favorites.includes(id) ? "★" : "☆"}
              </button>
            </span>
          );
        })}
      </div>
      <p className="small muted">
        ★ = quick choice in Ghost (up to {FAVORITES_MAX}). Selecting here or in Ghost changes both.
      </p>
      <div role="tablist" className="tabs">
        <button
          type="button"
          role="tab"
          aria-selected={tab === "intro"}
          onClick={() => setTab("intro")}
        >
          QUICK INTRO
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === "full"}
          onClick={() => setTab("full")}
        >
          FULL INSTRUCTIONS
        </button>
      </div>
      {tab === "intro" ? (
        <div className="fields">
          {field("name", "NAME", NAME_MAX)}
          {field("intro", "INTRO", INTRO_MAX, 3)}
        </div>
      ) : (
        field("instructions", "INSTRUCTIONS", INSTRUCTIONS_MAX, 10)
      )}
      <div className="row-actions">
        <button
          type="button"
          disabled={!dirty}
          onClick={() => {
            if (
              apply(
                (s) => editSlot(s, editing, draft),
                "NOT SAVED",
                "your edits are still in the editor",
              )
            ) {
              const next = { ...drafts };
              delete next[editing];
              setDrafts(next);
              setMessage({
                message: "SAVED",
                detail: `${draft.name} · on this device`,
                tone: "ok",
                durationMs: 2200,
              });
            }
          }}
        >
          SAVE
        </button>
        <button
          type="button"
          disabled={!dirty}
          onClick={() => {
            const next = { ...drafts };
            delete next[editing];
            setDrafts(next);
          }}
        >
          REVERT
        </button>
        <button
          type="button"
          onClick={() => setDrafts({ ...drafts, [editing]: shippedProfile(editing) })}
        >
          {editing === "default" ? "RESET DEFAULT" : "RESET SLOT"}
        </button>
      </div>
      <h3>
        Final assembled request{dirty ? " · draft" : ""}{" "}
        <small className="muted">
          {preview.text.length} chars · #{preview.digest.split(":")[1]}
        </small>
      </h3>
      <pre className="mono small request-preview">{preview.text}</pre>
      <ExtensionPairing />
    </section>
  );
}

function ExtensionPairing() {
  const [secret, setSecret] = useState<string | null>(null);
  const [paired, setPaired] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const base = useApiBase();
  const port = /:(\d+)/.exec(base.replace(/^[a-z]+:\/\//, ""))?.[1] ?? null;
  useEffect(() => {
    fetch(apiUrl("/monitor/pairing"), { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((j: { paired?: boolean }) => setPaired(j.paired === true))
      .catch(() => setPaired(null));
  }, []);
  const pair = async () => {
    setError(null);
    try {
      const r = await fetch(apiUrl("/monitor/pairing"), { method: "POST", cache: "no-store" });
      const j = (await r.json()) as { secret?: string; detail?: string };
      if (!r.ok || !j.secret) throw new Error(j.detail ?? `HTTP ${r.status}`);
      setSecret(j.secret);
      setPaired(true);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  return (
    <div className="pairing">
      <h3>BROWSER EXTENSION</h3>
      <p className="small muted">
        {paired === null
          ? "Pairing state unknown."
          : paired
            ? "An extension is paired. Pairing again replaces it."
            : "No extension is paired yet."}{" "}
        Enter the port and the code in the extension's options; the code is shown only now.
      </p>
      <button type="button" onClick={() => void pair()}>
        PAIR EXTENSION
      </button>
      {secret && (
        <p className="mono small">
          PORT {port ?? "unknown"} · CODE {secret}
        </p>
      )}
      {error && (
        <p className="status-line error" role="alert">
          Pairing failed: {error}
        </p>
      )}
    </div>
  );
}
