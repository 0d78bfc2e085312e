import { useShortcutChords, withChord } from "../bridge/shortcuts";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  attachDragRegionHandler,
  hideMiniCockpit,
  modeRow,
  resizeMiniCockpit,
  toggleDetachedCockpit,
  toggleHaloCockpit,
} from "../bridge";
import { useCockpitDisplayPrefs, useCockpitProjectScope } from "../telemetry/stores";
import { dedupe, miniCockpitWidth, planCells } from "./cells";
import { closeOutsideShell } from "./CockpitPage";
import { SignalLights } from "./SignalLights";
import { useRequestedSize } from "./useRequestedSize";
import { useSurfaceData } from "./useSurfaceData";
import { budgetStatus, cellValues } from "./values";

const SPEND_CELLS = new Set(["Spend", "ProjectSpend", "DailySpend", "LatestCallCost"]);
export const MINI_HEIGHT = 44;

function scopeText(mode: string, name: string): string {
  if (mode === "all") return "ALL PROJECTS";
  if (mode === "project") return name ? name.toUpperCase() : "PICK PROJECT";
  return "GLOBAL";
}

export function MiniPage() {
  const chords = useShortcutChords();
  const { snapshot: s, liveMode, mode, nowMs } = useSurfaceData(3000);
  const display = useCockpitDisplayPrefs();
  const prefs = display.prefs as Record<string, unknown>;
  const scope = useCockpitProjectScope(mode, s.projects);
  const form = String(prefs.miniVisualForm ?? "default");
  useEffect(() => attachDragRegionHandler(), []);

  const values = useMemo(
    () => cellValues(s, liveMode, scope.view, nowMs),
    [s, liveMode, scope.view, nowMs],
  );
  const plan = planCells("mini", prefs, form);
  const ids = dedupe(
    plan.filter((p) => p.status === "rendered").map((p) => p.def.id),
    values,
    "mini",
  );
  const labels = Object.fromEntries(plan.map((p) => [p.def.id, p.def.label]));
  const modelIds = ids.filter((id) => plan.find((p) => p.def.id === id)?.def.category === "model");
  const policyChip = liveMode ? s.lastSyncMs > 0 : true;
  // The policy chip already says the budget status.
  const laneIds = ids.filter(
    (id) => !modelIds.includes(id) && !(policyChip && id === "BudgetStatus"),
  );
  const spendLanes = laneIds.filter((id) => SPEND_CELLS.has(id));
  const metricLanes = laneIds.filter((id) => !SPEND_CELLS.has(id));
  const policy = budgetStatus(s, liveMode);
  const alert = s.currentBudgetAlert;
  const scopeLabel = scopeText(scope.scope.mode, scope.scope.projectName);
  const hero = values.Spend!.text;
  const row = modeRow(mode);

  const width = miniCockpitWidth(form, {
    hero,
    model: modelIds.length > 0,
    metrics: metricLanes.length,
    spendLanes: spendLanes.length,
    activity: metricLanes.length > 0,
    policyChip,
    alertBanner: alert !== null,
    scopeLabel,
    texts: laneIds.map((id) => values[id]!.text),
    modelText: modelIds
      .map((id) => values[id]!.text)
      .reduce((a, b) => (b.length > a.length ? b : a), ""),
  });
  // The estimate above can fall short (a long mode, scope or policy text): what the bar's content
  // really takes, measured once laid out, wins, so its buttons are never pushed out of the window.
  const bar = useRef<HTMLDivElement>(null);
  const contentKey = `${form}|${row.label}|${scopeLabel}|${hero}|${laneIds.map((id) => values[id]!.text).join("|")}|${policy.text}|${alert?.title ?? ""}`;
  const [measured, setMeasured] = useState({ key: "", px: 0 });
  const needed = measured.key === contentKey ? measured.px : 0;
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el || el.scrollWidth <= el.clientWidth + 1) return;
    const px = Math.max(needed, el.scrollWidth + 2);
    // A measurement of the laid-out bar, taken again when its content or estimate changes.
    if (px !== needed) setMeasured({ key: contentKey, px });
  }, [contentKey, needed, width]);
  const requested = Math.min(800, Math.max(width, needed));
  useRequestedSize({ width: requested, height: MINI_HEIGHT }, (size) =>
    resizeMiniCockpit(size.width),
  );

  const lane = (id: string) => {
    const v = values[id]!;
    return (
      <span
        key={id}
        className={`mini-lane${v.known ? "" : " faint"}`}
        data-cell={id}
        title={v.title}
      >
        <span className="cell-label">{labels[id]}</span>
        <span className="cell-value" style={v.tone ? { color: v.tone } : undefined}>
          {v.text}
        </span>
      </span>
    );
  };

  return (
    <div
      ref={bar}
      className={`mini mini-form-${form}`}
      data-testid="mini"
      data-form={form}
      data-width={requested}
    >
      <span className="wordmark" style={{ ["WebkitAppRegion" as string]: "drag" }}>
        TARN
      </span>
      <span
        className="mode-pill"
        style={{ color: row.accent, background: row.background, borderColor: row.border }}
      >
        {row.label}
      </span>
      {form !== "vector" && (
        <span className="scope-pill" title={scope.view.detail}>
          {scopeLabel}
        </span>
      )}
      {modelIds.map((id) => (
        <span key={id} className="mini-model" data-cell={id} title={values[id]!.text}>
          <span className="cell-label">MODEL</span>
          <span className="cell-value">{values[id]!.text}</span>
        </span>
      ))}
      {form === "vector" || form === "prism" ? (
        <span className="mini-hero" data-cell="Spend">
          {hero}
        </span>
      ) : (
        spendLanes.map(lane)
      )}
      {form !== "vector" && metricLanes.map(lane)}
      <SignalLights s={s} prefs={prefs} />
      {alert && form === "default" && (
        <span className={`mini-alert ${alert.level}`} title={alert.message}>
          {alert.title}
        </span>
      )}
      {alert && form !== "vector" && (
        <span className="notif-badge" title={alert.title}>
          1
        </span>
      )}
      {policyChip && (
        <span
          className="policy-chip"
          title={policy.title}
          style={policy.tone ? { color: policy.tone } : undefined}
        >
          {policy.text}
        </span>
      )}
      <span className="spacer" style={{ ["WebkitAppRegion" as string]: "drag" }} />
      <span role="status" className="sr-only">
        {liveMode ? (s.syncError ? "OFFLINE" : s.lastSyncMs ? "LIVE" : "SYNC") : "DEMO"}
      </span>
      <button
        type="button"
        title={withChord("Toggle HALO Gauge", chords.halo)}
        onClick={() => toggleHaloCockpit().catch((e) => console.error("HALO toggle failed:", e))}
      >
        HALO
      </button>
      <button
        type="button"
        title={withChord("Open Full Detached Cockpit", chords.cockpit)}
        onClick={() =>
          toggleDetachedCockpit().catch((e) => console.error("Full cockpit toggle failed:", e))
        }
      >
        FULL
      </button>
      <button
        type="button"
        title={withChord("Hide Mini Cockpit", chords.miniCockpit)}
        aria-label="Hide Mini Cockpit"
        onClick={() => closeOutsideShell(hideMiniCockpit, "Mini cockpit hide failed:")}
      >
        ✕
      </button>
    </div>
  );
}
