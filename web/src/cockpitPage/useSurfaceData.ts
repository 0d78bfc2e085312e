import { useEffect, useState } from "react";
import { useAppMode, type AppMode } from "../bridge";
import { readStorageJson } from "../bridge/storage";
import { demoSnapshot, normalizeSandboxState } from "../telemetry/demo";
import { staleness, type Staleness, type TelemetrySnapshot } from "../telemetry/telemetry";
import { useCockpitTelemetry } from "../telemetry/useTelemetry";
import { VisibilityPoller } from "../telemetry/poller";

export const SANDBOX_OVERRIDES_KEY = "tarn_sandbox_overrides";
export const DEMO_PERIOD_MS = 5000;
// Work started by becoming visible waits this long, so a shown window paints what it already
// has first (the demo figures and the clock do not need to change on the first frame).
export const AFTER_SHOW_MS = 150;

const afterShow = (task: () => void) => {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return () => {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      task();
    }, AFTER_SHOW_MS);
  };
};

export interface SurfaceData {
  mode: AppMode;
  liveMode: boolean;
  snapshot: TelemetrySnapshot;
  staleness: Staleness;
  /** Age of the last successful poll, for labels that count it. */
  nowMs: number;
}

function demoFor(mode: Exclude<AppMode, "live">): TelemetrySnapshot {
  const sandbox =
    mode === "sandbox" ? normalizeSandboxState(readStorageJson(SANDBOX_OVERRIDES_KEY)) : undefined;
  return demoSnapshot(mode, Date.now(), sandbox);
}

/** Live telemetry in live mode, the generated demo snapshot in the demo modes (never mixed). */
export function useSurfaceData(intervalMs = 3000, clock = true): SurfaceData {
  const { mode } = useAppMode();
  const liveMode = mode === "live";
  const live = useCockpitTelemetry({ intervalMs, enabled: liveMode });
  const [demo, setDemo] = useState<TelemetrySnapshot | null>(null);
  const [nowMs, setNow] = useState(() => Date.now());

  useEffect(() => {
    if (liveMode) return;
    const rebuild = () => setDemo(demoFor(mode));
    rebuild();
    const poller = new VisibilityPoller(afterShow(rebuild), DEMO_PERIOD_MS);
    poller.start();
    const onStorage = (e: StorageEvent) => {
      if (mode === "sandbox" && e.key === SANDBOX_OVERRIDES_KEY) rebuild();
    };
    window.addEventListener("storage", onStorage);
    return () => {
      poller.stop();
      window.removeEventListener("storage", onStorage);
    };
  }, [liveMode, mode]);

  // Ages shown on the surfaces move on even when no poll lands.
  useEffect(() => {
    if (!clock) return;
    const poller = new VisibilityPoller(
      afterShow(() => setNow(Date.now())),
      1000,
    );
    poller.start();
    return () => poller.stop();
  }, [clock]);

  const snapshot = liveMode ? live.snapshot : (demo ?? demoFor(mode as "showcase"));
  return {
    mode,
    liveMode,
    snapshot,
    staleness: liveMode ? staleness(snapshot.lastSyncMs, nowMs) : "fresh",
    nowMs,
  };
}
