import { useEffect, useRef, useState } from "react";
import type { TelemetrySnapshot } from "../telemetry/telemetry";
import { alertLight, providerColor } from "./values";

const PING_MS = 1500;
const ALERT_TONES = { critical: "#F87171", warning: "#FBBF24", clear: "rgba(255,255,255,0.18)" };

export function SignalLights({
  s,
  prefs,
}: {
  s: TelemetrySnapshot;
  prefs: Record<string, unknown>;
}) {
  const [ping, setPing] = useState(false);
  const lastKey = useRef<unknown>(s.latestCallTimestamp);
  useEffect(() => {
    const key = s.latestCallTimestamp;
    if (key === null || key === lastKey.current) return;
    lastKey.current = key;
    setPing(true);
    const t = setTimeout(() => setPing(false), PING_MS);
    return () => clearTimeout(t);
  }, [s.latestCallTimestamp]);
  if (prefs.enableSignalGlow === false) return null;
  const api = providerColor(s.apiActiveModel, s.providerMetrics);
  const frontier = providerColor(s.frontierActiveModel, s.providerMetrics);
  const alert = alertLight(s);
  const split = prefs.splitSignalSources !== false;
  const dot = (color: string | null, label: string, extra = "") => (
    <span
      className={`signal-light ${extra}`}
      title={label}
      data-light={label}
      style={{ background: color ?? "rgba(255,255,255,0.12)" }}
    />
  );
  return (
    <div className="signal-lights" aria-label="Signal lights">
      {dot(api, "API")}
      {split && dot(frontier, "FRONTIER")}
      {prefs.enableNotificationSignal !== false &&
        dot(ALERT_TONES[alert], `ALERT ${alert}`, alert !== "clear" ? "pulse" : "")}
      {prefs.enablePingLight !== false &&
        dot(ping ? "#22D3EE" : null, "DRIVER", ping ? "ping" : "")}
    </div>
  );
}
