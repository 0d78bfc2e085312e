import { useState } from "react";
import type { ViewProps } from "../viewProps";
import { catalogue } from "../../catalogue";
import { floorText, spend } from "../../telemetry/spend";
import {
  collectorResultText,
  collectorRunningText,
  runCollector,
  type CollectorAction,
} from "../api";
import { useApiBase } from "../../bridge";
import { FreshnessNote, StatusLine, backendAddress, fmtInt } from "../ui";
import { knownAt, providersState } from "../health";
import { SavedKeys } from "./vault/SavedKeys";

export default function ProvidersView({ data, mode }: ViewProps) {
  const [status, setStatus] = useState<Record<string, string>>({});
  const address = backendAddress(useApiBase());
  const seen = Object.keys(data.providers);
  const keys = [...new Set([...catalogue.proxyCapture.map((r) => r.provider), ...seen])];

  const run = async (key: string, action: CollectorAction) => {
    const name = catalogue.provider(key).name;
    setStatus((s) => ({ ...s, [key]: collectorRunningText(name, action) }));
    const result = await runCollector(key, action);
    setStatus((s) => ({ ...s, [key]: collectorResultText(name, action, result) }));
  };

  const state = providersState(mode, data.snapshot);
  return (
    <div className="view-body">
      <h1>Providers</h1>
      <FreshnessNote
        state={state}
        what="The request and spend figures"
        since={knownAt(data.snapshot, "providers", "stats")}
      />
      <div className="provider-grid">
        {keys.map((key) => {
          const meta = catalogue.provider(key);
          const row = catalogue.captureRow(key);
          const p = data.providers[key];
          return (
            <section
              key={key}
              className="card provider-card"
              style={{ borderColor: meta.color }}
              aria-label={meta.name}
              data-provider={key}
            >
              <header className="card-head">
                <h2>
                  <span className="icon" style={{ background: meta.color }} aria-hidden="true">
                    {meta.icon}
                  </span>{" "}
                  {meta.name}
                </h2>
                {row && <span className="badge">{row.captureTier}</span>}
              </header>
              <dl className="facts">
                <dt>Requests</dt>
                <dd className="mono">{state === "unknown" ? "--" : fmtInt(p?.requests)}</dd>
                <dt>Spend</dt>
                <dd className="mono">
                  {p
                    ? floorText(
                        spend(typeof p.cost === "number" ? p.cost : null, p.cost_partial === true),
                      )
                    : "--"}
                </dd>
                {row && (
                  <>
                    <dt>Proxy URL</dt>
                    <dd>
                      <code>{`${address.base}${row.basePath}`}</code>
                    </dd>
                  </>
                )}
              </dl>
              {row?.orgSync && (
                <div className="actions">
                  <button
                    type="button"
                    disabled={mode !== "live"}
                    onClick={() => void run(key, "validate")}
                  >
                    Validate collector
                  </button>
                  <button
                    type="button"
                    disabled={mode !== "live"}
                    onClick={() => void run(key, "sync")}
                  >
                    Sync now
                  </button>
                </div>
              )}
              <StatusLine text={status[key] ?? null} />
            </section>
          );
        })}
      </div>
      {mode !== "live" && (
        <p className="muted">Collector actions run against live telemetry only.</p>
      )}
      <SavedKeys mode={mode} />
    </div>
  );
}
