import { useEffect, useRef, useState } from "react";
import { apiUrl, useAppMode } from "../bridge";
import { readStorageJson, writeStorage } from "../bridge/storage";
import { VisibilityPoller } from "../telemetry/poller";
import type { AgentProvider, AgentReading } from "./usage";
import {
  applyMonotonic,
  demoReadings,
  LAST_TRUSTWORTHY_KEY,
  resolveUsage,
  type ShownTiers,
} from "./usageMemory";

export const USAGE_POLL_MS = 15_000;
export const USAGE_MIN_POLL_MS = 3_000;
export const USAGE_REEVALUATE_MS = 30_000;

async function fetchUsage(): Promise<unknown> {
  try {
    const res = await fetch(apiUrl("/agents/usage"), { cache: "no-store" });
    if (!res.ok) return {};
    return await res.json();
  } catch {
    return {};
  }
}

export interface AgentUsageState {
  readings: AgentReading[];
  demo: boolean;
  nowMs: number;
}

/** Polls the backend's agent usage in live mode; a failure counts as an empty answer. */
export function useAgentUsage(intervalMs = USAGE_POLL_MS): AgentUsageState {
  const { mode } = useAppMode();
  const live = mode === "live";
  const answer = useRef<unknown>(null);
  const shown = useRef<ShownTiers>({});
  const [state, setState] = useState<AgentUsageState>(() => ({
    readings: live ? [] : Object.values(demoReadings(Date.now())),
    demo: !live,
    nowMs: Date.now(),
  }));

  useEffect(() => {
    let alive = true;
    const evaluate = () => {
      const now = Date.now();
      if (!live) {
        setState({ readings: Object.values(demoReadings(now)), demo: true, nowMs: now });
        return;
      }
      if (answer.current === null) return;
      const { readings, remember } = resolveUsage(
        answer.current,
        readStorageJson(LAST_TRUSTWORTHY_KEY),
        now,
      );
      writeStorage(LAST_TRUSTWORTHY_KEY, JSON.stringify(remember));
      const out: AgentReading[] = [];
      for (const p of ["codex", "claude-code"] as AgentProvider[]) {
        const r = applyMonotonic(readings[p], shown.current);
        shown.current = r.shown;
        out.push(r.reading);
      }
      setState({ readings: out, demo: false, nowMs: now });
    };
    const poll = async () => {
      if (!live) return evaluate();
      const a = await fetchUsage();
      if (!alive) return;
      answer.current = a;
      evaluate();
    };
    const poller = new VisibilityPoller(poll, Math.max(USAGE_MIN_POLL_MS, intervalMs));
    const again = new VisibilityPoller(evaluate, USAGE_REEVALUATE_MS);
    poller.start();
    again.start();
    return () => {
      alive = false;
      poller.stop();
      again.stop();
    };
  }, [live, intervalMs]);

  return state;
}
