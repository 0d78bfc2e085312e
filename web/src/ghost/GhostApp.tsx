import { useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { AgentUsageStrip } from "../agents/AgentUsageStrip";
import { useShortcutChords } from "../bridge/shortcuts";
import {
  apiUrl,
  hideGhostWindow,
  loadGhostPrefs,
  onGhostAskCurrentThread,
  onGhostCopyOpenPaste,
  onGhostTogglePagePin,
  cleanupSubscription,
  saveGhostPrefs,
  loadGhostSourceEvidence,
  readGhostSourceEvidenceFile,
  saveGhostSourceEvidence,
  setLogicalWindowSize,
  startWindowDragging,
  useAppMode,
} from "../bridge";
import { floorText, remaining, remainingText, usedText, spend } from "../telemetry/spend";
import { copyText, readClipboard } from "../handoff/clipboard";
import { buildDoctorForGhost, askEvidence } from "./evidence";
import { healthRows, oneLineSummary, reportText, type HealthRow } from "../handoff/doctor";
import {
  InsertionRunner,
  isFinalPhase,
  newNonce,
  payloadHash,
  statusMessage,
  type InsertionOutcome,
  type StatusMessage,
} from "../handoff/insertion";
import { pageProjectIdentity } from "../handoff/projectIdentity";
import { buildRequest } from "../handoff/request";
import { monitoredThreadRoute, openTarget, openUrl, pasteMarker } from "../handoff/targets";
import { activeProfile, arrowStep, quickList, selectSlot, updateStore } from "../handoff/templates";
import {
  HEADER_CYCLE,
  LINES,
  MAX_LINES,
  PRESETS,
  PROFILES,
  READINESS_RANK,
  TriggerGate,
  ageLabel,
  contextPressure,
  defaultPrefs,
  effectiveScope,
  gaugeTone,
  newPressureMemory,
  normalizePrefs,
  pinRequest,
  scopeHeader,
  triggerForKey,
  windowSize,
  type GhostPrefs,
  type LineId,
  type PresetId,
  type ProfileId,
  type TriggerKind,
} from "./model";
import { useBackgroundStatus, useGhostTelemetry } from "./useGhostData";
import { useTemplateStore } from "../handoff/useTemplateStore";
import { clearEvidence, looksLikePath, matchEvidence, mergeEvidence } from "./sourceEvidence";
import { useCockpitDisplayPrefs } from "../telemetry/stores";
import { VisibilityPoller } from "../telemetry/poller";

interface Status extends StatusMessage {
  untilMs: number;
  userHeld: boolean;
}

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const str = (v: unknown): string | null => (typeof v === "string" && v ? v : null);
const reducedMotion = () =>
  typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
// Recent handoffs make Copy+Open the primary quick action for this page.
const COPY_OPEN_PRIMARY_MS = 2700 * 1000;
// Read only from event handlers and effects.
const clockMs = () => Date.now();

export function GhostApp() {
  const { mode } = useAppMode();
  const snapshot = useGhostTelemetry(mode);
  const [bg, refreshBg, adoptGauge] = useBackgroundStatus(mode);
  const [prefs, setPrefs] = useState<GhostPrefs>(defaultPrefs);
  const { store, setStore } = useTemplateStore(
    mode === "live" ? snapshot.settings.ghost_handoff_prompt_template : null,
  );
  const display = useCockpitDisplayPrefs();
  const [status, setStatus] = useState<Status | null>(null);
  const [menuMode, setMenuMode] = useState<string | null>(null);
  const menuOpen = menuMode === mode;
  const setMenuOpen = (v: boolean | ((o: boolean) => boolean)) =>
    setMenuMode((cur) => ((typeof v === "function" ? v(cur === mode) : v) ? mode : null));
  const [quickOpen, setQuickOpen] = useState(false);
  const [moreMetrics, setMoreMetrics] = useState(false);
  const [health, setHealth] = useState<HealthRow[] | null>(null);
  const [hover, setHover] = useState(false);
  const [escalating, setEscalating] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const [memory] = useState(newPressureMemory);
  const [runner] = useState(() => new InsertionRunner());
  const [gate] = useState(() => new TriggerGate());
  const [lastInserted, setLastInserted] = useState<{ pageId: string; atMs: number } | null>(null);

  // The ages shown move on once a second, and not at all while the Ghost is hidden.
  useEffect(() => {
    const clock = new VisibilityPoller(() => setNow(Date.now()), 1000);
    clock.start();
    return () => clock.stop();
  }, []);

  // Saved preferences from the shell; outside it the defaults stand.
  useEffect(() => {
    let alive = true;
    loadGhostPrefs()
      .then((p) => alive && p && setPrefs(normalizePrefs(p, mode)))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, [mode]);
  const updatePrefs = (patch: Partial<GhostPrefs>) =>
    setPrefs((prev) => {
      const next = { ...prev, ...patch, scopeAppMode: mode };
      saveGhostPrefs(next).catch(() => undefined);
      return next;
    });

  const show = (m: StatusMessage, userHeld = true) => {
    setStatus({ ...m, untilMs: clockMs() + m.durationMs, userHeld });
  };
  const showText = (
    message: string,
    tone: StatusMessage["tone"] = "accent",
    durationMs = 2400,
    detail: string | null = null,
  ) => show({ message, detail, tone, durationMs });
  useEffect(() => {
    if (!status) return;
    const t = setTimeout(
      () => setStatus((s) => (s === status ? null : s)),
      Math.max(0, status.untilMs - Date.now()),
    );
    return () => clearTimeout(t);
  }, [status]);
  const relay = (
    o: InsertionOutcome,
    name: string | null,
    flow: "ask" | "copy_open",
    same = false,
  ) => {
    const m = statusMessage(o.phase, name, o.reason, flow, same);
    setStatus((cur) => {
      // A message the user just caused holds its time against relayed progress; a final one wins.
      if (
        cur &&
        cur.userHeld &&
        !isFinalPhase(o.phase) &&
        cur.untilMs > Date.now() &&
        cur.message !== m.message
      )
        return cur;
      return { ...m, untilMs: Date.now() + m.durationMs, userHeld: false };
    });
  };

  const gauge = bg.gauge;
  const page = obj(gauge?.monitored_page);
  const pressure = mode === "live" ? bg.pressure : null;
  const reading = useMemo(
    () => contextPressure(pressure, gauge, prefs.handoffThresholdProfile, memory, now),
    [pressure, gauge, prefs.handoffThresholdProfile, now, memory],
  );
  const projects = useMemo(() => Object.keys(snapshot.projects ?? {}), [snapshot.projects]);
  const scope = effectiveScope(prefs, projects, page);
  const pageProject = pageProjectIdentity(projects, page);
  const header = scopeHeader(scope, mode, pageProject);
  const target = openTarget({ page, provider: str(pressure?.provider) });
  const profile = activeProfile(store);

  // Escalation when the readiness rises to WATCH or beyond.
  const lastRank = useRef(0);
  useEffect(() => {
    const rank = READINESS_RANK[reading.state];
    const rose = rank >= 2 && rank > lastRank.current;
    lastRank.current = rank;
    if (!rose) return;
    setEscalating(true);
    const t = setTimeout(() => setEscalating(false), 1800);
    return () => clearTimeout(t);
  }, [reading.state]);

  const livePageId =
    str(pressure?.page_id) ?? (page.state === "SELECTED" ? str(page.selected_page_id) : null);

  const askCurrentThread = async () => {
    const req = buildRequest(
      askEvidence({ mode, page, pressure, reading, project: pageProject, target, snapshot }),
      profile,
    );
    if (!(await copyText(req.text))) return show(statusMessage("copy_failed", req.profileName, ""));
    if (mode !== "live" || !livePageId)
      return show(
        statusMessage("manual", req.profileName, mode !== "live" ? "live_only" : "no_active_page"),
      );
    show(statusMessage("copied", req.profileName, ""));
    const outcome = await runner.start({
      registration: { target: "active", page_id: livePageId, text: req.text },
      nonce: newNonce(),
      onPhase: (o) => relay(o, req.profileName, "ask"),
    });
    if (outcome?.phase === "inserted") setLastInserted({ pageId: livePageId, atMs: clockMs() });
  };

  const copyOpenPaste = async () => {
    if (!target.supported || !target.open_url)
      return showText("OPEN UNSUPPORTED · CLIPBOARD KEPT", "warn", 2800);
    const nonce = newNonce();
    const marked = pasteMarker(target, nonce);
    const same = target.same_project_new_chat === true;
    showText(same ? "OPENING PROJECT CHAT" : "OPENING NEW CHAT", "accent", 1200);
    if (!marked) {
      const ok = await openUrl(target.open_url);
      return ok
        ? showText(
            same ? "PROJECT CHAT OPEN" : "NEW CHAT OPEN",
            "ok",
            3200,
            "Clipboard kept · paste it yourself",
          )
        : showText("OPEN FAILED · CLIPBOARD KEPT", "crit", 2800);
    }
    const clip = await readClipboard();
    const hash = clip ? await payloadHash(clip) : "";
    const outcome = await runner.start({
      registration: { target: "paste", url: marked, ...(hash ? { payload_sha256: hash } : {}) },
      nonce,
      afterRegistration: () => openUrl(marked),
      onPhase: (o) => relay(o, null, "copy_open", same),
    });
    if (outcome && outcome.phase !== "open_failed") {
      setQuickOpen(false);
      setLastInserted(null);
    }
  };

  const togglePin = async () => {
    const body = pinRequest(page, mode);
    if (!body) return showText("PIN UNAVAILABLE · SELECT ONE PAGE", "warn", 2600);
    const pinned = body.action === "unpin";
    try {
      const r = await fetch(apiUrl("/page/pin"), {
        method: "POST",
        cache: "no-store",
        headers: { "X-Tarn-Mode": mode, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const j = obj(await r.json().catch(() => ({})));
      if (j.context_gauge && typeof j.context_gauge === "object") adoptGauge(obj(j.context_gauge));
      if (r.status === 409) return showText("PIN UNAVAILABLE · NO ELIGIBLE PAGE", "warn", 2600);
      if (!r.ok) throw new Error(String(r.status));
      showText(pinned ? "PAGE UNPINNED" : "PAGE PINNED", "ok", 2200);
    } catch {
      showText(pinned ? "UNPIN FAILED" : "PIN FAILED", "crit", 2600);
    }
    refreshBg();
  };

  const openTargetChat = async () => {
    if (!target.supported || !target.open_url) return showText("OPEN UNSUPPORTED", "warn", 2400);
    showText(
      target.same_project_new_chat ? "OPENING SAME-PROJECT THREAD" : "OPENING TARGET CHAT",
      "accent",
      1200,
    );
    showText(
      (await openUrl(target.open_url)) ? "CHAT OPENED · CLIPBOARD KEPT" : "OPEN FAILED",
      "ok",
      2600,
    );
  };

  const openMonitored = async () => {
    const route = monitoredThreadRoute(page);
    if (!route.available || !route.open_url)
      return showText("NO GROUNDED THREAD ROUTE", "warn", 2600, route.reason);
    showText("OPENING MONITORED THREAD", "accent", 1200);
    showText(
      (await openUrl(route.open_url)) ? "MONITORED THREAD OPENED" : "OPEN FAILED",
      "ok",
      2400,
    );
  };

  const appHealth = async () => {
    const snap = await buildDoctorForGhost(mode, projects, target);
    const copied = await copyText(reportText(snap));
    if (!copied) return showText("COPY FAILED", "crit", 1800, "Doctor snapshot not copied");
    showText(
      oneLineSummary(snap),
      snap.result.level === "FAIL" ? "crit" : "ok",
      snap.result.level === "FAIL" ? 1800 : 1500,
    );
    setHealth(healthRows(snap));
    setMenuOpen(false);
  };

  const copyProof = async () => {
    const req = buildRequest(
      askEvidence({ mode, page, pressure, reading, project: pageProject, target, snapshot }),
      profile,
    );
    showText(
      (await copyText(req.protectedPart)) ? "CONTEXT PROOF COPIED" : "COPY FAILED",
      "ok",
      2200,
    );
  };

  const conversationId = str(page.conversation_id);
  const attachEvidence = async () => {
    let path = await readClipboard();
    if (!looksLikePath(path)) {
      try {
        path = window.prompt(
          "Path of the exported conversations JSON",
          "/tmp/ghost-source-evidence.json",
        );
      } catch {
        return showText("COPY PATH THEN ATTACH", "warn", 3200);
      }
    }
    if (!path || !path.trim()) return showText("SOURCE PATH REQUIRED", "warn", 2600);
    let file: unknown;
    try {
      file = await readGhostSourceEvidenceFile(path.trim());
      if (file === null)
        return showText(
          "COPY PATH THEN ATTACH",
          "warn",
          3200,
          "Attaching evidence needs the desktop app",
        );
    } catch (e) {
      return showText(
        "INVALID SOURCE EVIDENCE",
        "warn",
        4200,
        e instanceof Error ? e.message : String(e),
      );
    }
    showText("PATH READ OK", "accent", 1200);
    const checked = matchEvidence(file, conversationId, path.trim(), new Date());
    if (!checked.ok) return showText(checked.message, "warn", 4200);
    try {
      await saveGhostSourceEvidence(mergeEvidence(await loadGhostSourceEvidence(), checked.record));
      showText("SOURCE EVIDENCE ATTACHED", "ok", 2600, checked.record.title);
    } catch (e) {
      showText("INVALID SOURCE EVIDENCE", "warn", 4200, e instanceof Error ? e.message : String(e));
    }
  };
  const clearAttached = async () => {
    try {
      if (!conversationId) throw new Error("no monitored thread");
      await saveGhostSourceEvidence(clearEvidence(await loadGhostSourceEvidence(), conversationId));
      showText("SOURCE EVIDENCE CLEARED", "ok", 2200);
    } catch {
      showText("SOURCE EVIDENCE CLEAR FAILED", "warn", 2600);
    }
  };

  const trigger = (kind: TriggerKind) => {
    if (!gate.accept(kind, clockMs())) return;
    if (kind === "askThread") void askCurrentThread();
    else if (kind === "copyOpen") void copyOpenPaste();
    else void togglePin();
  };
  const onTrigger = useEffectEvent((kind: TriggerKind) => trigger(kind));
  const onEscape = useEffectEvent(() => {
    setMenuOpen(false);
    setQuickOpen(false);
    setHealth(null);
  });
  useEffect(() => {
    const subs = [
      onGhostAskCurrentThread(() => onTrigger("askThread")),
      onGhostCopyOpenPaste(() => onTrigger("copyOpen")),
      onGhostTogglePagePin(() => onTrigger("togglePin")),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        onEscape();
        return;
      }
      const kind = triggerForKey(e, /Win/i.test(navigator.platform));
      if (kind) {
        e.preventDefault();
        onTrigger(kind);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      subs.forEach((s) => void cleanupSubscription(s));
    };
  }, []);

  const chooseTemplate = (id: string) => {
    const r = updateStore(store, (s) => selectSlot(s, id));
    setStore(r.persisted ? r.current : r.changed);
    if (!r.persisted)
      showText(
        "TEMPLATE NOT CHANGED",
        "warn",
        6000,
        r.status === "unsupported_version"
          ? "Templates saved by a newer Tarn · left as is"
          : "Device storage unavailable · nothing saved",
      );
  };

  const agentStripShown =
    !health && (prefs.preset === "agent" || display.prefs.showAgentTrackerGhost === true);
  const agentRows: number | null = agentStripShown ? AGENT_STRIP_ROWS : null;
  useEffect(() => {
    setLogicalWindowSize(windowSize(prefs.compactGhost, agentRows)).catch(() => undefined);
  }, [prefs.compactGhost, agentRows]);

  const lines = (prefs.scope === "project" ? prefs.projectLines : prefs.overviewLines).slice(
    0,
    MAX_LINES,
  );
  const setLines = (next: LineId[]) =>
    updatePrefs(prefs.scope === "project" ? { projectLines: next } : { overviewLines: next });
  const toggleLine = (id: LineId) => {
    if (lines.includes(id)) {
      if (lines.length > 1) setLines(lines.filter((l) => l !== id));
    } else if (lines.length < MAX_LINES) setLines([...lines, id]);
  };
  const choosePreset = (id: PresetId) => {
    const p = PRESETS[id];
    const keepProject = prefs.scope === "project" && id !== "project";
    updatePrefs({
      preset: id,
      scope: keepProject ? "project" : p.scope,
      ...(p.lines
        ? keepProject || p.scope === "project"
          ? { projectLines: [...p.lines] }
          : { overviewLines: [...p.lines] }
        : {}),
      ...(p.contextGauge && prefs.gaugeMode === "off"
        ? { gaugeMode: "contextPressure" as const }
        : {}),
    });
  };

  const value = (id: LineId): string => lineValue(id, { snapshot, scope, page, reading, now });
  const motion = prefs.ornamentalMotion && !reducedMotion();
  const handoffTone =
    reading.state === "HANDOFF_NOW" ? "crit" : reading.state === "HANDOFF_SOON" ? "warn" : null;
  const recent =
    lastInserted &&
    livePageId === lastInserted.pageId &&
    now - lastInserted.atMs < COPY_OPEN_PRIMARY_MS;
  const primary = recent ? "copyOpen" : reading.state === "HANDOFF_NOW" ? "askThread" : null;
  const quiet =
    prefs.quietGhost &&
    !hover &&
    !menuOpen &&
    !quickOpen &&
    !health &&
    !status &&
    !escalating &&
    READINESS_RANK[reading.state] < 2;
  const gaugeValue = gaugeRatio(prefs, reading.ratio, snapshot, scope);
  const tracking = trackingTone(page);

  return (
    <div
      className={`ghost ${prefs.compactGhost ? "compact" : ""} ${escalating ? "escalating" : ""}`}
      style={{ opacity: quiet ? 0.16 : 1, transition: motion ? "opacity 700ms" : "none" }}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onMouseDown={(e) => {
        if (
          e.button === 0 &&
          !menuOpen &&
          !(e.target as Element).closest("button,[role=menu],[role=radiogroup]")
        )
          void startWindowDragging().catch(() => undefined);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenuOpen((o) => !o);
      }}
    >
      <header className="ghost-head">
        <button
          className="ghost-scope"
          title={header.title}
          onClick={() =>
            choosePreset(
              HEADER_CYCLE[
                (HEADER_CYCLE.indexOf(prefs.preset as PresetId) + 1) % HEADER_CYCLE.length
              ] ?? "balanced",
            )
          }
        >
          {header.token && <span className="token">{header.token}</span>}
          <span className="name">{header.name}</span>
        </button>
        {prefs.showProfileBadge && (
          <span className="badge">{PROFILES[prefs.handoffThresholdProfile].short}</span>
        )}
        {gaugeValue !== null || prefs.gaugeMode === "contextPressure" ? (
          <span
            className={`gauge ${gaugeValue === null || reading.dimmed ? "dim" : gaugeTone(gaugeValue)} ${escalating && reading.state === "HANDOFF_NOW" ? "pulse" : ""}`}
            title={reading.tooltip}
          >
            <i style={{ width: `${Math.round(Math.min(1, gaugeValue ?? 0) * 100)}%` }} />
          </span>
        ) : null}
        <span className={`track ${tracking.tone}`} title={tracking.title} />
        <button
          className="quick-toggle"
          aria-expanded={quickOpen}
          aria-label="Ghost quick actions"
          onClick={() => setQuickOpen((o) => !o)}
        >
          ⋯
        </button>
      </header>
      {quickOpen && (
        <div className="quick" role="group" aria-label="Ghost quick actions">
          <button
            className={`${primary === "copyOpen" ? "primary" : ""} ${handoffTone ?? ""}`}
            onClick={() => trigger("copyOpen")}
          >
            ⇉ Copy+Open
          </button>
          <button
            className={`${primary === "askThread" ? "primary" : ""} ${handoffTone ?? ""}`}
            onClick={() => trigger("askThread")}
          >
            ↗ Handoff
          </button>
          <button
            disabled={!target.supported}
            title={
              target.supported
                ? "Open Target Chat"
                : `Open Target Chat unavailable: ${target.reason}.`
            }
            onClick={() => void openTargetChat()}
          >
            {prefs.compactGhost ? "＋" : "＋ New"}
          </button>
          <button onClick={() => trigger("togglePin")}>
            📌 {page.pinned === true ? "Pinned" : "Pin"}
          </button>
          <div
            role="radiogroup"
            aria-label="Handoff template"
            onKeyDown={(e) => {
              const list = quickList(store);
              const i = list.findIndex((q) => q.active);
              const d = arrowStep(e.key);
              const next = list[(i + d + list.length) % list.length];
              if (d && next) {
                e.preventDefault();
                chooseTemplate(next.id);
              }
            }}
          >
            {quickList(store).map((q) => (
              <button
                key={q.id}
                role="radio"
                aria-checked={q.active}
                tabIndex={q.active ? 0 : -1}
                onClick={() => chooseTemplate(q.id)}
              >
                {q.name}
              </button>
            ))}
          </div>
        </div>
      )}
      {health ? (
        <button
          className="health"
          onClick={() => setHealth(null)}
          onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && setHealth(null)}
        >
          {health.map((r) => (
            <div key={r.label} className={`row ${r.tone}`} title={r.title}>
              <span>{r.label}</span>
              <b>{r.display}</b>
            </div>
          ))}
          <small>CLICK TO RETURN TO GHOST</small>
        </button>
      ) : prefs.preset === "agent" ? (
        <AgentStripMount />
      ) : (
        <div className="lines">
          {lines.map((id) => (
            <div
              key={id}
              className={`row ${id === "ctxPressure" && handoffTone ? handoffTone : ""}`}
              title={id === "ctxPressure" ? reading.tooltip : undefined}
            >
              <span>{LINES.find((l) => l.id === id)?.label}</span>
              <b className={id === "ctxPressure" && reading.subdued ? "subdued" : ""}>
                {value(id)}
              </b>
            </div>
          ))}
        </div>
      )}
      {display.prefs.showAgentTrackerGhost === true && prefs.preset !== "agent" && !health && (
        <AgentStripMount />
      )}
      <div role="status" aria-live="polite" className={`status ${status?.tone ?? "idle"}`}>
        {status ? (
          <>
            <b>{status.message}</b>
            {status.detail && <small>{status.detail}</small>}
          </>
        ) : (
          <small>{snapshot.syncError ? "BACKEND UNREACHABLE" : "Tarn Ghost"}</small>
        )}
      </div>
      {menuOpen && (
        <GhostMenu
          prefs={prefs}
          projects={projects}
          lines={lines}
          moreMetrics={moreMetrics}
          agentTracker={display.prefs.showAgentTrackerGhost === true}
          onMore={() => setMoreMetrics((m) => !m)}
          update={updatePrefs}
          toggleLine={toggleLine}
          choosePreset={choosePreset}
          actions={{
            ask: () => trigger("askThread"),
            copyOpen: () => trigger("copyOpen"),
            openTarget: () => void openTargetChat(),
            openMonitored: () => void openMonitored(),
            pin: () => trigger("togglePin"),
            health: () => void appHealth(),
            proof: () => void copyProof(),
            attach: () => void attachEvidence(),
            clear: () => void clearAttached(),
            agents: () =>
              display.set("showAgentTrackerGhost", !display.prefs.showAgentTrackerGhost),
            restore: () =>
              setLines([...(PRESETS[prefs.preset].lines ?? PRESETS.balanced.lines ?? [])]),
            hide: () => void hideGhostWindow().catch(() => undefined),
          }}
        />
      )}
    </div>
  );
}

interface MenuProps {
  prefs: GhostPrefs;
  projects: string[];
  lines: LineId[];
  moreMetrics: boolean;
  agentTracker: boolean;
  onMore: () => void;
  update: (p: Partial<GhostPrefs>) => void;
  toggleLine: (id: LineId) => void;
  choosePreset: (id: PresetId) => void;
  actions: Record<
    | "ask"
    | "copyOpen"
    | "openTarget"
    | "openMonitored"
    | "pin"
    | "health"
    | "proof"
    | "attach"
    | "clear"
    | "agents"
    | "restore"
    | "hide",
    () => void
  >;
}

function GhostMenu({
  prefs,
  agentTracker,
  projects,
  lines,
  moreMetrics,
  onMore,
  update,
  toggleLine,
  choosePreset,
  actions,
}: MenuProps) {
  const chords = useShortcutChords();
  const item = (label: string, on: () => void, checked?: boolean, hint?: string) => (
    <button
      key={label}
      role={checked === undefined ? "menuitem" : "menuitemcheckbox"}
      aria-checked={checked}
      onClick={on}
    >
      {checked !== undefined && <span className="check">{checked ? "●" : "○"}</span>}
      {label}
      {hint && <small>{hint}</small>}
    </button>
  );
  const section = (title: string, items: React.ReactNode[]) => (
    <div className="section" key={title}>
      <h3>{title}</h3>
      {items}
    </div>
  );
  const project = prefs.scope === "project";
  const defaults = PRESETS[project ? "project" : "balanced"].lines ?? [];
  const metricIds = moreMetrics ? LINES.map((l) => l.id) : [...new Set([...defaults, ...lines])];
  return (
    <div
      className="menu"
      role="menu"
      aria-label="Ghost menu"
      onMouseDown={(e) => e.stopPropagation()}
    >
      {section("SCOPE", [
        item("OVERVIEW", () => update({ scope: "overview" }), !project),
        item("PROJECT", () => update({ scope: "project" }), project),
        ...(project
          ? [
              item(
                "AUTO",
                () => update({ projectScopeMode: "auto", projectName: null }),
                prefs.projectScopeMode === "auto",
              ),
              item(
                "NO PROJECT",
                () => update({ projectScopeMode: "none" }),
                prefs.projectScopeMode === "none",
              ),
              item(
                "ALL PROJECTS",
                () => update({ projectScopeMode: "all" }),
                prefs.projectScopeMode === "all",
              ),
              ...projects.map((p) =>
                item(
                  p,
                  () => update({ projectScopeMode: "manual", projectName: p }),
                  prefs.projectScopeMode === "manual" && prefs.projectName === p,
                ),
              ),
            ]
          : []),
      ])}
      {section("WORKFLOW", [
        item(
          "ASK CURRENT THREAD FOR HANDOFF",
          actions.ask,
          undefined,
          chords.ghostAskCurrentThread ?? undefined,
        ),
        item(
          "OPEN TARGET + PASTE COPIED HANDOFF",
          actions.copyOpen,
          undefined,
          chords.ghostCopyOpenPaste ?? undefined,
        ),
        item("OPEN TARGET CHAT", actions.openTarget),
        item("OPEN MONITORED THREAD", actions.openMonitored),
        item("PIN CURRENT PAGE", actions.pin, undefined, chords.ghostTogglePagePin ?? undefined),
      ])}
      {section("LAYOUT", [
        item(
          "COMPACT GHOST",
          () => update({ compactGhost: !prefs.compactGhost }),
          prefs.compactGhost,
        ),
      ])}
      {section("MODULES", [
        item("AGENT TRACKER", actions.agents, agentTracker),
        item(
          "SHOW PROFILE IN HEADER",
          () => update({ showProfileBadge: !prefs.showProfileBadge }),
          prefs.showProfileBadge,
        ),
        ...GAUGE_MODES.map(([mode, label]) =>
          item(label, () => update({ gaugeMode: mode }), prefs.gaugeMode === mode),
        ),
      ])}
      {section(
        "HANDOFF PROFILE",
        (Object.keys(PROFILES) as ProfileId[]).map((id) =>
          item(
            PROFILES[id].label,
            () => update({ handoffThresholdProfile: id }),
            prefs.handoffThresholdProfile === id,
            PROFILES[id].detail,
          ),
        ),
      )}
      {section(
        "PRESET",
        (Object.keys(PRESETS) as PresetId[]).map((id) =>
          item(
            id.toUpperCase(),
            () => choosePreset(id),
            prefs.preset === id,
            PRESETS[id].description ?? undefined,
          ),
        ),
      )}
      {section("METRICS", [
        ...metricIds.map((id) => {
          const l = LINES.find((x) => x.id === id);
          return item(l?.menu ?? l?.label ?? id, () => toggleLine(id), lines.includes(id));
        }),
        item(moreMetrics ? "FEWER OPTIONS" : "MORE OPTIONS", onMore),
        item("↻ RESTORE DEFAULTS", actions.restore),
      ])}
      {section("DIAGNOSTICS", [
        item("APP HEALTH", actions.health),
        item("COPY CONTEXT PROOF SNAPSHOT", actions.proof),
        item("ATTACH CHATGPT EXPORT EVIDENCE", actions.attach),
        item("CLEAR CHATGPT EXPORT EVIDENCE", actions.clear),
      ])}
      {section("PRESENCE", [
        item("QUIET GHOST", () => update({ quietGhost: !prefs.quietGhost }), prefs.quietGhost),
        item(
          "GHOST ANIMATIONS",
          () => update({ ornamentalMotion: !prefs.ornamentalMotion }),
          prefs.ornamentalMotion,
        ),
        item("HIDE GHOST", actions.hide, undefined, chords.ghost ?? undefined),
      ])}
    </div>
  );
}

// AGENT USAGE STRIP: the compact agent usage rows (web/src/agents, from the agent tracker work)
// mount here; until that module is in the build the strip says the readings are unavailable.
// The agent usage strip holds at most one row per tracked agent (Codex, Claude Code), so the
// window is sized for both whenever the strip shows.
const AGENT_STRIP_ROWS = 2;

function AgentStripMount() {
  return <AgentUsageStrip compact />;
}

const GAUGE_MODES: [GhostPrefs["gaugeMode"], string][] = [
  ["off", "GAUGE OFF"],
  ["contextPressure", "GAUGE: CONTEXT PRESSURE"],
  ["globalBudgetUsed", "GAUGE: GLOBAL BUDGET"],
  ["projectBudgetUsed", "GAUGE: PROJECT BUDGET"],
];

function trackingTone(page: Record<string, unknown>): { tone: string; title: string } {
  const state = str(page.state);
  if (!state) return { tone: "neutral", title: "No reliable monitored-page snapshot yet." };
  if (state === "PINNED_STALE")
    return { tone: "neutral", title: "The pinned page is unavailable or stale." };
  if (state === "AMBIGUOUS")
    return { tone: "amber", title: "Several chat pages are close; pin the one to monitor." };
  if (state === "STALE" || page.stale === true)
    return { tone: "amber", title: "The selected page has not reported recently." };
  return { tone: "green", title: "One chat page is selected and reporting." };
}

function gaugeRatio(
  prefs: GhostPrefs,
  ratio: number | null,
  snapshot: ReturnType<typeof useGhostTelemetry>,
  scope: ReturnType<typeof effectiveScope>,
): number | null {
  if (prefs.gaugeMode === "contextPressure") return ratio;
  if (prefs.gaugeMode === "globalBudgetUsed")
    return snapshot.budgetEnforcementEnabled &&
      snapshot.budgetLimit > 0 &&
      snapshot.budgetSpend !== null
      ? snapshot.budgetSpend / snapshot.budgetLimit
      : null;
  if (prefs.gaugeMode === "projectBudgetUsed" && scope.kind === "project") {
    const p = obj(snapshot.projects[scope.name]);
    return typeof p.spent === "number" && typeof p.limit === "number" && p.limit > 0
      ? p.spent / p.limit
      : null;
  }
  return null;
}

interface LineCtx {
  snapshot: ReturnType<typeof useGhostTelemetry>;
  scope: ReturnType<typeof effectiveScope>;
  page: Record<string, unknown>;
  reading: ReturnType<typeof contextPressure>;
  now: number;
}

export function lineValue(id: LineId, { snapshot: s, scope, page, reading, now }: LineCtx): string {
  const projectSpend = scope.kind === "project" ? obj(s.projects[scope.name]) : null;
  switch (id) {
    case "spend":
      return projectSpend
        ? floorText(
            spend(
              typeof projectSpend.spent === "number" ? projectSpend.spent : null,
              projectSpend.spendPartial === true,
            ),
          )
        : floorText(spend(s.totalSpend, s.totalSpendPartial));
    case "today":
      return floorText(spend(s.dailySpend, s.dailySpendPartial));
    case "budget": {
      if (projectSpend && typeof projectSpend.limit === "number")
        return usedText({
          amount: remaining(
            spend(typeof projectSpend.spent === "number" ? projectSpend.spent : null),
            projectSpend.limit,
          ).amount,
          partial: false,
        });
      return s.budgetLimit > 0
        ? remainingText(remaining(spend(s.budgetSpend, s.budgetSpendPartial), s.budgetLimit))
        : "--";
    }
    case "defcon":
      return s.defconLevel === null ? "--" : String(s.defconLevel);
    case "rpm":
      return s.liveRPM < 1 ? s.liveRPM.toFixed(1) : String(Math.round(s.liveRPM));
    case "sharedModel":
      return s.currentModel ?? s.frontierActiveModel ?? s.apiActiveModel ?? "--";
    case "apiModel":
      return s.apiActiveModel ?? "--";
    case "frontierModel":
      return str(reading.pageId ? page.model : null) ?? s.frontierActiveModel ?? "--";
    case "requests":
      return String(s.totalRequests);
    case "latency":
      return s.liveLatency <= 0
        ? "--"
        : s.liveLatency < 1000
          ? `${Math.round(s.liveLatency)}ms`
          : `${(s.liveLatency / 1000).toFixed(1)}s`;
    case "apiCost":
      return floorText(spend(s.totalSpend, s.totalSpendPartial));
    case "ctxPressure":
      if (reading.ratio !== null) return `${Math.round(reading.ratio * 100)}% · ${reading.label}`;
      if (reading.tokens !== null)
        return `≥${reading.tokens.toLocaleString("en-US")} TOK · ${reading.label}`;
      return reading.label;
    case "ctxState":
      return `${str(page.state) ?? "NO PAGE"} · ${reading.state}`;
    case "ctxReason":
      return str(page.posture_reason) ?? "--";
    case "ctxIdentity":
      return (str(page.identity_confidence) ?? "unknown").toUpperCase();
    case "ctxSignal":
      return `${(str(page.signal_confidence) ?? "unknown").toUpperCase()}${page.stale === true ? " STALE" : ""}`;
    case "ctxPage":
      return str(page.host) ? `${page.host}${str(page.path_head) ?? ""}` : "--";
    case "ctxTitle": {
      const t = str(page.title);
      return t ? t.replace(/\s*[-–|·]\s*(ChatGPT|Claude|Gemini)\s*$/i, "") : "--";
    }
    case "ctxAge": {
      const u = typeof page.updated_ts === "number" ? page.updated_ts : null;
      return u === null ? "--" : `UPDATED ${ageLabel((now - (u > 1e11 ? u : u * 1000)) / 1000)}`;
    }
    case "ctxScore": {
      const a = typeof page.selection_score === "number" ? page.selection_score : null;
      const b = typeof page.runner_up_score === "number" ? page.runner_up_score : null;
      if (a === null) return "--";
      return `${a.toFixed(2)}${b !== null ? ` / ${b.toFixed(2)}` : ""}${page.state === "AMBIGUOUS" ? " CLOSE" : ""}`;
    }
    default:
      return "--";
  }
}
