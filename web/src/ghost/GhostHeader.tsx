import {
  HEADER_CYCLE,
  PROFILES,
  gaugeTone,
  type GhostPrefs,
  type PresetId,
  type PressureReading,
} from "./model";

interface HeaderProps {
  prefs: GhostPrefs;
  header: { token: string | null; name: string; title: string };
  reading: PressureReading;
  gaugeValue: number | null;
  tracking: { tone: string; title: string };
  escalating: boolean;
  quickOpen: boolean;
  choosePreset: (id: PresetId) => void;
  toggleQuick: () => void;
}

/** The Ghost's head: its scope (a click moves to the next preset), gauge and tracking light. */
export function GhostHeader({
  prefs,
  header,
  reading,
  gaugeValue,
  tracking,
  escalating,
  quickOpen,
  choosePreset,
  toggleQuick,
}: HeaderProps) {
  return (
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
        onClick={toggleQuick}
      >
        ⋯
      </button>
    </header>
  );
}
