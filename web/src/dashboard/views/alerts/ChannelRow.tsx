import { useState } from "react";
import {
  SEVERITIES,
  SEVERITY_SHORT,
  maskDestination,
  type AlertSettings,
  type ChannelDef,
  type Severity,
} from "../../../alerts/settings";
import {
  categoriesText,
  channelStateLabel,
  channelStatus,
  receiptAnswerText,
  receiptPrecheck,
  RECEIPT_DIGITS,
  secretEntry,
  secretLabel,
  testAnswerText,
  testPrecheck,
} from "../../../alerts/truth";
import { detailOf, sendJson } from "../../api";
import { StatusLine } from "../../ui";

export interface ChannelRowProps {
  def: ChannelDef;
  settings: AlertSettings;
  mode: string;
  status: unknown;
  secrets: unknown;
  save: (change: Record<string, unknown>) => Promise<string | null>;
  reload: () => void;
}

/** A time the backend gives in epoch milliseconds (or ISO text), in the user's local time. */
export function localTime(v: unknown): string | null {
  const t = typeof v === "number" ? v : typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isFinite(t) ? new Date(t).toLocaleString() : null;
}

export const when = (v: unknown) => {
  if (v === null || v === undefined || v === "") return "never";
  if (typeof v === "object") {
    const o = v as Record<string, unknown>;
    return (
      [localTime(o.at ?? o.timestamp), o.event_type, o.outcome ?? o.status, o.detail]
        .filter((x) => x !== undefined && x !== null && x !== "")
        .join(" · ") || "—"
    );
  }
  return localTime(v) ?? String(v);
};

function SecretRow({
  secretKey,
  label,
  secret,
  optional,
  answer,
  mode,
  reload,
}: {
  secretKey: string;
  label: string;
  secret: boolean;
  optional: boolean;
  answer: unknown;
  mode: string;
  reload: () => void;
}) {
  const [value, setValue] = useState("");
  const [msg, setMsg] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  const entry = secretEntry(answer, secretKey) as Record<string, unknown> | null;
  const state = secretLabel(entry, optional);
  const saveSecret = async () => {
    if (!value.trim()) return setMsg({ text: "Paste a value first.", tone: "error" });
    const r = await sendJson(
      "POST",
      `/notifications/secrets/${encodeURIComponent(secretKey)}`,
      { value: value.trim() },
      "secret save",
      { "X-Tarn-Mode": "live" },
    );
    setValue("");
    setMsg(
      r.ok
        ? {
            text: "Saved to the desktop keyring on this computer. It is never shown again — replace or clear it any time.",
            tone: "ok",
          }
        : { text: detailOf(r, `Save failed (${r.status ?? "no answer"}).`), tone: "error" },
    );
    reload();
  };
  const clear = async () => {
    const r = await sendJson(
      "DELETE",
      `/notifications/secrets/${encodeURIComponent(secretKey)}`,
      undefined,
      "secret clear",
      { "X-Tarn-Mode": "live" },
    );
    const d = (r.data ?? {}) as Record<string, unknown>;
    // The backend says whether an environment value now applies in place of the saved one.
    const envApplies = d.environment_fallback === true || d.source === "environment";
    setMsg(
      r.ok
        ? {
            text: envApplies
              ? "Saved value cleared. A backend environment value is still set and now applies."
              : "Saved value cleared.",
            tone: "ok",
          }
        : { text: detailOf(r, `Clear failed (${r.status ?? "no answer"}).`), tone: "error" },
    );
    reload();
  };
  return (
    <div className="secret-row" data-secret={secretKey}>
      <span>{label}</span> <span className="badge">{state}</span>{" "}
      {entry && typeof entry.fingerprint === "string" && (
        <code title="one-way fingerprint">{entry.fingerprint}</code>
      )}
      {entry && !secret && typeof entry.value === "string" && <code>{entry.value}</code>}
      {mode === "live" && (
        <>
          <input
            {...(secret ? ({ type: "password" } as const) : ({ type: "text" } as const))}
            autoComplete="off"
            aria-label={label}
            value={value}
            onChange={(e) => setValue(e.currentTarget.value)}
          />
          <button type="button" onClick={() => void saveSecret()}>
            SAVE
          </button>
          {entry?.source === "saved" && (
            <button type="button" onClick={() => void clear()}>
              CLEAR
            </button>
          )}
        </>
      )}
      <StatusLine text={msg?.text ?? null} tone={msg?.tone} />
    </div>
  );
}

