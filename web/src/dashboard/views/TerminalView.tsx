import { useEffect, useState } from "react";
import type { ViewProps } from "../App";
import { apiUrl, withTokenQuery } from "../../bridge";
import { appendCapped, getJson, terminalEntries } from "../api";
import { terminalTitle } from "../views";

type StreamState = "connecting" | "open" | "error";

function line(e: Record<string, unknown>): string {
  const text = e.message ?? e.text ?? e.line ?? e.summary;
  return typeof text === "string" ? text : JSON.stringify(e);
}

function entryTime(e: Record<string, unknown>): string {
  const t = e.ts ?? e.timestamp;
  if (typeof t === "number") return new Date(t).toLocaleTimeString();
  return typeof t === "string" ? t.slice(11, 19) : "";
}

export default function TerminalView({ mode }: ViewProps) {
  const [entries, setEntries] = useState<Record<string, unknown>[]>([]);
  const [state, setState] = useState<StreamState>(() =>
    typeof EventSource === "undefined" ? "error" : "connecting",
  );

  useEffect(() => {
    let alive = true;
    let source: EventSource | null = null;
    void getJson(
      `/terminal/recent?count=80&mode=${encodeURIComponent(mode)}`,
      "terminal unavailable",
    ).then((r) => {
      if (alive && r.ok) setEntries((prev) => appendCapped(terminalEntries(r.data), prev));
    });
    if (typeof EventSource !== "undefined") {
      source = new EventSource(
        withTokenQuery(apiUrl(`/stream/terminal?mode=${encodeURIComponent(mode)}`)),
      );
      source.onopen = () => alive && setState("open");
      source.onerror = () =>
        alive && setState(source?.readyState === EventSource.CLOSED ? "error" : "connecting");
      source.onmessage = (event) => {
        let parsed: unknown;
        try {
          parsed = JSON.parse(event.data);
        } catch {
          return;
        }
        if (!alive || typeof parsed !== "object" || parsed === null) return;
        setEntries((prev) => appendCapped(prev, [parsed as Record<string, unknown>]));
      };
    }
    return () => {
      alive = false;
      source?.close();
    };
  }, [mode]);

  return (
    <div className="view-body">
      <h1>{terminalTitle(mode)}</h1>
      <p className="muted" data-testid="stream-state" data-state={state}>
        Stream: {state}
      </p>
      <ol className="terminal mono" data-testid="terminal" aria-label="Terminal feed">
        {entries.map((e, i) => (
          <li key={i} className={typeof e.level === "string" ? e.level : ""}>
            {entryTime(e) && <span className="ts">{entryTime(e)} </span>}
            {line(e)}
          </li>
        ))}
      </ol>
    </div>
  );
}
