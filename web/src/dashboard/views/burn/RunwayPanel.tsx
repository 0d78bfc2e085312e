import { useEffect, useRef, useState } from "react";
import type { ViewProps } from "../../viewProps";
import { catalogue } from "../../../catalogue";
import { moneyText } from "../../../telemetry/spend";
import { readStorage } from "../../../bridge/storage";
import type { SourceForecast } from "../../../runway/forecast";
import {
  demoRunway,
  readSandboxPlans,
  SANDBOX_PLANS_KEY,
  type RunwayAnswer,
} from "../../../runway/demo";
import {
  captureSummary,
  confidenceNote,
  forecastable,
  EMPTY_STATES,
  HEADERS,
  hoursText,
  paceNote,
  provenance,
  runwayNote,
} from "../../../runway/texts";
import { getJson } from "../../api";
import { Card, StatusLine } from "../../ui";

export const LIVE_RUNWAY_MS = 30000;
export const DEMO_RUNWAY_MS = 15000;

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

function SourceCard({ f, label }: { f: SourceForecast | null | undefined; label: string }) {
  if (!f)
    return (
      <div className="runway-source muted">
        <h4>{label}</h4>
        <p>{runwayNote(null)}</p>
      </div>
    );
  const p = provenance(f.provenance);
  const capture = captureSummary(f.telemetry?.capture_methods);
  return (
    <div className="runway-source" data-source={f.source}>
      <h4>
        {label}{" "}
        <span className="badge" title={p.description}>
          {p.label}
        </span>{" "}
        {forecastable(f) ? (
          <span className={`badge tier-${f.confidence.tier.toLowerCase()}`}>
            {f.confidence.tier}
          </span>
        ) : (
          <span className="badge">NO FORECAST</span>
        )}
      </h4>
      <dl className="facts">
        <dt>Likely runway</dt>
        <dd className="mono" data-testid="runway-likely">
          {hoursText(f.runway.likely_hours)}
        </dd>
        <dt>Current pace / conservative</dt>
        <dd className="mono">
          {hoursText(f.runway.current_pace_hours)} / {hoursText(f.runway.conservative_hours)}
        </dd>
        <dt>Remaining</dt>
        <dd className="mono">{f.remaining_usd === null ? "--" : moneyText(f.remaining_usd)}</dd>
        <dt>Burn ($/h, weighted)</dt>
        <dd className="mono">{f.depletion_rate_usd_per_hour.weighted.toFixed(4)}</dd>
        <dt>Pace</dt>
        <dd>
          {f.pace.direction}
          {f.pace.ratio_24h_vs_7d !== null ? ` (${f.pace.ratio_24h_vs_7d.toFixed(2)}×)` : ""}
        </dd>
        {capture.length > 0 && (
          <>
            <dt>Capture</dt>
            <dd>{capture.join(" · ")}</dd>
          </>
        )}
      </dl>
      <p>{runwayNote(f)}</p>
      <p className="muted">{confidenceNote(f)}</p>
      <p className="muted">{paceNote(f.pace.direction)}</p>
      <p className="muted">{f.confidence.explanation}</p>
    </div>
  );
}

export function RunwayPanel({ data, mode }: ViewProps) {
  const [answer, setAnswer] = useState<RunwayAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const demo = useRef(data.demo);
  useEffect(() => {
    demo.current = data.demo;
  }, [data.demo]);

  useEffect(() => {
    // A mode change remounts the whole dashboard, so nothing of another mode is on screen here.
    let alive = true;
    const load = async () => {
      if (mode === "live") {
        const [r, api, frontier] = await Promise.all([
          getJson("/intelligence/runway?source=live&source=frontier", "runway"),
          getJson("/stats/spending?source=live", "spending"),
          getJson("/stats/spending?source=frontier", "spending"),
        ]);
        if (!alive) return;
        // The last good answer stays on screen beside the error.
        if (!r.ok)
          return setError(
            r.status === null
              ? `Unable to load ${mode} runway intelligence.`
              : `Runway request failed (${r.status})`,
          );
        if (!api.ok) return setError(`API spending request failed (${api.status})`);
        if (!frontier.ok) return setError(`Frontier spending request failed (${frontier.status})`);
        if (!isObj(r.data)) return setError(`Unable to load ${mode} runway intelligence.`);
        setError(null);
        setAnswer({
          ...(r.data as unknown as RunwayAnswer),
          spending: { api: api.data, frontier: frontier.data },
        });
      } else {
        const d = demo.current;
        if (!d) return setError(`Unable to build ${mode} token intelligence payload.`);
        try {
          const plans = mode === "sandbox" ? readSandboxPlans(readStorage(SANDBOX_PLANS_KEY)) : {};
          setAnswer(demoRunway(d, plans, Date.now()));
          setError(null);
        } catch {
          setError(`Unable to load ${mode} runway intelligence.`);
        }
      }
    };
    void load();
    const t = setInterval(() => void load(), mode === "live" ? LIVE_RUNWAY_MS : DEMO_RUNWAY_MS);
    const onPlans = () => void load();
    window.addEventListener("tarn:runway-plans-changed", onPlans);
    return () => {
      alive = false;
      clearInterval(t);
      window.removeEventListener("tarn:runway-plans-changed", onPlans);
    };
  }, [mode]);

  const providers = answer && isObj(answer.providers) ? Object.entries(answer.providers) : [];
  const withData = providers.filter(([, p]) => isObj(p) && (p.api || p.frontier));
  const s = answer?.summary;
  return (
    <Card title="Runway forecast">
      <p className="mono muted" data-testid="runway-header">
        {HEADERS[mode]}
      </p>
      <StatusLine text={error} tone="error" />
      {error === "Runway request failed (404)" && (
        <p className="muted">
          This backend does not offer the runway forecast; nothing is estimated in its place.
        </p>
      )}
      {answer && withData.length === 0 && <p className="empty-title">{EMPTY_STATES[mode]}</p>}
      {s && s.nearest_exhaustion_provider && (
        <p data-testid="runway-summary">
          Nearest exhaustion:{" "}
          <strong>{catalogue.provider(s.nearest_exhaustion_provider).name}</strong> (
          {s.nearest_exhaustion_source}) in{" "}
          <span className="mono">{hoursText(s.nearest_exhaustion_hours)}</span> ·{" "}
          {s.nearest_exhaustion_confidence} confidence · aggregate {s.aggregate_confidence}
          {typeof s.aggregate_confidence_score === "number"
            ? ` (${s.aggregate_confidence_score})`
            : ""}
        </p>
      )}
      <div className="runway-grid" data-testid="runway-providers">
        {withData.map(([key, p]) => {
          const plan = isObj(p.plan) ? p.plan : null;
          const planProv = plan ? provenance(plan.source) : null;
          return (
            <section
              key={key}
              className="card"
              aria-label={`${catalogue.provider(key).name} runway`}
              data-provider={key}
            >
              <header className="card-head">
                <h3>{catalogue.provider(key).name}</h3>
                {plan?.configured ? (
                  <span className="muted">
                    {planProv && <span className="badge">{planProv.label}</span>}{" "}
                    {String(plan.credit_label || plan.plan_type)}
                    {typeof plan.credit_usd === "number" ? ` · ${moneyText(plan.credit_usd)}` : ""}
                    {plan.reset_date ? ` · resets ${String(plan.reset_date)}` : ""}
                  </span>
                ) : (
                  <span className="muted">no plan configured</span>
                )}
              </header>
              <SourceCard f={p.api} label="API" />
              <SourceCard f={p.frontier} label="Frontier" />
            </section>
          );
        })}
      </div>
    </Card>
  );
}
