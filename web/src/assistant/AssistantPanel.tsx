import { useEffect, useMemo, useRef, useState } from "react";
import {
  apiUrl,
  pressStartsDrag,
  readLogicalInnerSize,
  setLogicalWindowSize,
  startWindowDragging,
  startWindowResizeDragging,
} from "../bridge";
import { readStorage, writeStorage } from "../bridge/storage";
import { fetchJson } from "../telemetry/telemetry";
import { promptChips, type PromptChip } from "./prompts";
import { ask, SECTION_TITLES, statusLine, type Answer } from "./query";
import {
  CLOUD_PROVIDERS,
  defaultBase,
  loadSelection,
  ROUTING_LABELS,
  saveSelection,
  type RoutingPolicy,
  type RuntimeSelection,
} from "./runtime";
import { ACTIVE_NAV_KEY, freshness, viewName, type ContextSnapshot } from "./snapshot";
import { startSnapshotConsumer } from "./snapshotSync";
import "./assistant.css";

const PROJECT_KEY = "tarn_assistant_project_scope_v1";
const MATERIAL_KEY = "tarn_assistant_detached_material_v1";
const COMPACT_KEY = "tarn_assistant_detached_compact_v1";
const MATERIALS = {
  default: "Default",
  liquid_glass: "Crystal Lens",
  transparent: "Clear Shell",
} as const;
type Material = keyof typeof MATERIALS;
const DEFAULT_SIZE = { width: 360, height: 390 };
const COMPACT_SIZE = { width: 340, height: 188 };

async function post(path: string, body: unknown, mode: string) {
  return fetchJson(apiUrl(path), path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tarn-Mode": mode },
    body: JSON.stringify(body),
  });
}

interface Readiness {
  badge: string;
  detail: string;
  models?: string[];
}

function useReadiness(selection: RuntimeSelection, mode: string, nonce: number): Readiness | null {
  const [state, setState] = useState<Readiness | null>(null);
  const { routing_policy, cloud, local } = selection;
  useEffect(() => {
    let live = true;
    const local_ = routing_policy !== "cloud_only";
    const path = local_
      ? `/assistant/local/status?runtime_type=${encodeURIComponent(local.runtime_type)}&base_url=${encodeURIComponent(local.base_url)}`
      : `/assistant/provider-status?provider=${encodeURIComponent(cloud.provider)}&model=${encodeURIComponent(cloud.model)}`;
    void fetchJson(apiUrl(path), path, { headers: { "X-Tarn-Mode": mode } }).then((r) => {
      if (!live) return;
      const d = (r.data ?? {}) as Record<string, unknown>;
      if (!r.ok)
        return setState({ badge: "AUTH STATUS UNKNOWN", detail: "Readiness could not be read." });
      if (local_)
        setState({
          badge: String(d.badge ?? ""),
          detail: String(d.detail ?? ""),
          models: d.models as string[] | undefined,
        });
      else {
        const p = ((d.providers as Record<string, unknown>[] | undefined) ?? [])[0] ?? {};
        setState({ badge: String(p.badge ?? "CLOUD NOT READY"), detail: String(p.detail ?? "") });
      }
    });
    return () => {
      live = false;
    };
  }, [
    routing_policy,
    cloud.provider,
    cloud.model,
    local.runtime_type,
    local.base_url,
    mode,
    nonce,
  ]);
  return state;
}

