import { useEffect, useState } from "react";
import type { ViewProps } from "../viewProps";
import { apiUrl, withTokenQuery } from "../../bridge";
import { getJson, mergeFeed, terminalEntries } from "../api";
import { terminalTitle } from "../views";

type StreamState = "connecting" | "open" | "reconnecting";

export const RECONNECT_FIRST_MS = 1000;
export const RECONNECT_MAX_MS = 15_000;

function line(e: Record<string, unknown>): string {
  const text = e.message ?? e.text ?? e.line ?? e.summary;
  return typeof text === "string" ? text : JSON.stringify(e);
}

function entryTime(e: Record<string, unknown>): string {
  const t = e.ts ?? e.timestamp;
  const ms = typeof t === "number" ? t : typeof t === "string" ? Date.parse(t) : NaN;
  return Number.isFinite(ms) ? new Date(ms).toLocaleTimeString() : "";
}

const STATE_TEXT: Record<StreamState, string> = {
  connecting: "connecting…",
  open: "open",
  reconnecting: "backend unreachable — reconnecting",
};

export default function TerminalView({ mode }: ViewProps) {
  const [entries, setEntries] = useState<Record<string, unknown>[]>([]);
  const [state, setState] = useState<StreamState>("connecting");

  useEffect(() => {
    let alive = true;
    let source: EventSource | null = null;
    let retry: ReturnType<typeof setTimeout> | null = null;
    let delay = RECONNECT_FIRST_MS;
    // The history is read again on every (re)connection, so what happened while the stream was
    // down shows up; entries already on screen are not repeated.
    const loadRecent = () =>
      void getJson(
        `/terminal/recent?count=80&mode=${encodeURIComponent(mode)}`,
        "terminal unavailable",
      ).then((r) => {
        if (alive && r.ok) setEntries((prev) => mergeFeed(prev, terminalEntries(r.data)));
      });
    const connect = () => {
      if (!alive) return;
      if (typeof EventSource === "undefined") {
        loadRecent();
        setState("reconnecting");
        return;
      }
      setState((s) => (s === "open" ? "reconnecting" : s));
      source = new EventSource(
        withTokenQuery(apiUrl(`/stream/terminal?mode=${encodeURIComponent(mode)}`)),
      );
      source.onopen = () => {
        if (!alive) return;
        delay = RECONNECT_FIRST_MS;
        setState("open");
        loadRecent();
      };
      source.onerror = () => {
        if (!alive) return;
        // One retry loop of our own (the browser's gives up for good on some failures).
        source?.close();
        source = null;
        setState("reconnecting");
        retry = setTimeout(connect, delay);
        delay = Math.min(delay * 2, RECONNECT_MAX_MS);
      };
      source.onmessage = (event) => {
        let parsed: unknown;
        try {
          parsed = JSON.parse(event.data);
        } catch {
          return;
        }
        if (!alive || typeof parsed !== "object" || parsed === null) return;
        setEntries((prev) => mergeFeed(prev, [parsed as Record<string, unknown>]));
      };
    };
    loadRecent();
    connect();
    return () => {
      alive = false;
      if (retry !== null) clearTimeout(retry);
      source?.close();
    };
  }, [mode]);

  return (
    <div className="view-body">
      <h1>{terminalTitle(mode)}</h1>
      <p
        className={state === "reconnecting" ? "error" : "muted"}
        data-testid="stream-state"
        data-state={state}
        role={state === "reconnecting" ? "status" : undefined}
      >
        Stream: {STATE_TEXT[state]}
      </p>
      <ol className="terminal mono" data-testid="terminal" aria-label="Terminal feed">
        {entries.map((e, i) => (
          <li
            key={String(e.id ?? "") + String(e.ts ?? i)}
            className={typeof e.level === "string" ? e.level : ""}
          >
            {entryTime(e) && <span className="ts">{entryTime(e)} </span>}
            {line(e)}
          </li>
        ))}
      </ol>
    </div>
  );
}
