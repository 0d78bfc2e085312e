import type { ReactNode, Ref } from "react";
import type { PartialInputHTMLAttributes } from "preact";

export function Card({
  title,
  children,
  actions,
  className,
}: {
  title?: string;
  children: ReactNode;
  actions?: ReactNode;
  className?: string;
}) {
  return (
    <section className={`card ${className ?? ""}`} aria-label={title}>
      {(title || actions) && (
        <header className="card-head">
          {title && <h2>{title}</h2>}
          {actions && <div className="card-actions">{actions}</div>}
        </header>
      )}
      {children}
    </section>
  );
}

export function Stat({
  label,
  value,
  hint,
  testId,
}: {
  label: string;
  value: ReactNode;
  hint?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="stat" data-testid={testId}>
      <div className="stat-label">{label}</div>
      <div className="stat-value mono">{value}</div>
      {hint && <div className="stat-hint">{hint}</div>}
    </div>
  );
}

/** "--" while a figure was never known, and a "stale" mark while its endpoint is failing. */
export function Figure({
  state,
  children,
}: {
  state: "fresh" | "stale" | "unknown";
  children: ReactNode;
}) {
  if (state === "unknown") return <>--</>;
  return (
    <>
      {children}
      {state === "stale" && (
        <span className="stale-mark" title="Last known value; its endpoint is not answering">
          {" "}
          · stale
        </span>
      )}
    </>
  );
}

/**
 * The line above figures that are not current: "unknown" when their read never answered,
 * "stale" (with the time they are from) when it stopped answering. Nothing when they are fresh.
 */
export function FreshnessNote({
  state,
  what,
  since,
}: {
  state: "fresh" | "stale" | "unknown";
  what: string;
  since: number | null;
}) {
  if (state === "fresh") return null;
  return (
    <p
      className={state === "stale" ? "error" : "muted"}
      data-testid="freshness-note"
      data-state={state}
    >
      {state === "stale"
        ? `STALE · ${what} as last known${since ? ` at ${new Date(since).toLocaleTimeString()}` : ""}; the backend is not answering for them.`
        : `UNKNOWN · ${what} are not known: the backend has not answered for them yet.`}
    </p>
  );
}

export function EmptyState({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="empty" role="note">
      <h3>{title}</h3>
      <p>{children}</p>
    </div>
  );
}

export function StatusLine({
  text,
  tone = "info",
}: {
  text: string | null;
  tone?: "info" | "error" | "ok";
}) {
  if (!text) return null;
  return (
    <p className={`status-line ${tone}`} role={tone === "error" ? "alert" : "status"}>
      {text}
    </p>
  );
}

/** A masked four-digit PIN field; anything but digits is dropped as it is typed. */
export function PinInput({
  value,
  onChange,
  ref,
  ...rest
}: Pick<PartialInputHTMLAttributes<HTMLInputElement>, "autoComplete" | "onKeyDown"> & {
  "data-testid"?: string;
  value: string;
  onChange: (pin: string) => void;
  ref?: Ref<HTMLInputElement>;
}) {
  return (
    <input
      ref={ref}
      type="password"
      inputMode="numeric"
      maxLength={4}
      {...rest}
      value={value}
      onChange={(e) => onChange(e.currentTarget.value.replace(/\D/g, ""))}
    />
  );
}

export function fmtInt(n: unknown): string {
  return typeof n === "number" && Number.isFinite(n) ? Math.round(n).toLocaleString("en-US") : "--";
}

export function ago(ms: number, now = Date.now()): string {
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.round(s / 60)}m ago`;
  if (s < 48 * 3600) return `${Math.round(s / 3600)}h ago`;
  return `${Math.round(s / 86400)}d ago`;
}

/** Host and port of the backend base URL, for the pages that tell users where to point clients. */
export function backendAddress(base: string): { base: string; host: string; port: string } {
  try {
    const u = new URL(base);
    const port = u.port || (u.protocol === "https:" ? "443" : "80");
    return { base: `${u.protocol}//${u.host}`, host: u.hostname, port };
  } catch {
    return { base, host: "--", port: "--" };
  }
}

/** Nested diagnostics as rows of dotted keys and readable values. */
export function flattenDiagnostics(value: unknown, prefix = ""): [string, string][] {
  if (value === null || typeof value !== "object")
    return [[prefix || "value", value === null || value === undefined ? "--" : String(value)]];
  const entries = Array.isArray(value)
    ? value.map((v, i) => [String(i), v] as const)
    : Object.entries(value as Record<string, unknown>);
  if (!entries.length) return [[prefix || "value", Array.isArray(value) ? "none" : "--"]];
  return entries.flatMap(([k, v]) => flattenDiagnostics(v, prefix ? `${prefix}.${k}` : k));
}

export function DiagnosticsTable({ value, label }: { value: unknown; label: string }) {
  return (
    <table className="table diagnostics" aria-label={label} data-testid="diagnostics-table">
      <tbody>
        {flattenDiagnostics(value).map(([k, v]) => (
          <tr key={k}>
            <th scope="row" className="mono small">
              {k}
            </th>
            <td className="mono small">{v}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
