import { useEffect, useMemo, useSyncExternalStore } from "react";
import {
  isDesktop,
  loadCockpitDisplayPrefs,
  loadCockpitProjectScope,
  onCockpitDisplayPrefsChanged,
  onCockpitProjectScopeChanged,
  saveCockpitDisplayPrefs,
  saveCockpitProjectScope,
  type AppMode,
} from "../bridge";
import { readStorage, writeStorage } from "../bridge/storage";
import {
  DISPLAY_PREFS_STORAGE_KEY,
  normalizeDisplayPrefs,
  sameDisplayPrefs,
  type CockpitDisplayPrefs,
} from "./displayPrefs";
import {
  deriveProjectView,
  normalizeProjectScope,
  PROJECT_SCOPE_STORAGE_KEY,
  scopeForMode,
  type CockpitProjectScope,
} from "./projectScope";
import { ShellSyncedStore } from "./syncedStore";

const common = () => ({
  read: readStorage,
  write: writeStorage,
  desktop: isDesktop,
  cockpitWindow: window.__TARN_COCKPIT_WINDOW__ === true,
  target: window,
  doc: document,
});

let displayStore: ShellSyncedStore<CockpitDisplayPrefs> | null = null;
let scopeStore: ShellSyncedStore<CockpitProjectScope> | null = null;

function displayPrefsStore() {
  displayStore ??= new ShellSyncedStore<CockpitDisplayPrefs>({
    ...common(),
    storageKey: DISPLAY_PREFS_STORAGE_KEY,
    normalize: normalizeDisplayPrefs,
    equal: sameDisplayPrefs,
    load: () => loadCockpitDisplayPrefs(),
    save: (prefs) => saveCockpitDisplayPrefs(prefs),
    listen: onCockpitDisplayPrefsChanged,
  });
  return displayStore;
}

function projectScopeStore() {
  scopeStore ??= new ShellSyncedStore<CockpitProjectScope>({
    ...common(),
    storageKey: PROJECT_SCOPE_STORAGE_KEY,
    normalize: normalizeProjectScope,
    equal: (a, b) =>
      a.mode === b.mode && a.projectName === b.projectName && a.appMode === b.appMode,
    load: () => loadCockpitProjectScope(),
    save: (scope) => saveCockpitProjectScope(scope),
    listen: onCockpitProjectScopeChanged,
  });
  return scopeStore;
}

function useStarted<T>(store: ShellSyncedStore<T>): T {
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

export function useCockpitDisplayPrefs() {
  const store = displayPrefsStore();
  const prefs = useStarted(store);
  return {
    prefs,
    set: (key: string, value: boolean | string) =>
      store.update({ ...store.getSnapshot(), [key]: value }),
    merge: (patch: Partial<CockpitDisplayPrefs>) =>
      store.update({ ...store.getSnapshot(), ...patch } as CockpitDisplayPrefs),
  };
}

export function useCockpitProjectScope(appMode: AppMode, projects: Record<string, unknown>) {
  const store = projectScopeStore();
  const stored = useStarted(store);
  const scope = scopeForMode(stored, appMode);
  useEffect(() => {
    if (scope !== stored) store.update(scope);
  }, [scope, stored, store]);
  const view = useMemo(
    () => deriveProjectView(scope, projects, appMode),
    [scope, projects, appMode],
  );
  return {
    scope,
    view,
    update: (next: Partial<CockpitProjectScope>) =>
      store.update(normalizeProjectScope({ ...scope, appMode, ...next })),
    clear: () => store.update({ mode: "global", projectName: "", appMode }),
  };
}