export function ChannelRow({
  def,
  settings,
  mode,
  status,
  secrets,
  save,
  reload,
}: ChannelRowProps) {
  const entry = settings.channels[def.id]!;
  const st = channelStatus(status, def.id);
  const [open, setOpen] = useState(false);
  const [draft, setDraft] = useState<string | null>(null);
  const [msg, setMsg] = useState<{ text: string; tone: "ok" | "error" | "info" } | null>(null);
  const [code, setCode] = useState("");
  const [candidates, setCandidates] = useState<Record<string, unknown>[]>([]);
  const live = mode === "live";

  const change = (patch: Record<string, unknown>, okText: string | null) =>
    void save({ channels: { [def.id]: { ...entry, ...patch } } }).then((err) =>
      setMsg(err ? { text: err, tone: "error" } : okText ? { text: okText, tone: "ok" } : null),
    );

  const saveDestination = () => {
    if (draft === null) return;
    const value = draft.trim();
    setDraft(null);
    change({ recipient: value }, value ? `${def.noun} saved.` : `${def.noun} cleared.`);
  };

  const toggleSeverity = (s: Severity) => {
    if (!live) return setMsg({ text: "Alert category routing is live-mode only.", tone: "error" });
    const next = entry.severities.includes(s)
      ? entry.severities.filter((x) => x !== s)
      : [...entry.severities, s];
    const ordered = SEVERITIES.filter((x) => next.includes(x));
    change(
      { severities: ordered },
      ordered.length ? null : "No categories selected — this channel receives nothing.",
    );
  };

  const test = async () => {
    const blocked = testPrecheck(mode, def, settings);
    if (blocked) return setMsg({ text: blocked, tone: "error" });
    setMsg({ text: "Sending test…", tone: "info" });
    const body: Record<string, unknown> = { mode: "live" };
    if (def.id !== "email") body.channel = def.id;
    const r = await sendJson("POST", "/notifications/test", body, "notification test", {
      "X-Tarn-Mode": "live",
    });
    setMsg({
      text:
        r.status === 404
          ? "Test sends are not available from this backend."
          : testAnswerText(def, r.ok, r.data),
      tone: r.ok ? "ok" : "error",
    });
    reload();
  };

  const confirm = async () => {
    const pre = receiptPrecheck(mode, code);
    if (pre) return setMsg({ text: pre, tone: "error" });
    const r = await sendJson(
      "POST",
      "/notifications/verify_receipt",
      { channel: def.id, code: RECEIPT_DIGITS(code) },
      "receipt verify",
      { "X-Tarn-Mode": "live" },
    );
    setMsg({ text: receiptAnswerText(r.ok, r.data), tone: r.ok ? "ok" : "error" });
    if (r.ok) setCode("");
    reload();
  };

  const detect = async () => {
    if (!live) return setMsg({ text: "Chat id detection is live-mode only.", tone: "error" });
    const r = await sendJson(
      "POST",
      "/notifications/telegram/detect_chat_id",
      undefined,
      "telegram detect",
      { "X-Tarn-Mode": "live" },
    );
    const d = r.data as Record<string, unknown> | unknown[] | null;
    const list = (
      Array.isArray(d)
        ? d
        : Array.isArray((d as Record<string, unknown> | null)?.candidates)
          ? ((d as Record<string, unknown>).candidates as unknown[])
          : []
    ).filter((e): e is Record<string, unknown> => typeof e === "object" && e !== null);
    setCandidates(list);
    setMsg(
      r.ok
        ? list.length
          ? null
          : { text: "No chat id candidates found.", tone: "info" }
        : { text: detailOf(r, "Chat id detection failed."), tone: "error" },
    );
  };

  const label = channelStateLabel(def, settings, mode, st);
  return (
    <section className="card channel-row" data-channel={def.id} aria-label={def.name}>
      <header className="card-head">
        <button type="button" className="link" aria-expanded={open} onClick={() => setOpen(!open)}>
          <h2>{def.name}</h2>
        </button>
        <span className="badge" data-testid={`channel-state-${def.id}`}>
          {label}
        </span>
        {entry.recipient && <code>{maskDestination(entry.recipient)}</code>}
        <span className="muted">{categoriesText(settings, def.id)}</span>
      </header>
      {open && (
        <div className="channel-body">
          <label>
            <input
              type="checkbox"
              checked={entry.enabled}
              onChange={(e) =>
                change(
                  { enabled: e.currentTarget.checked },
                  e.currentTarget.checked ? `${def.name} enabled.` : `${def.name} disabled.`,
                )
              }
            />{" "}
            Enabled
          </label>
          {def.destinationKey && (
            <div className="filters">
              <input
                aria-label={`${def.name} destination`}
                placeholder={def.placeholder}
                value={draft ?? entry.recipient}
                onChange={(e) => setDraft(e.currentTarget.value)}
                onBlur={() => draft !== null && saveDestination()}
                onKeyDown={(e) => e.key === "Enter" && saveDestination()}
              />
              <button type="button" onClick={saveDestination}>
                SAVE
              </button>
              {def.id === "telegram" && (
                <button type="button" onClick={() => void detect()}>
                  DETECT CHAT ID
                </button>
              )}
            </div>
          )}
          {candidates.length > 0 && (
            <div className="chips">
              {candidates.map((c) => (
                <button
                  key={String(c.chat_id)}
                  type="button"
                  onClick={() => {
                    setDraft(String(c.chat_id));
                    setMsg({
                      text: `Chat id ${String(c.chat_id)} filled in — save it, then send a test to prove the path.`,
                      tone: "info",
                    });
                  }}
                >
                  {String(c.label ?? c.chat_id)} ({String(c.type ?? "chat")})
                </button>
              ))}
            </div>
          )}
          <div className="chips" role="group" aria-label="Alert categories">
            {SEVERITIES.map((s) => (
              <button
                key={s}
                type="button"
                aria-pressed={entry.severities.includes(s)}
                onClick={() => toggleSeverity(s)}
              >
                {SEVERITY_SHORT[s]}
              </button>
            ))}
          </div>
          <div className="filters">
            <button type="button" onClick={() => void test()} data-testid={`test-${def.id}`}>
              SEND TEST {def.name.toUpperCase()}
            </button>
            <input
              inputMode="numeric"
              aria-label={`${def.name} receipt code`}
              placeholder="6-digit code"
              value={code}
              onChange={(e) => setCode(e.currentTarget.value)}
              size={8}
            />
            <button type="button" onClick={() => void confirm()} data-testid={`confirm-${def.id}`}>
              CONFIRM RECEIPT
            </button>
          </div>
          <StatusLine text={msg?.text ?? null} tone={msg?.tone} />
          {def.secrets.length > 0 && (
            <div className="sender-setup">
              <h3>Sender setup</h3>
              {!live && (
                <p className="muted">
                  Sender setup is live-mode only — demo modes never touch real sender credentials.
                </p>
              )}
              {def.secrets.map((s) => (
                <SecretRow
                  key={s.key}
                  secretKey={s.key}
                  label={s.label}
                  secret={s.secret}
                  optional={s.optional}
                  answer={secrets}
                  mode={mode}
                  reload={reload}
                />
              ))}
            </div>
          )}
          <dl className="facts diagnostics">
            <dt>Last attempt</dt>
            <dd>{when(st.lastAttempt)}</dd>
            <dt>Last sent</dt>
            <dd>{when(st.lastSent)}</dd>
            <dt>Last cooldown</dt>
            <dd>{when(st.lastCooldown)}</dd>
            <dt>Last failure</dt>
            <dd>{when(st.lastFailure)}</dd>
            <dt>Active cooldowns</dt>
            <dd>
              {st.cooldowns.length
                ? st.cooldowns.map((c) => `${c.eventType} (${c.minutes}m)`).join(", ")
                : "none"}
            </dd>
            <dt>Recent attempts</dt>
            <dd>{st.recent.length ? st.recent.map((r) => when(r)).join(" | ") : "none"}</dd>
          </dl>
          <p className="muted">The backend de-duplicates: warnings 6 hours, limits 2 hours.</p>
        </div>
      )}
    </section>
  );
}
