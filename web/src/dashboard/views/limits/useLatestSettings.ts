import { useState } from "react";
import { isRecord } from "../../../telemetry/settings";

/**
 * How far the settings have come: every stored change moves at least one revision on and none
 * back, so of two copies of the settings the one with the larger total is the newer.
 */
export function settingsProgress(s: Record<string, unknown> | null): number {
  if (!s || typeof s.limits_revision !== "number") return -1;
  const keys = isRecord(s.settings_revisions) ? Object.values(s.settings_revisions) : [];
  return keys.reduce<number>((n, v) => n + (typeof v === "number" ? v : 0), s.limits_revision);
}

/**
 * The polled settings, or the answer of this page's own last save while the poll has not caught
 * up with it, so a second edit right after a save starts from the saved revision.
 */
export function useLatestSettings(polled: Record<string, unknown>) {
  const [adopted, setAdopted] = useState<Record<string, unknown> | null>(null);
  const current =
    adopted && settingsProgress(adopted) > settingsProgress(polled) ? adopted : polled;
  const adopt = (answer: unknown) => {
    if (isRecord(answer) && typeof answer.limits_revision === "number") setAdopted(answer);
  };
  return [current, adopt] as const;
}
