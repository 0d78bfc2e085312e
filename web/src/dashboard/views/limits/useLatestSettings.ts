import { useState } from "react";
import { isRecord } from "../../../telemetry/settings";

const revisionOf = (s: Record<string, unknown> | null) =>
  s && typeof s.limits_revision === "number" ? s.limits_revision : -1;

/**
 * The polled settings, or the answer of this page's own last save while the poll has not caught
 * up with it, so a second edit right after a save starts from the saved revision.
 */
export function useLatestSettings(polled: Record<string, unknown>) {
  const [adopted, setAdopted] = useState<Record<string, unknown> | null>(null);
  const current = adopted && revisionOf(adopted) > revisionOf(polled) ? adopted : polled;
  const adopt = (answer: unknown) => {
    if (isRecord(answer) && typeof answer.limits_revision === "number") setAdopted(answer);
  };
  return [current, adopt] as const;
}
