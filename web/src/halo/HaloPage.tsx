import { useShortcutChords } from "../bridge/shortcuts";
import {
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type MouseEvent as ReactMouseEvent,
} from "react";
import { hideHaloCockpit, loadHaloPrefs, saveHaloPrefs, startWindowDragging } from "../bridge";
import { useCockpitDisplayPrefs, useCockpitProjectScope } from "../telemetry/stores";
import { useSurfaceData } from "../cockpitPage/useSurfaceData";
import { AgentUsageStrip } from "../agents/AgentUsageStrip";
import {
  choiceFromPrefs,
  computeReading,
  DEFAULT_CHOICE,
  GAUGE_FAMILIES,
  optionInfo,
  prefsToSave,
  type GaugeReading,
  type HaloChoice,
  type HaloInput,
  type OptionId,
} from "./gauges";
import { HaloRings } from "./HaloRings";
import { labelMode, showsMenu } from "./sizing";

export const PREFS_WAIT_MS = 4000;
const SLOT_HEADINGS = ["PRIMARY", "SECONDARY", "TERTIARY"];

/** The saved gauge choice: null while it loads (at most PREFS_WAIT_MS). */
function useHaloChoice(): [HaloChoice | null, (c: HaloChoice) => void] {
  const [choice, setChoice] = useState<HaloChoice | null>(null);
  useEffect(() => {
    let settled = false;
    const settle = (prefs: unknown) => {
      if (settled) return;
      settled = true;
      setChoice(choiceFromPrefs(prefs));
    };
    const timer = setTimeout(() => settle(null), PREFS_WAIT_MS);
    loadHaloPrefs()
      .then(settle, () => settle(null))
      .finally(() => clearTimeout(timer));
    return () => clearTimeout(timer);
  }, []);
  const change = (next: HaloChoice) => {
    setChoice(next);
    saveHaloPrefs(prefsToSave(next)).catch(() => {});
  };
  return [choice, change];
}

