// The Ghost menu's diagnostics: the app health summary, and the exported-conversation evidence
// attached to (or cleared from) the monitored thread.
import {
  loadGhostSourceEvidence,
  readGhostSourceEvidenceFile,
  saveGhostSourceEvidence,
  type AppMode,
} from "../bridge";
import { copyText, readClipboard } from "../handoff/clipboard";
import { healthRows, oneLineSummary, reportText, type HealthRow } from "../handoff/doctor";
import type { OpenTarget } from "../handoff/targets";
import { buildDoctorForGhost } from "./evidence";
import { clearEvidence, looksLikePath, matchEvidence, mergeEvidence } from "./sourceEvidence";
import type { ShowText } from "./useStatusLine";

/** Copies the doctor report and returns the rows to show, or null when the copy failed. */
export async function appHealth(
  mode: AppMode,
  projects: string[],
  target: OpenTarget,
  showText: ShowText,
): Promise<HealthRow[] | null> {
  const snap = await buildDoctorForGhost(mode, projects, target);
  const copied = await copyText(reportText(snap));
  if (!copied) {
    showText("COPY FAILED", "crit", 1800, "Doctor snapshot not copied");
    return null;
  }
  showText(
    oneLineSummary(snap),
    snap.result.level === "FAIL" ? "crit" : "ok",
    snap.result.level === "FAIL" ? 1800 : 1500,
  );
  return healthRows(snap);
}

export async function attachEvidence(conversationId: string | null, showText: ShowText) {
  let path = await readClipboard();
  if (!looksLikePath(path)) {
    try {
      path = window.prompt(
        "Path of the exported conversations JSON",
        "/tmp/ghost-source-evidence.json",
      );
    } catch {
      return showText("COPY PATH THEN ATTACH", "warn", 3200);
    }
  }
  if (!path || !path.trim()) return showText("SOURCE PATH REQUIRED", "warn", 2600);
  let file: unknown;
  try {
    file = await readGhostSourceEvidenceFile(path.trim());
    if (file === null)
      return showText(
        "COPY PATH THEN ATTACH",
        "warn",
        3200,
        "Attaching evidence needs the desktop app",
      );
  } catch (e) {
    return showText(
      "INVALID SOURCE EVIDENCE",
      "warn",
      4200,
      e instanceof Error ? e.message : String(e),
    );
  }
  showText("PATH READ OK", "accent", 1200);
  const checked = matchEvidence(file, conversationId, path.trim(), new Date());
  if (!checked.ok) return showText(checked.message, "warn", 4200);
  try {
    await saveGhostSourceEvidence(mergeEvidence(await loadGhostSourceEvidence(), checked.record));
    showText("SOURCE EVIDENCE ATTACHED", "ok", 2600, checked.record.title);
  } catch (e) {
    showText("INVALID SOURCE EVIDENCE", "warn", 4200, e instanceof Error ? e.message : String(e));
  }
}

export async function clearAttached(conversationId: string | null, showText: ShowText) {
  try {
    if (!conversationId) throw new Error("no monitored thread");
    await saveGhostSourceEvidence(clearEvidence(await loadGhostSourceEvidence(), conversationId));
    showText("SOURCE EVIDENCE CLEARED", "ok", 2200);
  } catch {
    showText("SOURCE EVIDENCE CLEAR FAILED", "warn", 2600);
  }
}
