// The live proof that resident desktop alerts work: a real spend warning, measured in live mode,
// posted natively while the main window was hidden. Anything less is rejected with the first
// requirement it misses, and a pass of another session is history, not proof.
import type { AlertRecord } from "./derive";

export const PROOF_RECORD_KEY = "tarn_live_warning_proof_record_v1";

export interface ProofCandidate {
  armed: boolean;
  sessionId: string | null;
  appMode: string;
  /** The kind of alert the backend raised ("budget_warning" is the global spend warning). */
  kind: string | null;
  record: AlertRecord | null;
  /** The warning threshold and the measured spend behind the record. */
  warning: number;
  spend: number | null;
  backgroundMonitoring: boolean;
  /** The main window's visibility as the shell reported it, or null when it could not say. */
  windowVisible: boolean | null;
  documentHidden: boolean;
  postStatus: string | null;
}

export interface Residence {
  hidden: boolean;
  source: string;
}

export function residence(
  c: Pick<ProofCandidate, "backgroundMonitoring" | "windowVisible" | "documentHidden">,
): Residence {
  if (!c.backgroundMonitoring) return { hidden: false, source: "background_monitoring_off" };
  if (c.windowVisible !== null)
    return { hidden: !c.windowVisible, source: "desktop_current_window_is_visible" };
  return { hidden: c.documentHidden, source: "document_visibility_fallback" };
}

export type ProofOutcome =
  { ok: true; record: Record<string, unknown> } | { ok: false; reason: string };

export function evaluateLiveProof(c: ProofCandidate, nowIso: string): ProofOutcome {
  const r = c.record;
  const fail = (reason: string): ProofOutcome => ({ ok: false, reason });
  if (!c.armed) return fail("Live warning proof is not armed.");
  if (!c.sessionId) return fail("Live warning proof requires a session id.");
  if (c.appMode !== "live") return fail("Live warning proof requires app mode Live.");
  if (c.kind !== null && c.kind !== "budget_warning")
    return fail("Candidate is not a Live spend warning.");
  if (!r) return fail("Live warning notification evidence is missing.");
  if (r.level !== "warning") return fail("Live proof requires warning level, not limit or smoke.");
  if (!r.notificationRendered)
    return fail("Live proof requires a rendered production warning notification.");
  if (r.truthState !== "live_measured_enforced")
    return fail("Live proof requires live_measured_enforced truth state.");
  if (r.sourceClass !== "api_measured")
    return fail("Live proof requires api_measured source class.");
  if (!(c.warning > 0) || c.spend === null || c.spend < c.warning)
    return fail("Live proof requires real warning threshold evidence.");
  const where = residence(c);
  if (!where.hidden) return fail("Live proof requires hidden/resident evidence.");
  if (c.postStatus !== "posted_local") return fail("Live proof requires native post acceptance.");
  return {
    ok: true,
    record: {
      timestamp: nowIso,
      sessionId: c.sessionId,
      appMode: "live",
      warningType: "global_budget_warning",
      sourceClass: "api_measured",
      truthState: "live_measured_enforced",
      thresholdCrossed: true,
      hiddenResident: true,
      hiddenResidentSource: where.source,
      nativePostStatus: "posted_local",
      alertKey: r.key,
    },
  };
}

/** What the proof rung says, from the stored record and this page load's session. */
export function liveProofState(
  stored: unknown,
  sessionId: string,
  armed: boolean,
): "proven" | "historical" | "armed" | "none" {
  const s =
    typeof stored === "object" && stored !== null ? (stored as Record<string, unknown>) : null;
  if (s && s.sessionId === sessionId) return "proven";
  if (armed) return "armed";
  return s ? "historical" : "none";
}
