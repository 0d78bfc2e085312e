import { useEffect } from "react";
import type { AppMode, ModeRow } from "../bridge";
import type { TelemetrySnapshot } from "../telemetry/telemetry";
import { lifecycleText, useBackendLifecycle } from "../bridge/backendLifecycle";
import { backendHealth } from "./health";
import { VIEWS } from "./views";

const GONE = {
  dot: "#EF4444",
  accent: "#FCA5A5",
  background: "rgba(239,68,68,0.10)",
  border: "rgba(239,68,68,0.35)",
};

const PARTIAL = {
  dot: "#F59E0B",
  accent: "#FCD34D",
  background: "rgba(245,158,11,0.10)",
  border: "rgba(245,158,11,0.35)",
};

/**
 * The mode banner; in live mode it never claims active telemetry while the backend is away or
 * part of it is not answering.
 */
export function ModeNote({
  mode,
  row,
  snapshot,
}: {
  mode: AppMode;
  row: ModeRow;
  snapshot: TelemetrySnapshot;
}) {
  const health = backendHealth(mode, snapshot);
  // The shell's word on its backend comes first: it knows of a crash before a poll fails.
  const lifecycle = useBackendLifecycle();
  const shell = mode === "live" ? lifecycleText(lifecycle) : null;
  const gone = health === "unreachable" || shell !== null;
  const note = shell
    ? shell.note
    : gone
      ? "The local backend is unreachable. Figures are the last known ones; reconnecting…"
      : health === "starting"
        ? "Waiting for the local backend…"
        : health === "degraded"
          ? `Part of the telemetry is not answering (${snapshot.failedEndpoints.join(", ")}); those figures are stale.`
          : row.note;
  const look = gone ? GONE : health === "degraded" ? PARTIAL : row;
  return (
    <div
      className="mode-note"
      data-testid="mode-note"
      data-health={health}
      role={gone ? "alert" : undefined}
      style={{ borderColor: look.border, background: look.background }}
    >
      <span className="dot" style={{ background: look.dot }} aria-hidden="true" />
      <strong style={{ color: look.accent }}>
        {shell ? shell.label : gone ? "BACKEND UNREACHABLE" : row.label}
      </strong>{" "}
      <span>{note}</span>
    </div>
  );
}

export function windowTitle(viewId: string): string {
  const v = VIEWS.find((x) => x.id === viewId);
  return v && v.id !== "dashboard" ? `${v.label} · Tarn-Monitor` : "Tarn-Monitor Dashboard";
}

/** The window title names the view, so window lists and screen readers say where one is. */
export function useWindowTitle(viewId: string): void {
  useEffect(() => {
    document.title = windowTitle(viewId);
  }, [viewId]);
}
