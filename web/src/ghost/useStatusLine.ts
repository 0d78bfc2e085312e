import { useEffect, useState } from "react";
import {
  isFinalPhase,
  statusMessage,
  type InsertionOutcome,
  type StatusMessage,
} from "../handoff/insertion";

export interface Status extends StatusMessage {
  untilMs: number;
  userHeld: boolean;
}

export type ShowText = (
  message: string,
  tone?: StatusMessage["tone"],
  durationMs?: number,
  detail?: string | null,
) => void;

// Read only from event handlers and effects.
export const clockMs = () => Date.now();

/** The Ghost's one status line: what the user caused, and the relayed progress of an insertion. */
export function useStatusLine() {
  const [status, setStatus] = useState<Status | null>(null);
  const show = (m: StatusMessage, userHeld = true) => {
    setStatus({ ...m, untilMs: clockMs() + m.durationMs, userHeld });
  };
  const showText: ShowText = (message, tone = "accent", durationMs = 2400, detail = null) =>
    show({ message, detail, tone, durationMs });
  useEffect(() => {
    if (!status) return;
    const t = setTimeout(
      () => setStatus((s) => (s === status ? null : s)),
      Math.max(0, status.untilMs - Date.now()),
    );
    return () => clearTimeout(t);
  }, [status]);
  const relay = (
    o: InsertionOutcome,
    name: string | null,
    flow: "ask" | "copy_open",
    same = false,
  ) => {
    const m = statusMessage(o.phase, name, o.reason, flow, same);
    setStatus((cur) => {
      // A message the user just caused holds its time against relayed progress; a final one wins.
      if (
        cur &&
        cur.userHeld &&
        !isFinalPhase(o.phase) &&
        cur.untilMs > Date.now() &&
        cur.message !== m.message
      )
        return cur;
      return { ...m, untilMs: Date.now() + m.durationMs, userHeld: false };
    });
  };
  return { status, show, showText, relay };
}
