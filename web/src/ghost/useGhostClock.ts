import { useEffect, useRef, useState } from "react";
import { VisibilityPoller } from "../telemetry/poller";
import { READINESS_RANK, type Readiness } from "./model";

/** The time the ages are shown against: it moves on once a second, not at all while hidden. */
export function useSecondClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const clock = new VisibilityPoller(() => setNow(Date.now()), 1000);
    clock.start();
    return () => clock.stop();
  }, []);
  return now;
}

/** True for a moment after the readiness rises to WATCH or beyond. */
export function useEscalation(state: Readiness): boolean {
  const [escalating, setEscalating] = useState(false);
  const lastRank = useRef(0);
  useEffect(() => {
    const rank = READINESS_RANK[state];
    const rose = rank >= 2 && rank > lastRank.current;
    lastRank.current = rank;
    if (!rose) return;
    setEscalating(true);
    const t = setTimeout(() => setEscalating(false), 1800);
    return () => clearTimeout(t);
  }, [state]);
  return escalating;
}
