import { useEffect, useState, useSyncExternalStore } from "react";
import { adoptApiBase, apiBase, onApiBaseChange } from "./env";
import { cleanupSubscription, listenEvent, type Unsubscribe } from "./events";

/**
 * What the desktop shell says about the backend it supervises. "running" until told otherwise;
 * "restarting" between a crash and the restarted backend answering; "stopped" once the shell has
 * given up after repeated crashes (only a restart of the app brings it back).
 */
export type BackendLifecycle =
  | { state: "running" }
  | { state: "restarting"; attempt: number | null; delayMs: number | null; reason: string | null }
  | { state: "stopped"; detail: string | null };

export const BACKEND_EVENTS = {
  restarting: "tarn://backend-restarting",
  restarted: "tarn://backend-restarted",
  stopped: "tarn://backend-stopped",
} as const;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

/** The lifecycle after one shell event; unknown events change nothing. */
export function nextLifecycle(
  current: BackendLifecycle,
  event: string,
  payload: unknown,
): BackendLifecycle {
  const p =
    typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>) : {};
  if (event === BACKEND_EVENTS.restarting)
    return {
      state: "restarting",
      attempt: num(p.attempt),
      delayMs: num(p.delayMs),
      reason: text(p.reason),
    };
  if (event === BACKEND_EVENTS.restarted) return { state: "running" };
  if (event === BACKEND_EVENTS.stopped) return { state: "stopped", detail: text(p.detail) };
  return current;
}

/** The banner for a lifecycle other than "running": a label and the sentence after it. */
export function lifecycleText(l: BackendLifecycle): { label: string; note: string } | null {
  if (l.state === "restarting") {
    const attempt = l.attempt !== null ? ` (attempt ${l.attempt})` : "";
    const why = l.reason ? `: ${l.reason}` : "";
    return {
      label: "BACKEND RESTARTING",
      note: `The local backend stopped${why}; the desktop shell is starting it again${attempt}. Figures are the last known ones.`,
    };
  }
  if (l.state === "stopped")
    return {
      label: "BACKEND STOPPED",
      note: `${l.detail ?? "It kept crashing, so the desktop shell stopped restarting it."} Restart Tarn-Monitor to try again.`,
    };
  return null;
}

/** Follows the shell's backend events for as long as the component is mounted. */
export function useBackendLifecycle(): BackendLifecycle {
  const [lifecycle, setLifecycle] = useState<BackendLifecycle>({ state: "running" });
  useEffect(() => {
    const subs = Object.values(BACKEND_EVENTS).map((event) =>
      listenEvent(event, (payload) => setLifecycle((cur) => nextLifecycle(cur, event, payload))),
    );
    return () => subs.forEach((s) => void cleanupSubscription(s));
  }, []);
  return lifecycle;
}

/**
 * Makes this page follow the backend to a new address: a restarted backend whose old port was
 * taken meanwhile listens elsewhere, and the shell's restart event says where. Every request
 * built from apiUrl()/apiBase() after the event goes there.
 */
export function followBackendRestarts(): Promise<Unsubscribe> {
  return listenEvent(BACKEND_EVENTS.restarted, (payload) => {
    if (typeof payload === "object" && payload !== null)
      adoptApiBase((payload as Record<string, unknown>).apiBase);
  });
}

/** The backend's base address, re-rendering when a restart moved it. */
export function useApiBase(): string {
  return useSyncExternalStore(onApiBaseChange, apiBase);
}
