import { useState } from "react";
import { OPACITY_MIN } from "./windowPrefs";
import type { WindowPrefsState } from "./useWindowPrefs";

/** Opacity and always-on-top of the cockpit window, behind one header button. */
export function WindowMenu({ state }: { state: WindowPrefsState }) {
  const [open, setOpen] = useState(false);
  const { prefs, error, change } = state;
  const percent = Math.round(prefs.opacity * 100);
  return (
    <div className="window-menu" data-no-drag="true">
      <button
        type="button"
        // A tooltip over an open menu would cover its first row.
        title={open ? undefined : "Window options"}
        aria-haspopup="true"
        aria-expanded={open}
        className={open ? "on" : ""}
        onClick={() => setOpen((o) => !o)}
      >
        WINDOW
      </button>
      <div className="window-menu-drop">
        {open && (
          <div className="window-menu-panel" role="group" aria-label="Window options">
            <label className="window-menu-row">
              <span>Opacity</span>
              <input
                type="range"
                min={OPACITY_MIN * 100}
                max={100}
                step={2}
                value={percent}
                aria-label="Opacity"
                onChange={(e) => change({ opacity: Number(e.currentTarget.value) / 100 })}
              />
              <span className="window-menu-value">{percent}%</span>
            </label>
            <label className="window-menu-row">
              <input
                type="checkbox"
                checked={prefs.pinned}
                aria-label="Keep on top"
                onChange={(e) => change({ pinned: e.currentTarget.checked })}
              />
              <span>Keep on top</span>
            </label>
          </div>
        )}
        {error && (
          <p className="window-menu-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </div>
  );
}