export function AssistantPanel({
  detached,
  mode: appMode,
  pageContext,
}: {
  detached: boolean;
  mode: string;
  pageContext?: () => unknown;
}) {
  const [snapshot, setSnapshot] = useState<ContextSnapshot | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [selection, setSelection] = useState<RuntimeSelection>(loadSelection);
  const [localKey, setLocalKey] = useState(""); // this window's session only
  const [prompt, setPrompt] = useState("");
  const [chip, setChip] = useState<PromptChip | null>(null);
  const [pending, setPending] = useState(false);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [partial, setPartial] = useState(false);
  const [compact, setCompact] = useState(() => readStorage(COMPACT_KEY) === "true");
  const [material, setMaterial] = useState<Material>(() => {
    const m = readStorage(MATERIAL_KEY);
    return m && m in MATERIALS ? (m as Material) : "default";
  });
  const [custom, setCustom] = useState<{ configured: boolean; label?: string } | null>(null);
  const [recording, setRecording] = useState<boolean | null>(null);
  const [hasAlerts, setHasAlerts] = useState(false);
  const [nonce, setNonce] = useState(0);
  const pendingRef = useRef(false);
  const view = freshness(snapshot, readStorage(ACTIVE_NAV_KEY), now);
  // A current snapshot carries the main window's mode, which the assistant adopts.
  const mode = view.status === "current" && snapshot ? snapshot.app_mode : appMode;

  // A window opened in compact mode takes the compact size once, unless it already has it.
  useEffect(() => {
    if (!detached || readStorage(COMPACT_KEY) !== "true") return;
    void readLogicalInnerSize().then((size) => {
      if (
        !size ||
        (Math.abs(size.width - COMPACT_SIZE.width) <= 4 &&
          Math.abs(size.height - COMPACT_SIZE.height) <= 4)
      )
        return;
      setLogicalWindowSize(COMPACT_SIZE).catch((e: unknown) =>
        console.warn("Detached assistant resize failed:", e),
      );
    });
  }, [detached]);
  useEffect(() => {
    const c = startSnapshotConsumer((held) => {
      setSnapshot(held);
      setNow(Date.now());
    });
    return () => c.stop();
  }, []);
  useEffect(() => {
    const load = () => {
      void fetchJson(apiUrl("/assistant/custom-provider"), "custom", {
        headers: { "X-Tarn-Mode": mode },
      }).then((r) => {
        const d = (r.data ?? {}) as { configured?: boolean; provider?: { label?: string } | null };
        if (r.ok) setCustom({ configured: !!d.configured, label: d.provider?.label });
      });
    };
    const bg = () => {
      void fetchJson(apiUrl("/background/status"), "background", {
        headers: { "X-Tarn-Mode": mode },
        cache: "no-store",
      }).then((r) => {
        // API recording off means the assistant's cloud calls are limited but leave no row.
        const d = (r.data ?? {}) as { recording?: { api?: unknown } };
        setRecording(r.ok && typeof d.recording?.api === "boolean" ? d.recording.api : null);
      });
    };
    const alerts = () => {
      void fetchJson(apiUrl("/terminal/recent?count=40"), "alerts", {
        headers: { "X-Tarn-Mode": mode },
      }).then((r) => {
        const entries = ((r.data ?? {}) as { entries?: { level?: unknown }[] }).entries;
        setHasAlerts(
          r.ok &&
            Array.isArray(entries) &&
            entries.some((e) => e.level === "warning" || e.level === "block"),
        );
      });
    };
    load();
    bg();
    alerts();
    const onVisible = () => {
      if (document.visibilityState !== "visible") return;
      load();
      bg();
      alerts();
    };
    document.addEventListener("visibilitychange", onVisible);
    // Hidden, the assistant fetches nothing; it catches up when it is shown.
    const timer = setInterval(() => {
      if (document.hidden) return;
      bg();
      alerts();
    }, 15000);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [mode]);

  const contextPage =
    view.status === "current" ? (snapshot?.last_known_page ?? view.page) : view.page;
  const project = readStorage(PROJECT_KEY);
  const chips = useMemo(
    () => promptChips({ view: contextPage, project, projectHasContext: false, hasAlerts }),
    [contextPage, project, hasAlerts],
  );
  const readiness = useReadiness(selection, mode, nonce);

  const update = (next: RuntimeSelection) => {
    setSelection(next);
    saveSelection(next);
  };
  const setPolicy = (p: RoutingPolicy) =>
    update({
      ...selection,
      routing_policy: p,
      runtime_class: p === "local_only" ? "local" : "cloud",
    });

  const submit = async (text: string, intent: string) => {
    if (!text.trim() || pendingRef.current) return;
    pendingRef.current = true;
    setPending(true);
    setError(null);
    setPartial(false);
    const outcome = await ask(
      {
        prompt: text,
        intent,
        mode,
        selection,
        localApiKey: localKey,
        currentView: contextPage,
        selectedProject: project,
        pageContext: pageContext?.() ?? {
          snapshot_status: view.status,
          view_name: viewName(contextPage),
        },
      },
      post,
      (draft) => setAnswer(draft),
    );
    pendingRef.current = false;
    setPending(false);
    setAnswer(outcome.answer);
    setError(outcome.error);
    setPartial(outcome.partial);
    setNonce((n) => n + 1);
  };

  const toggleCompact = () => {
    const next = !compact;
    setCompact(next);
    writeStorage(COMPACT_KEY, next ? "true" : "false");
    setLogicalWindowSize(next ? COMPACT_SIZE : DEFAULT_SIZE).catch((e: unknown) =>
      console.warn("Detached assistant resize failed:", e),
    );
  };
  const onTitleDown = (e: React.MouseEvent) => {
    if (!detached || e.button !== 0 || !pressStartsDrag(e.target as Element, null)) return;
    startWindowDragging().catch((err: unknown) =>
      console.warn("Detached assistant drag failed:", err),
    );
  };
  const isLocal = selection.routing_policy === "local_only";
  const route = ROUTING_LABELS[selection.routing_policy];
  const line = statusLine({
    pending,
    error,
    partial,
    answer,
    routeLabel: `${route} · ${isLocal ? selection.local.runtime_type : selection.cloud.provider}`,
  });
  const sections = answer?.answer_sections;

  return (
    <div
      className={`assistant-panel material-${material} ${compact ? "compact" : ""} ${detached ? "detached" : ""}`}
    >
      <div
        className="assistant-titlebar"
        onMouseDown={onTitleDown}
        style={detached ? ({ WebkitAppRegion: "drag" } as React.CSSProperties) : undefined}
      >
        <strong>TARN ASSISTANT</strong>
        <span className={`badge mode-${mode}`}>{mode.toUpperCase()}</span>
        <span className="badge">{isLocal ? "LOCAL" : "CLOUD"}</span>
        <span className="route">{route}</span>
        {recording !== null && (
          <span className="badge dim">{recording ? "REC" : "API NOT RECORDED"}</span>
        )}
        {detached && (
          <button type="button" className="mini" onClick={toggleCompact} aria-pressed={compact}>
            {compact ? "Expand" : "Compact"}
          </button>
        )}
      </div>
      <div className="assistant-context" data-testid="assistant-context">
        Context: <strong>{viewName(contextPage)}</strong> · {view.label}
        {view.ageSeconds !== null && ` (${view.ageSeconds}s)`}
        {view.detail && <span className="dim"> — {view.detail}</span>}
      </div>
      {!compact && (
        <>
          <div className="assistant-runtime">
            <label>
              Route
              <select
                value={selection.routing_policy}
                onChange={(e) => setPolicy(e.currentTarget.value as RoutingPolicy)}
              >
                {(Object.keys(ROUTING_LABELS) as RoutingPolicy[]).map((p) => (
                  <option key={p} value={p}>
                    {ROUTING_LABELS[p]}
                  </option>
                ))}
              </select>
            </label>
            {selection.routing_policy !== "local_only" && (
              <>
                <label>
                  Cloud
                  <select
                    value={selection.cloud.provider}
                    onChange={(e) =>
                      update({
                        ...selection,
                        cloud: {
                          ...selection.cloud,
                          provider: e.currentTarget.value as RuntimeSelection["cloud"]["provider"],
                        },
                      })
                    }
                  >
                    {CLOUD_PROVIDERS.map((p) => (
                      <option key={p} value={p}>
                        {p}
                      </option>
                    ))}
                  </select>
                </label>
                <label>
                  Model
                  <input
                    value={selection.cloud.model}
                    placeholder="catalogue default"
                    onChange={(e) =>
                      update({ ...selection, cloud: { ...selection.cloud, model: e.currentTarget.value } })
                    }
                  />
                </label>
              </>
            )}
            {selection.routing_policy !== "cloud_only" && (
              <>
                <label>
                  Local
                  <select
                    value={selection.local.runtime_type}
                    onChange={(e) => {
                      const t = e.currentTarget.value as RuntimeSelection["local"]["runtime_type"];
                      update({
                        ...selection,
                        local: { ...selection.local, runtime_type: t, base_url: defaultBase(t) },
                      });
                    }}
                  >
                    <option value="ollama">Ollama</option>
                    <option value="openai_compatible">OpenAI-compatible</option>
                    {custom?.configured && (
                      <option value="custom">{custom.label ?? "Custom provider"}</option>
                    )}
                  </select>
                </label>
                {selection.local.runtime_type !== "custom" && (
                  <label className="wide">
                    Base
                    <input
                      value={selection.local.base_url}
                      onChange={(e) =>
                        update({
                          ...selection,
                          local: { ...selection.local, base_url: e.currentTarget.value },
                        })
                      }
                    />
                  </label>
                )}
                <label>
                  Model
                  <input
                    list="assistant-local-models"
                    value={selection.local.model}
                    placeholder="first listed"
                    onChange={(e) =>
                      update({ ...selection, local: { ...selection.local, model: e.currentTarget.value } })
                    }
                  />
                  <datalist id="assistant-local-models">
                    {(readiness?.models ?? []).map((m) => (
                      <option key={m} value={m} />
                    ))}
                  </datalist>
                </label>
                <label className="wide">
                  Key
                  <input
                    type="password"
                    value={localKey}
                    placeholder="none (this session only)"
                    onChange={(e) => setLocalKey(e.currentTarget.value)}
                  />
                </label>
              </>
            )}
          </div>
          {readiness && (
            <div
              className="assistant-readiness"
              data-testid="assistant-readiness"
              title={readiness.detail}
            >
              <span className="badge">{readiness.badge}</span>{" "}
              <span className="dim">{readiness.detail}</span>
            </div>
          )}
          <div className="assistant-chips">
            {chips.map((c) => (
              <button
                key={c.label}
                type="button"
                className="chip"
                disabled={pending}
                onClick={() => {
                  setChip(c);
                  setPrompt(c.prompt);
                  void submit(c.prompt, c.intent);
                }}
              >
                {c.label}
              </button>
            ))}
          </div>
        </>
      )}
      <form
        className="assistant-ask"
        onSubmit={(e) => {
          e.preventDefault();
          void submit(prompt, chip && chip.prompt === prompt ? chip.intent : "custom");
        }}
      >
        <textarea
          aria-label="Question"
          value={prompt}
          rows={compact ? 1 : 2}
          placeholder="Ask about your spend, limits or alerts"
          onChange={(e) => setPrompt(e.currentTarget.value)}
        />
        <button type="submit" disabled={pending || !prompt.trim()}>
          Ask
        </button>
      </form>
      <div className="assistant-answer" aria-live="polite" data-testid="assistant-answer">
        {answer && sections
          ? SECTION_TITLES.map(([key, title]) =>
              sections[key] ? (
                <section key={key}>
                  <h3>{title}</h3>
                  <p>{sections[key]}</p>
                </section>
              ) : null,
            )
          : answer?.answer && <p>{answer.answer}</p>}
      </div>
      <p
        className={`assistant-status ${error && !partial ? "error" : ""}`}
        role="status"
        data-testid="assistant-status"
      >
        {line}
      </p>
      {detached && (
        <div className="assistant-foot">
          <select
            aria-label="Material"
            value={material}
            onChange={(e) => {
              const m = e.currentTarget.value as Material;
              setMaterial(m);
              writeStorage(MATERIAL_KEY, m);
            }}
          >
            {(Object.keys(MATERIALS) as Material[]).map((m) => (
              <option key={m} value={m}>
                {MATERIALS[m]}
              </option>
            ))}
          </select>
          <span
            className="grip"
            aria-hidden="true"
            onMouseDown={(e) => {
              if (e.button !== 0) return;
              e.preventDefault();
              startWindowResizeDragging("SouthEast").catch((err: unknown) =>
                console.warn("Detached assistant corner resize failed:", err),
              );
            }}
          >
            ◢
          </span>
        </div>
      )}
    </div>
  );
}
