import { useEffect, useEffectEvent, useState } from "react";
import {
  cleanupSubscription,
  onGhostAskCurrentThread,
  onGhostCopyOpenPaste,
  onGhostTogglePagePin,
} from "../bridge";
import { TriggerGate, triggerForKey, type TriggerKind } from "./model";
import { clockMs } from "./useStatusLine";

/**
 * The Ghost's three actions as the shell's shortcuts, the window's keys and its buttons raise
 * them, through one gate that drops a repeat of the same action within a moment; Escape closes
 * what is open.
 */
export function useGhostTriggers(run: (kind: TriggerKind) => void, onEscape: () => void) {
  const [gate] = useState(() => new TriggerGate());
  const trigger = (kind: TriggerKind) => {
    if (gate.accept(kind, clockMs())) run(kind);
  };
  const onTrigger = useEffectEvent((kind: TriggerKind) => trigger(kind));
  const onEscapeKey = useEffectEvent(() => onEscape());
  useEffect(() => {
    const subs = [
      onGhostAskCurrentThread(() => onTrigger("askThread")),
      onGhostCopyOpenPaste(() => onTrigger("copyOpen")),
      onGhostTogglePagePin(() => onTrigger("togglePin")),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        onEscapeKey();
        return;
      }
      const kind = triggerForKey(e, /Win/i.test(navigator.platform));
      if (kind) {
        e.preventDefault();
        onTrigger(kind);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      subs.forEach((s) => void cleanupSubscription(s));
    };
  }, []);
  return trigger;
}
