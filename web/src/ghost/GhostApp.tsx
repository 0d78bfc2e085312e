import { useEffect, useMemo, useState } from "react";
import { AgentUsageStrip } from "../agents/AgentUsageStrip";
import { hideGhostWindow, setLogicalWindowSize, startWindowDragging, useAppMode } from "../bridge";
import type { HealthRow } from "../handoff/doctor";
import { pageProjectIdentity } from "../handoff/projectIdentity";
import { openTarget } from "../handoff/targets";
import { activeProfile, selectSlot, updateStore } from "../handoff/templates";
import { useTemplateStore } from "../handoff/useTemplateStore";
import { useCockpitDisplayPrefs } from "../telemetry/stores";
import { appHealth, attachEvidence, clearAttached } from "./diagnostics";
import { GhostHeader } from "./GhostHeader";
import { GhostMenu } from "./GhostMenu";
import { GhostLines, HealthPanel } from "./GhostReadout";
import { gaugeRatio, lineValue, obj, str, trackingTone } from "./lines";
import {
  READINESS_RANK,
  contextPressure,
  effectiveScope,
  newPressureMemory,
  scopeHeader,
  windowSize,
  type LineId,
  type TriggerKind,
} from "./model";
import { QuickActions } from "./QuickActions";
import { useBackgroundStatus, useGhostTelemetry } from "./useGhostData";
import { useEscalation, useSecondClock } from "./useGhostClock";
import { useGhostPrefs } from "./useGhostPrefs";
import { useGhostTriggers } from "./useGhostTriggers";
import { useHandoffActions } from "./useHandoffActions";
import { useStatusLine } from "./useStatusLine";

const reducedMotion = () =>
  typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
// Recent handoffs make Copy+Open the primary quick action for this page.
const COPY_OPEN_PRIMARY_MS = 2700 * 1000;
// The agent usage strip holds at most one row per tracked agent (Codex, Claude Code), so the
// window is sized for both whenever the strip shows.
const AGENT_STRIP_ROWS = 2;

export function GhostApp() {
  const { mode } = useAppMode();
  const snapshot = useGhostTelemetry(mode);
  const [bg, refreshBg, adoptGauge] = useBackgroundStatus(mode);
  const { prefs, updatePrefs, lines, toggleLine, restoreLines, choosePreset } = useGhostPrefs(mode);
  const { store, setStore } = useTemplateStore(
    mode === "live" ? snapshot.settings.ghost_handoff_prompt_template : null,
  );
  const display = useCockpitDisplayPrefs();
  const statusLine = useStatusLine();
  const { status, showText } = statusLine;
  // The menu belongs to the mode it was opened in: a mode switch closes it.
  const [menuMode, setMenuMode] = useState<string | null>(null);
  const menuOpen = menuMode === mode;
  const setMenuOpen = (v: boolean | ((o: boolean) => boolean)) =>
    setMenuMode((cur) => ((typeof v === "function" ? v(cur === mode) : v) ? mode : null));
  const [quickOpen, setQuickOpen] = useState(false);
  const [moreMetrics, setMoreMetrics] = useState(false);
  const [health, setHealth] = useState<HealthRow[] | null>(null);
  const [hover, setHover] = useState(false);
  const now = useSecondClock();
  const [memory] = useState(newPressureMemory);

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
  const escalating = useEscalation(reading.state);
  const livePageId =
    str(pressure?.page_id) ?? (page.state === "SELECTED" ? str(page.selected_page_id) : null);

  const handoff = useHandoffActions({
    evidence: { mode, page, pressure, reading, project: pageProject, target, snapshot },
    profile: activeProfile(store),
    livePageId,
    statusLine,
    adoptGauge,
    refreshBg,
    onCopyOpened: () => setQuickOpen(false),
  });
  const trigger = useGhostTriggers(
    (kind: TriggerKind) => {
      if (kind === "askThread") void handoff.askCurrentThread();
      else if (kind === "copyOpen") void handoff.copyOpenPaste();
      else void handoff.togglePin();
    },
    () => {
      setMenuOpen(false);
      setQuickOpen(false);
      setHealth(null);
    },
  );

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
  const showHealth = async () => {
    const rows = await appHealth(mode, projects, target, showText);
    if (!rows) return;
    setHealth(rows);
    setMenuOpen(false);
  };

  const agentStripShown =
    !health && (prefs.preset === "agent" || display.prefs.showAgentTrackerGhost === true);
  const agentRows: number | null = agentStripShown ? AGENT_STRIP_ROWS : null;
  useEffect(() => {
    setLogicalWindowSize(windowSize(prefs.compactGhost, agentRows)).catch(() => undefined);
  }, [prefs.compactGhost, agentRows]);

  const value = (id: LineId): string => lineValue(id, { snapshot, scope, page, reading, now });
  const motion = prefs.ornamentalMotion && !reducedMotion();
  const handoffTone =
    reading.state === "HANDOFF_NOW" ? "crit" : reading.state === "HANDOFF_SOON" ? "warn" : null;
  const last = handoff.lastInserted;
  const recent = last && livePageId === last.pageId && now - last.atMs < COPY_OPEN_PRIMARY_MS;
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
  const conversationId = str(page.conversation_id);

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
      <GhostHeader
        prefs={prefs}
        header={header}
        reading={reading}
        gaugeValue={gaugeRatio(prefs, reading.ratio, snapshot, scope)}
        tracking={trackingTone(page)}
        escalating={escalating}
        quickOpen={quickOpen}
        choosePreset={choosePreset}
        toggleQuick={() => setQuickOpen((o) => !o)}
      />
      {quickOpen && (
        <QuickActions
          compact={prefs.compactGhost}
          primary={primary}
          handoffTone={handoffTone}
          target={target}
          pinned={page.pinned === true}
          store={store}
          trigger={trigger}
          openTargetChat={() => void handoff.openTargetChat()}
          chooseTemplate={chooseTemplate}
        />
      )}
      {health ? (
        <HealthPanel rows={health} close={() => setHealth(null)} />
      ) : prefs.preset === "agent" ? (
        <AgentUsageStrip compact />
      ) : (
        <GhostLines lines={lines} reading={reading} handoffTone={handoffTone} value={value} />
      )}
      {display.prefs.showAgentTrackerGhost === true && prefs.preset !== "agent" && !health && (
        <AgentUsageStrip compact />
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
            openTarget: () => void handoff.openTargetChat(),
            openMonitored: () => void handoff.openMonitored(),
            pin: () => trigger("togglePin"),
            health: () => void showHealth(),
            proof: () => void handoff.copyProof(),
            attach: () => void attachEvidence(conversationId, showText),
            clear: () => void clearAttached(conversationId, showText),
            agents: () =>
              display.set("showAgentTrackerGhost", !display.prefs.showAgentTrackerGhost),
            restore: restoreLines,
            hide: () => void hideGhostWindow().catch(() => undefined),
          }}
        />
      )}
    </div>
  );
}
