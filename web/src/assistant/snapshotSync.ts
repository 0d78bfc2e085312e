// The two ends of the snapshot protocol, over the browser and the shell.
import { listenEvent, loadAssistantContextSnapshot, setAssistantContextSnapshot } from "../bridge";
import { readStorage, writeStorage } from "../bridge/storage";
import { VisibilityPoller } from "../telemetry/poller";
import {
  ACTIVE_NAV_KEY,
  CHANNEL_NAME,
  HIDDEN_PUBLISH_EVERY_MS,
  PUBLISH_EVERY_MS,
  SNAPSHOT_EVENT,
  SNAPSHOT_KEY,
  acceptSnapshot,
  buildSnapshot,
  freshness,
  readSnapshot,
  type ContextSnapshot,
} from "./snapshot";

function channel(): BroadcastChannel | null {
  try {
    return typeof BroadcastChannel === "function" ? new BroadcastChannel(CHANNEL_NAME) : null;
  } catch {
    return null;
  }
}

/** Main window: publishes at once, every 2 s (10 s hidden), on focus, visibility, view and mode changes. */
export function startSnapshotPublisher(
  state: () => { page: string; previous: string | null; mode: string },
) {
  const ch = channel();
  const publish = () => {
    const s = state();
    const snapshot = buildSnapshot({
      currentPage: s.page,
      previousPage: s.previous,
      mode: s.mode,
      now: Date.now(),
      visibility: typeof document !== "undefined" ? document.visibilityState : undefined,
      focused: typeof document !== "undefined" && document.hasFocus ? document.hasFocus() : null,
    });
    writeStorage(ACTIVE_NAV_KEY, snapshot.current_page);
    writeStorage(SNAPSHOT_KEY, JSON.stringify(snapshot));
    try {
      ch?.postMessage({ type: "snapshot", snapshot });
    } catch {
      /* another path still carries it */
    }
    setAssistantContextSnapshot(snapshot).catch((error: unknown) =>
      console.warn("[tarn-assistant-context] desktop snapshot publish failed:", error),
    );
  };
  const onMessage = (e: MessageEvent) => {
    if ((e.data as { type?: unknown } | null)?.type === "request-snapshot") publish();
  };
  ch?.addEventListener("message", onMessage);
  // A hidden main window's view does not change (a change publishes at once), so it only keeps
  // the snapshot fresh for the assistant, at a slower beat that stays inside FRESH_FOR_MS.
  let timer: ReturnType<typeof setInterval> | null = null;
  const beat = () => {
    if (timer !== null) clearInterval(timer);
    timer = setInterval(publish, document.hidden ? HIDDEN_PUBLISH_EVERY_MS : PUBLISH_EVERY_MS);
  };
  const onVisibility = () => {
    publish();
    beat();
  };
  beat();
  window.addEventListener("focus", publish);
  document.addEventListener("visibilitychange", onVisibility);
  publish();
  return {
    publish,
    stop() {
      if (timer !== null) clearInterval(timer);
      window.removeEventListener("focus", publish);
      document.removeEventListener("visibilitychange", onVisibility);
      ch?.removeEventListener("message", onMessage);
      ch?.close();
    },
  };
}

/** Assistant: takes a snapshot from every path; the newest wins. */
export function startSnapshotConsumer(onChange: (held: ContextSnapshot | null) => void) {
  const ch = channel();
  let held: ContextSnapshot | null = readSnapshot(readStorage(SNAPSHOT_KEY));
  const offer = (value: unknown) => {
    const next = acceptSnapshot(held, readSnapshot(value));
    if (next === held) return;
    held = next;
    writeStorage(SNAPSHOT_KEY, JSON.stringify(next));
    onChange(held);
  };
  const poll = () => {
    loadAssistantContextSnapshot()
      .then(offer)
      .catch(() => {
        /* the other paths keep working */
      });
  };
  const tick = () => {
    poll();
    if (freshness(held, readStorage(ACTIVE_NAV_KEY), Date.now()).status !== "current") {
      try {
        ch?.postMessage({ type: "request-snapshot", source: "detached_assistant" });
      } catch {
        /* ignored */
      }
    }
    onChange(held);
  };
  const onMessage = (e: MessageEvent) => {
    const d = e.data as { type?: unknown; snapshot?: unknown } | null;
    if (d?.type === "snapshot") offer(d.snapshot);
  };
  const onStorage = (e: StorageEvent) => {
    if (e.key === SNAPSHOT_KEY) offer(e.newValue);
  };
  ch?.addEventListener("message", onMessage);
  window.addEventListener("storage", onStorage);
  window.addEventListener("focus", poll);
  let unlisten: (() => void) | null = null;
  let stopped = false;
  listenEvent(SNAPSHOT_EVENT, offer)
    .then((u) => (stopped ? u() : (unlisten = u)))
    .catch(() => {});
  // Ticks only while shown, and at once on being shown; a prewarmed, hidden assistant still takes
  // one snapshot now, so its first frame has one. Pushed snapshots arrive while hidden too.
  const ticker = new VisibilityPoller(tick, PUBLISH_EVERY_MS);
  ticker.start();
  if (document.hidden) tick();
  return {
    held: () => held,
    stop() {
      stopped = true;
      ticker.stop();
      unlisten?.();
      ch?.removeEventListener("message", onMessage);
      ch?.close();
      window.removeEventListener("storage", onStorage);
      window.removeEventListener("focus", poll);
    },
  };
}
