import { useCallback, useEffect, useRef, useState } from "react";
import { VisibilityPoller } from "./poller";
import {
  deriveSnapshot,
  failedSnapshot,
  initialSnapshot,
  localDateKey,
  pollOnce,
  staleness,
  type Staleness,
  type TelemetrySnapshot,
} from "./telemetry";

export interface TelemetryOptions {
  intervalMs?: number;
  enabled?: boolean;
}

export interface TelemetryState {
  snapshot: TelemetrySnapshot;
  staleness: Staleness;
  refresh: () => void;
}

export function useCockpitTelemetry({
  intervalMs = 3000,
  enabled = true,
}: TelemetryOptions = {}): TelemetryState {
  const [snapshot, setSnapshot] = useState<TelemetrySnapshot>(initialSnapshot);
  const poller = useRef<VisibilityPoller | null>(null);

  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    // Polls are not cancelled by the next tick; the last one to finish wins.
    const run = async () => {
      try {
        const answers = await pollOnce(Date.now());
        if (!alive) return;
        setSnapshot((prev) => {
          try {
            return deriveSnapshot(prev, answers, {
              nowMs: Date.now(),
              today: localDateKey(new Date()),
            });
          } catch (error) {
            return failedSnapshot(prev, error);
          }
        });
      } catch (error) {
        if (alive) setSnapshot((prev) => failedSnapshot(prev, error));
      }
    };
    const p = new VisibilityPoller(run, intervalMs);
    poller.current = p;
    p.start();
    return () => {
      alive = false;
      p.stop();
      poller.current = null;
    };
  }, [enabled, intervalMs]);

  const refresh = useCallback(() => poller.current?.runNow(), []);
  return { snapshot, staleness: staleness(snapshot.lastSyncMs, Date.now()), refresh };
}
