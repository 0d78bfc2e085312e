// Turns what the Ghost knows into the handoff request's evidence and a doctor snapshot.
import { apiBase } from "../bridge";
import type { TelemetrySnapshot } from "../telemetry/telemetry";
import {
  buildSnapshot,
  fetchDoctorStatus,
  ghostIdentity,
  pageAgeSeconds,
  runtimeContext,
  type DoctorSnapshot,
} from "../handoff/doctor";
import { pageProjectIdentity, type ProjectIdentity } from "../handoff/projectIdentity";
import type { HandoffEvidence } from "../handoff/request";
import type { OpenTarget } from "../handoff/targets";
import type { PressureReading } from "./model";

export interface GhostEvidenceInput {
  mode: string;
  page: Record<string, unknown>;
  pressure: Record<string, unknown> | null;
  reading: PressureReading;
  project: ProjectIdentity;
  target: OpenTarget;
  snapshot: TelemetrySnapshot;
}

export function askEvidence(i: GhostEvidenceInput): HandoffEvidence {
  const now = Date.now();
  const diag = i.snapshot.frontierRuntimeDiagnostics ?? {};
  const model = typeof i.pressure?.model === "string" ? i.pressure.model : null;
  return {
    mode: i.mode,
    project: i.project,
    page: Object.keys(i.page).length ? i.page : null,
    pressure: i.pressure,
    model: {
      provider: typeof i.pressure?.provider === "string" ? i.pressure.provider : null,
      model,
      label: model,
      source: typeof diag.model_readout_source === "string" ? diag.model_readout_source : null,
    },
    readiness: i.reading.state,
    gauge: { fillRatio: i.reading.ratio, evidenceQuality: i.reading.quality, evidenceLabel: null },
    openTarget: i.target,
    heartbeatAgeSeconds:
      typeof diag.seconds_since_last_signal === "number" ? diag.seconds_since_last_signal : null,
    pageAgeSeconds: pageAgeSeconds(i.page.updated_ts, now),
  };
}

export async function buildDoctorForGhost(
  mode: string,
  projects: string[],
  target: OpenTarget,
): Promise<DoctorSnapshot> {
  const [status, context] = await Promise.all([
    fetchDoctorStatus(apiBase(), mode),
    runtimeContext(),
  ]);
  const page = (
    (status.payload as Record<string, unknown> | null)?.context_gauge as
      Record<string, unknown> | undefined
  )?.monitored_page as Record<string, unknown> | undefined;
  return buildSnapshot({
    payload: status.payload,
    reachable: status.ok,
    parsed: status.parsed,
    statusError: status.error,
    request: status.request,
    context,
    frontend: ghostIdentity(),
    capturedAtMs: Date.now(),
    project: pageProjectIdentity(projects, page ?? null),
    openTarget: target,
  });
}
