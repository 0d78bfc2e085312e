// The Ghost's data: telemetry (live from the backend, demo data otherwise) and the monitored
// page's record from "/background/status" for the Ghost's own mode.
import { useEffect, useState } from "react";
import type { AppMode } from "../bridge";
import { useCockpitTelemetry } from "../telemetry/useTelemetry";
import {
  backgroundStatusRequest,
  initialSnapshot,
  type TelemetrySnapshot,
} from "../telemetry/telemetry";
import { demoSnapshot } from "../telemetry/demo";
import { VisibilityPoller } from "../telemetry/poller";

export interface BackgroundStatus {
  gauge: Record<string, unknown> | null;
  frontier: Record<string, unknown> | null;
  pressure: Record<string, unknown> | null;
  fetchedMs: number;
  error: string | null;
}

const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

export function useBackgroundStatus(
  mode: AppMode,
  intervalMs = 3000,
): [BackgroundStatus, () => void, (g: Record<string, unknown>) => void] {
  const [state, setState] = useState<BackgroundStatus>({
    gauge: null,
    frontier: null,
    pressure: null,
    fetchedMs: 0,
    error: null,
  });
  const [poller, setPoller] = useState<VisibilityPoller | null>(null);
  useEffect(() => {
    let alive = true;
    const run = async () => {
      const { url, init } = backgroundStatusRequest(mode, Date.now());
      try {
        const r = await fetch(url, init);
        const j = obj(await r.json());
        if (!alive) return;
        if (!r.ok || !j) throw new Error(`background status unavailable (${r.status})`);
        const frontier = obj(j.frontier);
        const pressure = obj(frontier?.context_pressure);
        setState((prev) => ({
          // A gauge answered by a pin stays in use for 8 s, so a poll in flight does not undo it.
          gauge: prev.fetchedMs > Date.now() ? prev.gauge : obj(j.context_gauge),
          frontier,
          pressure: pressure && pressure.has_signal === true ? pressure : null,
          fetchedMs: Math.max(prev.fetchedMs > Date.now() ? prev.fetchedMs : 0, Date.now() - 1),
          error: null,
        }));
      } catch (e) {
        if (alive)
          setState((prev) => ({ ...prev, error: e instanceof Error ? e.message : String(e) }));
      }
    };
    const p = new VisibilityPoller(run, intervalMs);
    setPoller(p);
    p.start();
    return () => {
      alive = false;
      p.stop();
    };
  }, [mode, intervalMs]);
  const useGauge = (g: Record<string, unknown>) =>
    setState((prev) => ({ ...prev, gauge: g, fetchedMs: Date.now() + 8000 }));
  return [state, () => poller?.runNow(), useGauge];
}

export function useGhostTelemetry(mode: AppMode): TelemetrySnapshot {
  const live = useCockpitTelemetry({ enabled: mode === "live" });
  const [demo, setDemo] = useState<TelemetrySnapshot>(initialSnapshot);
  useEffect(() => {
    if (mode === "live") return;
    const tick = () => setDemo(demoSnapshot(mode, Date.now()));
    tick();
    const poller = new VisibilityPoller(tick, 5000);
    poller.start();
    return () => poller.stop();
  }, [mode]);
  return mode === "live" ? live.snapshot : demo;
}
