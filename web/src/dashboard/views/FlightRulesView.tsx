import { useEffect, useRef, useState } from "react";
import type { ViewProps } from "../viewProps";
import { catalogue } from "../../catalogue";
import { isRecord } from "../../telemetry/settings";
import {
  flightCallout,
  lastActionText,
  MODE_LABELS,
  normalizeFlightRules,
  rerouteArmed,
  type ActionMode,
  type FlightRules,
} from "../../limits/flightRules";
import { getJson, limitsRevisionOf, saveLimitSettings } from "../api";
import { Card, Stat, StatusLine, fmtInt } from "../ui";
import { useLatestSettings } from "./limits/useLatestSettings";

export const SAVE_DELAY_MS = 550;

const CARDS: { mode: ActionMode; title: string; text: string }[] = [
  {
    mode: "observe",
    title: "OBSERVE",
    text: "Detect would-block conditions and log them without stopping the request.",
  },
  {
    mode: "block",
    title: "BLOCK",
    text: "Use the standard enforced-limit blocking path when a live proxied API request crosses an active limit.",
  },
  {
    mode: "reroute_same_provider_model",
    title: "REROUTE",
    text: "Attempt one same-provider fallback model rewrite, then let standard enforcement win if reroute cannot execute.",
  },
];

function useFlightStats(live: boolean) {
  const [stats, setStats] = useState<Record<string, unknown>>({});
  const [now, setNow] = useState(0);
  useEffect(() => {
    if (!live) return;
    let alive = true;
    const load = () =>
      void getJson("/stats?source=live", "stats unavailable").then((r) => {
        if (!alive) return;
        setNow(Date.now());
        if (r.ok && isRecord(r.data) && isRecord(r.data.flight_rules))
          setStats(r.data.flight_rules);
      });
    load();
    const t = setInterval(load, 5000);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, [live]);
  return { stats, now };
}

export default function FlightRulesView({ data, mode, navigate }: ViewProps) {
  const [raw, adopt] = useLatestSettings(data.snapshot.settings.raw);
  const policy = isRecord(raw.enforced_limits_v1) ? raw.enforced_limits_v1 : {};
  const [local, setLocal] = useState<FlightRules | null>(null);
  const [draft, setDraft] = useState<FlightRules | null>(null);
  const rules = draft ?? local ?? normalizeFlightRules(policy.flight_rules);
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" | "info" } | null>(
    null,
  );
  const { stats, now } = useFlightStats(mode === "live");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const generation = useRef(0);
  // The settings the edit on screen was planned from. Its saves name their limits revision, so
  // one made after another window saved is refused instead of undoing that window's rules; after
  // each of its own saves the plan moves on to what that save stored.
  const plan = useRef<{ base: Record<string, unknown> } | null>(null);
  const planned = () => (plan.current ??= { base: raw });
  // Saves run one after another, so two quick edits do not race each other.
  const chain = useRef<Promise<void>>(Promise.resolve());

  const persist = async (
    next: FlightRules,
    doneText: string,
    mine: { base: Record<string, unknown> },
  ) => {
    const edit = ++generation.current;
    setStatus({ text: "Saving…", tone: "info" });
    if (mode !== "live") {
      plan.current = null;
      setLocal(next);
      setDraft(null);
      setStatus({ text: doneText, tone: "ok" });
      return;
    }
    const run = async () => {
      // An edit of a plan that was refused goes with it.
      if (plan.current !== mine) return;
      const base = mine.base;
      const stored = isRecord(base.enforced_limits_v1) ? base.enforced_limits_v1 : {};
      const answer = await saveLimitSettings(
        "live",
        { enforced_limits_v1: { ...stored, flight_rules: next } },
        limitsRevisionOf(base),
      );
      if (answer.kind === "saved") {
        adopt(answer.data);
        if (isRecord(answer.data)) mine.base = answer.data;
      } else if (answer.kind === "conflict") {
        plan.current = null;
        setDraft(null);
        setLocal(null);
        setStatus({
          text: "Another window changed the limits or flight rules first. Nothing was saved; the current rules are shown.",
          tone: "error",
        });
        data.refresh();
        return;
      }
      // A newer edit owns the status line.
      if (edit !== generation.current) return;
      if (answer.kind === "saved") {
        plan.current = null;
        setDraft(null);
        setLocal(null);
        setStatus({ text: doneText, tone: "ok" });
      } else setStatus({ text: "Save failed.", tone: "error" });
      data.refresh();
    };
    chain.current = chain.current.then(run, run);
    await chain.current;
  };

  const edit = (patch: Partial<FlightRules>) => {
    const mine = planned();
    const next = normalizeFlightRules({ ...rules, ...patch });
    setDraft({ ...rules, ...patch, observe_override: next.observe_override });
    if (timer.current) clearTimeout(timer.current);
    generation.current++;
    timer.current = setTimeout(() => void persist(next, "Saved.", mine), SAVE_DELAY_MS);
  };
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const syncNow = () => {
    if (timer.current) clearTimeout(timer.current);
    void persist(normalizeFlightRules(rules), "Saved and synced.", planned());
  };
  const reset = () => {
    if (timer.current) clearTimeout(timer.current);
    generation.current++;
    plan.current = null;
    setDraft(null);
    setLocal(null);
    setStatus(null);
    data.refresh();
  };

  const callout = flightCallout(mode, normalizeFlightRules(rules));
  // Reroute applies to proxied traffic, so only the providers the proxy carries are offered.
  const proxied = new Set(catalogue.proxyCapture.map((r) => r.provider));
  const providers = catalogue.providers.filter((p) => proxied.has(p.key));
  const armed = rerouteArmed(normalizeFlightRules(rules));
  const num = (v: unknown) => (typeof v === "number" ? v : 0);

  return (
    <div className="view-body">
      <button type="button" className="link" onClick={() => navigate("limits")}>
        ← BACK TO LIMITS
      </button>
      <h1>Flight Rules</h1>
      <div className="chips" data-testid="flight-badges">
        <span className="badge">{MODE_LABELS[rules.action_mode]}</span>
        {typeof stats.mode_label === "string" && <span className="badge">{stats.mode_label}</span>}
        <span className="badge">{armed ? "REROUTE ARMED" : "REROUTE NOT ARMED"}</span>
        <span className="badge">OBS {fmtInt(num(stats.total_observed))}</span>
        <span className="badge">RTR {fmtInt(num(stats.total_reroute_executed))}</span>
      </div>
      <div className="empty" role="note" data-testid="flight-callout">
        <h3>{callout.title}</h3>
        {callout.detail && <p>{callout.detail}</p>}
      </div>
      <div className="stats-grid" role="radiogroup" aria-label="Would-block action">
        {CARDS.map((c) => (
          <button
            key={c.mode}
            type="button"
            role="radio"
            aria-checked={rules.action_mode === c.mode}
            className={`card mode-card ${rules.action_mode === c.mode ? "active" : ""}`}
            onClick={() => edit({ action_mode: c.mode })}
            data-testid={`flight-mode-${c.title.toLowerCase()}`}
          >
            <strong>{c.title}</strong>
            <span>{c.text}</span>
          </button>
        ))}
      </div>
      <Card title="Same-provider fallback targets">
        <table className="table">
          <tbody>
            {providers.map((p) => {
              const value = rules.provider_fallback_models[p.key] ?? "";
              const ids = catalogue.modelsOf(p.key).map((m) => m.id);
              return (
                <tr key={p.key}>
                  <th scope="row">{p.name}</th>
                  <td>
                    <input
                      list={`fallback-${p.key}`}
                      aria-label={`${p.name} fallback model`}
                      placeholder="no fallback (or a custom model id)"
                      value={value}
                      onChange={(e) =>
                        edit({
                          provider_fallback_models: {
                            ...rules.provider_fallback_models,
                            [p.key]: e.currentTarget.value,
                          },
                        })
                      }
                    />
                    <datalist id={`fallback-${p.key}`}>
                      {ids.map((id) => (
                        <option key={id} value={id} />
                      ))}
                    </datalist>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </Card>
      <div className="stats-grid">
        <Stat label="Observed" value={fmtInt(num(stats.total_observed))} />
        <Stat label="Reroute Executed" value={fmtInt(num(stats.total_reroute_executed))} />
        <Stat label="Reroute Failed" value={fmtInt(num(stats.total_reroute_failed))} />
        <Stat
          label="Last Action"
          value={mode === "live" ? lastActionText(stats, now) : "--"}
          testId="flight-last-action"
        />
      </div>
      <div className="actions">
        <button type="button" className="primary" onClick={syncNow} data-testid="flight-sync">
          SYNC NOW
        </button>{" "}
        <button type="button" onClick={reset}>
          Reset draft
        </button>
      </div>
      <StatusLine text={status?.text ?? null} tone={status?.tone} />
    </div>
  );
}
