import { ipc } from "./env";

export type Unsubscribe = () => void;
const noop: Unsubscribe = () => {};

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/**
 * Subscribes to a shell event. The transport may answer the unlisten function directly or as a
 * promise; either way the caller gets one promise of an unsubscribe function.
 */
export function listenEvent(
  event: string,
  handler: (payload: unknown) => void,
): Promise<Unsubscribe> {
  const bridge = ipc();
  if (!bridge) return Promise.resolve(noop);
  try {
    return Promise.resolve(bridge.listen(event, (message) => handler(message?.payload))).then(
      (unlisten) => (typeof unlisten === "function" ? (unlisten as Unsubscribe) : noop),
    );
  } catch (error) {
    return Promise.reject(error);
  }
}

export function onAppModeChanged(handler: (mode: string) => void) {
  return listenEvent("tarn://app-mode-changed", (p) => {
    if (isObject(p) && typeof p.mode === "string") handler(p.mode);
  });
}

export function onCockpitDisplayPrefsChanged(handler: (prefs: Record<string, unknown>) => void) {
  return listenEvent("tarn://cockpit-display-prefs-changed", (p) => {
    if (isObject(p) && isObject(p.prefs)) handler(p.prefs);
  });
}

export function onCockpitProjectScopeChanged(handler: (scope: Record<string, unknown>) => void) {
  return listenEvent("tarn://cockpit-project-scope-changed", (p) => {
    if (isObject(p) && isObject(p.scope)) handler(p.scope);
  });
}

export function onAssistantContextSnapshot(handler: (payload: Record<string, unknown>) => void) {
  return listenEvent("tarn://assistant-context-snapshot", (p) => {
    if (isObject(p)) handler(p);
  });
}

export const onGhostCopyOpenPaste = (handler: () => void) =>
  listenEvent("tarn://ghost-copy-open-paste", () => handler());
export const onGhostAskCurrentThread = (handler: () => void) =>
  listenEvent("tarn://ghost-ask-current-thread", () => handler());
export const onGhostTogglePagePin = (handler: () => void) =>
  listenEvent("tarn://ghost-toggle-page-pin", () => handler());

/** Waits for a subscription and removes it; never throws (teardown paths must not fail). */
export async function cleanupSubscription(subscription: Promise<Unsubscribe>): Promise<void> {
  try {
    const unsubscribe = await subscription;
    unsubscribe();
  } catch (error) {
    console.warn("[tarn] event subscription cleanup failed", error);
  }
}
