import { useRef, useState } from "react";
import {
  isDesktop,
  openDetachedAssistant,
  openDetachedCockpit,
  openGhostWindow,
  openHaloCockpit,
  openMiniCockpit,
  hideDetachedCockpit,
  hideMiniCockpit,
  hideHaloCockpit,
  hideGhostWindow,
  hideDetachedAssistant,
} from "../../bridge";

const SURFACES = [
  { label: "Mini", open: openMiniCockpit, hide: hideMiniCockpit },
  { label: "HALO", open: openHaloCockpit, hide: hideHaloCockpit },
  { label: "Ghost", open: openGhostWindow, hide: hideGhostWindow },
  { label: "Assistant", open: openDetachedAssistant, hide: hideDetachedAssistant },
];

export const OPEN_GUARD_MS = 4000;

export function CockpitStrip() {
  const busy = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const desktop = isDesktop();

  // A double press must not race two window creations: ignore presses until the call returns
  // or the guard time has passed.
  const openCockpit = () => {
    if (busy.current) return;
    busy.current = true;
    const release = setTimeout(() => (busy.current = false), OPEN_GUARD_MS);
    openDetachedCockpit()
      .catch((e) => {
        console.error("Failed to open detached cockpit:", e);
        setError(String(e instanceof Error ? e.message : e));
      })
      .finally(() => {
        clearTimeout(release);
        busy.current = false;
      });
  };

  return (
    <div className="cockpit-strip" role="group" aria-label="Cockpit strip">
      <button type="button" className="primary" onClick={openCockpit} data-testid="open-cockpit">
        Open Cockpit
      </button>
      <button type="button" onClick={() => void hideDetachedCockpit()?.catch(() => {})}>
        Hide Cockpit
      </button>
      {SURFACES.map((s) => (
        <span key={s.label} className="pair">
          <button type="button" onClick={() => void s.open().catch((e) => setError(String(e)))}>
            {s.label}
          </button>
          <button
            type="button"
            aria-label={`Hide ${s.label}`}
            onClick={() => void s.hide().catch(() => {})}
          >
            ×
          </button>
        </span>
      ))}
      {!desktop && <span className="muted">Detached surfaces open inside the desktop app.</span>}
      {error && (
        <span className="error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