function useWindowSize() {
  const [size, setSize] = useState({ width: 240, height: 240 });
  useEffect(() => {
    const read = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, []);
  return size;
}

// The wish can turn at any moment, between the first render and the listener included: the
// external store reads it again once it listens, so such a change is not lost.
const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";
const reducedMotionNow = () => window.matchMedia?.(REDUCED_MOTION).matches ?? false;
function onReducedMotionChange(changed: () => void) {
  const mq = window.matchMedia?.(REDUCED_MOTION);
  mq?.addEventListener("change", changed);
  return () => mq?.removeEventListener("change", changed);
}

export function useReducedMotion(): boolean {
  return useSyncExternalStore(onReducedMotionChange, reducedMotionNow);
}

export function HaloPage() {
  const chords = useShortcutChords();
  const data = useSurfaceData(3000, false);
  const { snapshot: s, liveMode, mode } = data;
  const display = useCockpitDisplayPrefs();
  const scope = useCockpitProjectScope(mode, s.projects);
  const [choice, setChoice] = useHaloChoice();
  const size = useWindowSize();
  const reduced = useReducedMotion();
  const [menuOpen, setMenuOpen] = useState(false);
  const [hover, setHover] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const minSide = Math.min(size.width, size.height);

  const input: HaloInput = useMemo(() => {
    const enforcement = liveMode
      ? s.budgetEnforcementEnabled
      : typeof s.settings.raw.budget_enforcement_enabled === "boolean"
        ? s.settings.raw.budget_enforcement_enabled
        : s.settings.budget_limit > 0 || s.settings.warning_limit > 0;
    return {
      liveMode,
      syncError: s.syncError,
      isLive: s.isLive,
      polled: s.lastSyncMs > 0,
      enforcement,
      budgetLimit: liveMode ? s.budgetLimit : s.settings.budget_limit,
      budgetSpend: liveMode ? s.budgetSpend : s.totalSpend,
      budgetSpendPartial: liveMode ? s.budgetSpendPartial : false,
      defconLevel: s.defconLevel,
      projectSpend: scope.view.selected?.spend ?? null,
      frontierContextPressure: s.frontierContextPressure,
      contextGauge: s.contextGauge,
    };
  }, [s, liveMode, scope.view.selected]);

  const shown = choice ? choice.gauges.slice(0, choice.gaugeCount) : [];
  const readings: GaugeReading[] = shown.map((g) => computeReading(g.option, input));

  useEffect(() => {
    if (!menuOpen) return;
    const close = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [menuOpen]);

  const onPress = (e: ReactMouseEvent) => {
    if (e.button !== 0 || menuOpen) return;
    startWindowDragging().catch(() => {});
  };
  const onContext = (e: ReactMouseEvent) => {
    e.preventDefault();
    if (!showsMenu(minSide)) return;
    setMenuOpen((open) => !open);
  };

  const agentStrip = display.prefs.showAgentTrackerHalo && liveMode && minSide >= 110;
  const primary = shown[0] ? optionInfo(shown[0].option)?.option : undefined;
  const center = readings[0];
  const labels = labelMode(minSide);

  return (
    <div className="halo" data-testid="halo">
      <div
        className="halo-gauge"
        onMouseDown={onPress}
        onContextMenu={onContext}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        title={choice ? (center?.title ?? "") : "Loading saved HALO preferences…"}
      >
        {choice && center ? (
          <HaloRings
            readings={readings}
            reduced={reduced}
            hover={hover}
            live={liveMode}
            center={center}
            label={
              labels === "full"
                ? center.subLabel || primary?.short || ""
                : labels === "compact"
                  ? primary?.short || ""
                  : ""
            }
            compactLabel={labels === "compact"}
          />
        ) : (
          <HaloRings loading reduced={reduced} hover={false} live={false} readings={[]} />
        )}
      </div>
      <span role="status" className="sr-only" data-testid="halo-status">
        {choice && center ? `${center.display} ${center.subLabel}`.trim() : "HALO"}
      </span>
      {agentStrip && (
        <div className="halo-agents">
          <AgentUsageStrip compact />
        </div>
      )}
      {menuOpen && choice && (
        <div className="halo-menu" ref={menuRef} role="menu" aria-label="HALO gauges">
          <div className="halo-menu-section">GAUGES</div>
          <div className="halo-menu-row">
            {([1, 2, 3] as const).map((n) => (
              <button
                key={n}
                type="button"
                aria-pressed={choice.gaugeCount === n}
                className={choice.gaugeCount === n ? "on" : ""}
                onClick={() => setChoice({ ...choice, gaugeCount: n })}
              >
                {n}
              </button>
            ))}
          </div>
          {shown.map((slot, index) => (
            <div key={index}>
              <div className="halo-menu-section">{SLOT_HEADINGS[index]}</div>
              {GAUGE_FAMILIES.map((f) => (
                <div key={f.id} className="halo-menu-family">
                  <span>{f.label}</span>
                  {f.options.map((o) => (
                    <button
                      key={o.id}
                      type="button"
                      className={slot.option === o.id ? "on" : ""}
                      aria-pressed={slot.option === o.id}
                      onClick={() => {
                        const gauges = [...choice.gauges];
                        gauges[index] = { family: f.id, option: o.id as OptionId };
                        setChoice({ ...choice, gauges });
                      }}
                    >
                      {o.label}
                    </button>
                  ))}
                </div>
              ))}
            </div>
          ))}
          <div className="halo-menu-section">MODULES</div>
          <button
            type="button"
            title="Compact Codex / Claude Code 5h + 7d usage rows under the gauge, in Live mode only. Unknown values stay dashes — never zero."
            onClick={() => display.set("showAgentTrackerHalo", !display.prefs.showAgentTrackerHalo)}
          >
            AGENT TRACKER {display.prefs.showAgentTrackerHalo ? "ON" : "OFF"}
          </button>
          <button
            type="button"
            className="halo-hide"
            onClick={() => {
              setMenuOpen(false);
              hideHaloCockpit().catch(() => {});
            }}
          >
            HIDE HALO {chords.halo && <span className="hint">{chords.halo}</span>}
          </button>
        </div>
      )}
    </div>
  );
}

export { DEFAULT_CHOICE };
