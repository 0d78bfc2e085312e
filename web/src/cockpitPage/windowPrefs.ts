/** The part of the cockpit window state the page may change; the shell applies "pinned". */
export interface WindowPrefs {
  opacity: number;
  expanded: boolean;
  pinned: boolean;
}

export const DETACHED_PREFS_KEY = "tarn_cockpit_detached_prefs_v1";
export const DEFAULT_WINDOW_PREFS: WindowPrefs = { opacity: 0.94, expanded: false, pinned: true };
export const OPACITY_MIN = 0.4;

export function clampOpacity(v: number): number {
  return Math.min(1, Math.max(OPACITY_MIN, v));
}

export function readWindowPrefs(raw: unknown): WindowPrefs {
  const o = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>) : {};
  return {
    opacity:
      typeof o.opacity === "number" && Number.isFinite(o.opacity)
        ? clampOpacity(o.opacity)
        : DEFAULT_WINDOW_PREFS.opacity,
    expanded: typeof o.expanded === "boolean" ? o.expanded : DEFAULT_WINDOW_PREFS.expanded,
    pinned: typeof o.pinned === "boolean" ? o.pinned : DEFAULT_WINDOW_PREFS.pinned,
  };
}

export interface CommitResult {
  prefs: WindowPrefs;
  error: string | null;
}

/**
 * Saves a change and says which value now holds: the new one, or the previous one
 * with the reason when the shell refused it, so the page never shows a state it lost.
 */
export async function commitWindowPrefs(
  prev: WindowPrefs,
  next: WindowPrefs,
  save: (prefs: WindowPrefs) => Promise<unknown>,
): Promise<CommitResult> {
  const wanted = readWindowPrefs(next);
  try {
    await save(wanted);
    return { prefs: wanted, error: null };
  } catch (e) {
    const reason = e instanceof Error ? e.message : String(e);
    return {
      prefs: prev,
      error: `Cockpit window preferences were not saved: ${reason || "unknown error"}`,
    };
  }
}
