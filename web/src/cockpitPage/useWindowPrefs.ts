import { useCallback, useEffect, useRef, useState } from "react";
import { isDesktop, loadCockpitPrefs, saveCockpitPrefs } from "../bridge";
import { readStorageJson, writeStorage } from "../bridge/storage";
import {
  commitWindowPrefs,
  DETACHED_PREFS_KEY,
  readWindowPrefs,
  type WindowPrefs,
} from "./windowPrefs";

/** A dragged opacity slider settles before it is written. */
const SAVE_DELAY_MS = 250;

const remember = (p: WindowPrefs) => writeStorage(DETACHED_PREFS_KEY, JSON.stringify(p));

export interface WindowPrefsState {
  prefs: WindowPrefs;
  error: string | null;
  change: (patch: Partial<WindowPrefs>) => void;
}

export function useWindowPrefs(): WindowPrefsState {
  const [prefs, setPrefs] = useState(() => readWindowPrefs(readStorageJson(DETACHED_PREFS_KEY)));
  const [error, setError] = useState<string | null>(null);
  const saved = useRef(prefs);
  const shown = useRef(prefs);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!isDesktop()) return;
    loadCockpitPrefs()
      .then((answer) => {
        const o =
          typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
        const next = readWindowPrefs({ ...saved.current, ...o });
        saved.current = next;
        shown.current = next;
        remember(next);
        setPrefs(next);
      })
      .catch(() => {});
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const flush = useCallback(() => {
    timer.current = null;
    const prev = saved.current;
    const next = shown.current;
    const save = isDesktop() ? (p: WindowPrefs) => saveCockpitPrefs(p) : () => Promise.resolve();
    void commitWindowPrefs(prev, next, save).then((r) => {
      if (r.error) {
        console.error(r.error);
        // A newer change made meanwhile keeps its own save; only this one is undone.
        if (shown.current !== next) return;
        shown.current = r.prefs;
        setPrefs(r.prefs);
      } else {
        saved.current = r.prefs;
        remember(r.prefs);
      }
      setError(r.error);
    });
  }, []);

  const change = useCallback(
    (patch: Partial<WindowPrefs>) => {
      const next = readWindowPrefs({ ...shown.current, ...patch });
      shown.current = next;
      setPrefs(next);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(flush, "opacity" in patch ? SAVE_DELAY_MS : 0);
    },
    [flush],
  );

  return { prefs, error, change };
}
