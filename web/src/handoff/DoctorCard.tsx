// The Control Center's doctor: which backend this window talks to, whether the extension's
// telemetry reaches it, and a copyable snapshot graded PASS / WATCH / FAIL.
import { useEffect, useState } from "react";
import { apiBase, isDesktop, type AppMode } from "../bridge";
import { copyText } from "./clipboard";
import {
  buildSnapshot,
  fetchDoctorStatus,
  oneLineSummary,
  portLabel,
  reportText,
  runtimeContext,
  type FrontendIdentity,
} from "./doctor";

function controlCenterIdentity(): FrontendIdentity {
  return {
    actualAppId: "tarn-monitor",
    actualAppName: "Tarn-Monitor",
    expectedAppId: "tarn-monitor",
    expectedAppName: "Tarn-Monitor",
    source: isDesktop()
      ? "control_center_desktop_frontend_identity"
      : "control_center_browser_frontend_identity",
    runtimeMode: "production",
    dev: false,
    unavailableReason: null,
    required: true,
  };
}

type Rec = Record<string, unknown>;

export function DoctorCard({ mode }: { mode: AppMode }) {
  const [context, setContext] = useState<Rec | null>(null);
  const [note, setNote] = useState<{
    text: string;
    detail: string | null;
    tone: "ok" | "warn";
  } | null>(null);
  useEffect(() => {
    let alive = true;
    runtimeContext().then((c) => {
      if (!alive) return;
      // Outside the shell there is no port evidence either.
      setContext(
        isDesktop()
          ? c
          : {
              ...c,
              backendPort: {
                status: "unavailable",
                headline: "Backend port evidence is unavailable outside the desktop shell.",
              },
            },
      );
    });
    return () => {
      alive = false;
    };
  }, []);
  useEffect(() => {
    if (!note) return;
    const t = setTimeout(() => setNote(null), note.tone === "ok" ? 2000 : 2600);
    return () => clearTimeout(t);
  }, [note]);

  const copy = async () => {
    try {
      const ctx = context ?? (await runtimeContext());
      const status = await fetchDoctorStatus(apiBase(), mode);
      const snap = buildSnapshot({
        payload: status.payload,
        reachable: status.ok,
        parsed: status.parsed,
        statusError: status.error,
        request: status.request,
        context: ctx,
        frontend: controlCenterIdentity(),
        capturedAtMs: Date.now(),
      });
      if (!(await copyText(reportText(snap)))) throw new Error("Unable to copy doctor snapshot.");
      setNote({ text: "Doctor snapshot copied.", detail: oneLineSummary(snap), tone: "ok" });
    } catch (e) {
      setNote({
        text: e instanceof Error ? e.message : "Unable to copy doctor snapshot.",
        detail: null,
        tone: "warn",
      });
    }
  };

  const port = portLabel((context?.backendPort as Rec | undefined) ?? {});
  const preflight = (context?.preflight as Rec | undefined) ?? {};
  return (
    <section className="card handoff-panel doctor-card" aria-label="Doctor snapshot">
      <header className="card-head">
        <h2>Doctor snapshot</h2>
        <button type="button" onClick={() => void copy()}>
          COPY DOCTOR SNAPSHOT
        </button>
      </header>
      <p className="small">
        API base: <span className="mono">{String(context?.apiBase ?? "unavailable")}</span>
      </p>
      <p className="small">
        Backend owner: {String(preflight.headline ?? "Backend owner evidence unavailable.")}
      </p>
      <p className="small" title={port.detail ?? undefined}>
        Backend port:{" "}
        <b className={port.tone === "fail" ? "warn" : port.tone === "ok" ? "ok" : "muted"}>
          {port.text}
        </b>
      </p>
      {note && (
        <p className={`status-line ${note.tone}`} role="status">
          <b>{note.text}</b> {note.detail && <span className="mono">{note.detail}</span>}
        </p>
      )}
    </section>
  );
}
