import { useEffect, useState } from "react";
import { invokeCommand } from "./commands";

/** The global shortcuts the desktop shell registers, by their key in its shortcuts file. */
export type ShortcutKey =
  | "miniCockpit"
  | "cockpit"
  | "halo"
  | "ghost"
  | "ghostCopyOpenPaste"
  | "ghostAskCurrentThread"
  | "ghostTogglePagePin"
  | "assistant";

export type ShortcutChords = Record<ShortcutKey, string | null>;

const KEYS: ShortcutKey[] = [
  "miniCockpit",
  "cockpit",
  "halo",
  "ghost",
  "ghostCopyOpenPaste",
  "ghostAskCurrentThread",
  "ghostTogglePagePin",
  "assistant",
];

/** No chord known: outside the shell, or before it answered. */
export const NO_CHORDS: ShortcutChords = Object.fromEntries(
  KEYS.map((k) => [k, null]),
) as ShortcutChords;

/**
 * The chords in force from the shell's answer: a chord the user switched off (null) or an
 * answer that is not a chord text shows no hint, so a page never names a key that does nothing.
 */
export function chordsFrom(answer: unknown): ShortcutChords {
  const a =
    typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  return Object.fromEntries(
    KEYS.map((k) => {
      const v = a[k];
      return [k, typeof v === "string" && v.trim() !== "" && v.length <= 40 ? v : null];
    }),
  ) as ShortcutChords;
}

/** The hint after a label, e.g. "Toggle HALO (Super+Shift+H)"; the bare label without a chord. */
export function withChord(label: string, chord: string | null): string {
  return chord ? `${label} (${chord})` : label;
}

/** Asks the shell once for the chords in force. */
export function useShortcutChords(): ShortcutChords {
  const [chords, setChords] = useState<ShortcutChords>(NO_CHORDS);
  useEffect(() => {
    let live = true;
    invokeCommand("get_global_shortcuts")
      .then((answer) => {
        if (live && answer !== null) setChords(chordsFrom(answer));
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return chords;
}
