import { useEffect, useMemo } from "react";
import {
  attachDragRegionHandler,
  hideDetachedCockpit,
  isDesktop,
  modeRow,
  openMiniCockpit,
  resizeCockpit,
} from "../bridge";
import { VISUAL_FORMS } from "../telemetry/displayPrefs";
import { pressureText, spend, spendRatio } from "../telemetry/spend";
import { useCockpitDisplayPrefs, useCockpitProjectScope } from "../telemetry/stores";
import { AgentUsageStrip } from "../agents/AgentUsageStrip";
import { defconLevelOf } from "../halo/gauges";
import { dedupe, fullCockpitSize, planCells } from "./cells";
import { SignalLights } from "./SignalLights";
import { useRequestedSize } from "./useRequestedSize";
import { useSurfaceData } from "./useSurfaceData";
import { useWindowPrefs } from "./useWindowPrefs";
import { WindowMenu } from "./WindowMenu";
import { cellValues, DEFCON_WEIGHT, narrative, syncLabel } from "./values";

const HERO_SPEND_FORMS = new Set(["aperture", "vector", "prism"]);

export function closeOutsideShell(hide: () => Promise<unknown>, failure: string) {
  if (!isDesktop()) {
    window.close();
    return;
  }
  hide().catch((e) => console.error(failure, e));
}

export function CockpitPage() {
  const { snapshot: s, liveMode, mode, nowMs } = useSurfaceData(3000);
  const display = useCockpitDisplayPrefs();
  const prefs = display.prefs as Record<string, unknown>;
  const scope = useCockpitProjectScope(mode, s.projects);
  const windowPrefs = useWindowPrefs();
  const form = String(prefs.fullVisualForm ?? "default");
  useEffect(() => attachDragRegionHandler(), []);
  useRequestedSize(fullCockpitSize(form, prefs), (size) => resizeCockpit(size));

  const values = useMemo(
    () => cellValues(s, liveMode, scope.view, nowMs),
    [s, liveMode, scope.view, nowMs],
  );
  const plan = planCells("full", prefs, form);
  let ids = plan.filter((p) => p.status === "rendered").map((p) => p.def.id);
  if (HERO_SPEND_FORMS.has(form)) ids = ids.filter((id) => id !== "Spend");
  ids = dedupe(ids, values, "full");
  const labels = Object.fromEntries(plan.map((p) => [p.def.id, p.def.label]));
  const story = narrative(s, mode, nowMs);
  const sync = syncLabel(s, liveMode, nowMs);
  const row = modeRow(mode);
  const level = defconLevelOf(s.defconLevel);
  const budget = spend(liveMode ? s.budgetSpend : s.totalSpend, liveMode && s.budgetSpendPartial);
  const limit = liveMode ? s.budgetLimit : s.settings.budget_limit;
  const ratio = spendRatio(budget, limit);
  const pulseOnly = form === "prism" && prefs.enablePrismPulseRailOnly === true;

  const switchToMini = () => {
    display.set("miniVisualForm", form);
    openMiniCockpit()
      .then(() => hideDetachedCockpit())
      .catch((e) => console.error("Failed to switch detached Full cockpit to Mini:", e));
  };

  const hero = (
    <div className="cockpit-hero" data-testid="cockpit-hero">
      <span className="cockpit-hero-label">SPEND</span>
      <span className="cockpit-hero-value">{values.Spend!.text}</span>
      <span className="cockpit-hero-sub">
        {ratio === null ? "no enforced budget" : `${pressureText(budget, limit)} of budget`}
      </span>
    </div>
  );

  return (
    <div
      className={`cockpit cockpit-form-${form}`}
      data-testid="cockpit"
      data-form={form}
      style={{
        ["--surface-alpha" as string]: windowPrefs.prefs.opacity,
        ["--defcon-weight" as string]: DEFCON_WEIGHT[level - 1],
      }}
    >
      <header className="cockpit-head" style={{ ["WebkitAppRegion" as string]: "drag" }}>
        <span className="wordmark">TARN</span>
        <span
          className="mode-pill"
          style={{ color: row.accent, background: row.background, borderColor: row.border }}
        >
          {row.label}
        </span>
        <span className="cockpit-model" title={values.CurrentModel!.text}>
          {values.CurrentModel!.text}
        </span>
        <span
          className={`sync-label${sync.stale || s.syncError ? " bad" : ""}`}
          role="status"
          data-testid="sync-label"
        >
          {sync.label}
        </span>
        <SignalLights s={s} prefs={prefs} />
        <div className="form-switch" role="group" aria-label="Visual form" data-no-drag="true">
          {VISUAL_FORMS.map((f) => (
            <button
              key={f.id}
              type="button"
              aria-pressed={form === f.id}
              className={form === f.id ? "on" : ""}
              onClick={() => display.set("fullVisualForm", f.id)}
            >
              {f.label}
            </button>
          ))}
        </div>
        <WindowMenu state={windowPrefs} />
        <button type="button" title="Switch to Mini cockpit" onClick={switchToMini}>
          MINI
        </button>
        <button
          type="button"
          title="Hide cockpit"
          aria-label="Hide cockpit"
          onClick={() => closeOutsideShell(hideDetachedCockpit, "Failed to hide detached cockpit:")}
        >
          ✕
        </button>
      </header>
      {!pulseOnly && (
        <>
          <section className="narrative" data-testid="narrative" aria-label="Operator narrative">
            <span className="eyebrow">{story.eyebrow}</span>
            <strong>{story.title}</strong>
            <span className="detail">{story.detail}</span>
            <span className="chips">
              {story.chips.map((c) => (
                <span key={c} className="chip">
                  {c}
                </span>
              ))}
            </span>
          </section>
          <div className="cockpit-body">
            {HERO_SPEND_FORMS.has(form) && hero}
            {form === "aperture" && (
              <svg className="aperture-ring" viewBox="0 0 100 100" aria-hidden="true">
                <circle
                  cx="50"
                  cy="50"
                  r="42"
                  fill="none"
                  stroke="rgba(255,255,255,0.08)"
                  strokeWidth="6"
                />
                <circle
                  cx="50"
                  cy="50"
                  r="42"
                  fill="none"
                  stroke="#A78BFA"
                  strokeWidth="6"
                  strokeDasharray={`${(ratio ?? 0) * 264} 264`}
                  transform="rotate(-90 50 50)"
                  strokeLinecap="round"
                />
              </svg>
            )}
            <div className="cells" data-testid="cells">
              {ids.map((id) => {
                const v = values[id]!;
                return (
                  <div
                    key={id}
                    className={`cell${v.known ? "" : " faint"}`}
                    data-cell={id}
                    title={v.title}
                  >
                    <span className="cell-label">{labels[id]}</span>
                    <span className="cell-value" style={v.tone ? { color: v.tone } : undefined}>
                      {v.text}
                    </span>
                  </div>
                );
              })}
            </div>
          </div>
        </>
      )}
      {pulseOnly && (
        <div className="pulse-rail" style={{ ["--fill" as string]: `${(ratio ?? 0) * 100}%` }} />
      )}
      {prefs.showAgentTrackerFull === true && !pulseOnly && <AgentUsageStrip />}
    </div>
  );
}
