import { useEffect, useState } from "react";
import { loadGhostPrefs, saveGhostPrefs, type AppMode } from "../bridge";
import {
  MAX_LINES,
  PRESETS,
  defaultPrefs,
  normalizePrefs,
  type GhostPrefs,
  type LineId,
  type PresetId,
} from "./model";

/** The Ghost's saved preferences, the lines its scope shows, and the changes the menu makes. */
export function useGhostPrefs(mode: AppMode) {
  const [prefs, setPrefs] = useState<GhostPrefs>(defaultPrefs);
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
  const restoreLines = () =>
    setLines([...(PRESETS[prefs.preset].lines ?? PRESETS.balanced.lines ?? [])]);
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
  return { prefs, updatePrefs, lines, toggleLine, restoreLines, choosePreset };
}
