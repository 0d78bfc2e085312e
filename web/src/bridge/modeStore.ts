import { useSyncExternalStore } from "react";
import { isDesktop } from "./env";
import { loadCockpitPrefs, setAppMode } from "./commands";
import { cleanupSubscription, onAppModeChanged, type Unsubscribe } from "./events";
import {
  APP_MODE_STORAGE_KEY,
  MODE_CHANGE_EVENT,
  modeRow,
  normalizeMode,
  type AppMode,
  type ModeRow,
} from "./mode";
import { readStorage, writeStorage } from "./storage";

export interface ModeState {
  mode: AppMode;
  row: ModeRow;
  liveEnabled: boolean;
  desktop: boolean;
}

export interface ModeStoreDeps {
  target: EventTarget;
  read: (key: string) => string | null;
  write: (key: string, value: string) => void;
  desktop: () => boolean;
  loadPrefs: () => Promise<unknown>;
  listenShell: (handler: (mode: string) => void) => Promise<Unsubscribe>;
}

function stateFor(mode: AppMode, desktop: boolean): ModeState {
  return { mode, row: modeRow(mode), liveEnabled: mode === "live", desktop };
}

export class AppModeStore {
  private state: ModeState;
  private changedByUser = false;
  private listeners = new Set<() => void>();
  private stopFns: (() => void)[] = [];
  private started = false;

  constructor(private deps: ModeStoreDeps) {
    this.state = stateFor(normalizeMode(deps.read(APP_MODE_STORAGE_KEY)), deps.desktop());
  }

  getSnapshot = (): ModeState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.start();
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Writes the mode to page storage and announces it to this page (which adopts it). */
  store(mode: unknown): AppMode {
    const next = normalizeMode(mode);
    this.deps.write(APP_MODE_STORAGE_KEY, next);
    this.deps.target.dispatchEvent(new CustomEvent(MODE_CHANGE_EVENT, { detail: next }));
    this.adopt(next, true);
    return next;
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    const { target } = this.deps;
    const onStorage = (event: Event) => {
      const e = event as StorageEvent;
      if (e.key === APP_MODE_STORAGE_KEY) this.adopt(normalizeMode(e.newValue), true);
    };
    const onNotice = (event: Event) =>
      this.adopt(normalizeMode((event as CustomEvent).detail), true);
    target.addEventListener("storage", onStorage);
    target.addEventListener(MODE_CHANGE_EVENT, onNotice);
    this.stopFns.push(() => target.removeEventListener("storage", onStorage));
    this.stopFns.push(() => target.removeEventListener(MODE_CHANGE_EVENT, onNotice));

    if (this.deps.desktop()) {
      const sub = this.deps.listenShell((mode) => this.store(mode));
      this.stopFns.push(() => void cleanupSubscription(sub));
      this.deps
        .loadPrefs()
        .then((prefs) => {
          if (this.changedByUser) return;
          const current = (prefs as { currentMode?: unknown } | null)?.currentMode;
          if (typeof current !== "string") return;
          const mode = normalizeMode(current);
          this.deps.write(APP_MODE_STORAGE_KEY, mode);
          this.adopt(mode, false);
        })
        .catch(() => {});
    }
  }

  stop(): void {
    for (const fn of this.stopFns.splice(0)) fn();
    this.started = false;
  }

  private adopt(mode: AppMode, byUser: boolean): void {
    if (byUser) this.changedByUser = true;
    if (mode === this.state.mode) return;
    this.state = stateFor(mode, this.deps.desktop());
    for (const listener of [...this.listeners]) listener();
  }
}

let shared: AppModeStore | null = null;

export function appModeStore(): AppModeStore {
  shared ??= new AppModeStore({
    target: window,
    read: readStorage,
    write: writeStorage,
    desktop: isDesktop,
    loadPrefs: () => loadCockpitPrefs(),
    listenShell: onAppModeChanged,
  });
  return shared;
}

export function useAppMode(): ModeState {
  const store = appModeStore();
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

/** Switches the whole application: this page adopts it at once, the shell tells the others. */
export function switchAppMode(mode: AppMode): void {
  const next = appModeStore().store(mode);
  setAppMode(next).catch(() => {});
}
