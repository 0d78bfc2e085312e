import { useState, useSyncExternalStore } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { NativeLimitsStore, SAVE_ERROR_EVENT, type StoreDeps } from "./nativeStore";

function browserDeps(): StoreDeps {
  return {
    getItem: (k) => {
      try {
        return localStorage.getItem(k);
      } catch {
        return null;
      }
    },
    setItem: (k, v) => localStorage.setItem(k, v),
    removeItem: (k) => {
      try {
        localStorage.removeItem(k);
      } catch {
        /* nothing to remove */
      }
    },
    invoke: isDesktop() ? (command, args) => invokeCommand(command, args) : null,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    dispatch: (message) =>
      window.dispatchEvent(new CustomEvent(SAVE_ERROR_EVENT, { detail: message })),
  };
}

const stores = new Map<string, NativeLimitsStore>();

/** One store per mode for the page's lifetime; the first user starts its native read. */
export function nativeLimitsStore(mode: string): NativeLimitsStore {
  let s = stores.get(mode);
  if (!s) {
    s = new NativeLimitsStore(mode, browserDeps());
    stores.set(mode, s);
    void s.start();
  }
  return s;
}

export function useNativeLimitsStore(mode: string) {
  const [store] = useState(() => nativeLimitsStore(mode));
  const info = useSyncExternalStore(
    (fn) => store.subscribe(fn),
    () => store.info,
  );
  return { store, info };
}
