import { useCallback, useEffect, useState } from "react";
import { apiUrl } from "../bridge";
import { fetchJson } from "../telemetry/telemetry";
import { failureText } from "./query";

interface ProviderRow {
  provider: string;
  badge: string;
  detail: string;
  default_model: string | null;
}

const send = (path: string, body: unknown, mode: string) =>
  fetchJson(apiUrl(path), path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tarn-Mode": mode },
    body: JSON.stringify(body),
  });

/** Cloud readiness and the custom provider, beside the in-window assistant. */
export function AssistantSetup({ mode }: { mode: string }) {
  const [rows, setRows] = useState<ProviderRow[] | null>(null);
  const [form, setForm] = useState({
    label: "",
    runtime_type: "openai_compatible",
    base_url: "",
    model: "",
  });
  const [keyVar, setKeyVar] = useState<string | null>(null);
  // The revision the form was filled from: a save names it, so one filled before another
  // window saved is refused instead of undoing that save.
  const [revision, setRevision] = useState<number | null>(null);
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const loadCustom = useCallback(() => {
    void fetchJson(apiUrl("/assistant/custom-provider"), "custom", {
      headers: { "X-Tarn-Mode": mode },
    }).then((r) => {
      const d = (r.data ?? {}) as {
        provider?: typeof form | null;
        key_variable?: string;
        revision?: unknown;
      };
      if (r.ok && d.provider) setForm(d.provider);
      if (r.ok && d.key_variable) setKeyVar(d.key_variable);
      if (r.ok) setRevision(typeof d.revision === "number" ? d.revision : null);
    });
  }, [mode]);
  useEffect(() => {
    void fetchJson(apiUrl("/assistant/provider-status"), "providers", {
      headers: { "X-Tarn-Mode": mode },
    }).then((r) => {
      const d = (r.data ?? {}) as { providers?: ProviderRow[] };
      setRows(r.ok && Array.isArray(d.providers) ? d.providers : []);
    });
    loadCustom();
  }, [mode, loadCustom]);

  const save = async () => {
    const body = revision === null ? form : { ...form, expected_revision: revision };
    const r = await send("/assistant/custom-provider", body, mode);
    if (r.status === 409) {
      setStatus({
        text: "Another window changed the custom provider first. Nothing was saved; the current settings are shown.",
        error: true,
      });
      loadCustom();
      return;
    }
    const d = (r.data ?? {}) as { revision?: unknown };
    if (r.ok && typeof d.revision === "number") setRevision(d.revision);
    setStatus(
      r.ok
        ? { text: "Custom provider saved.", error: false }
        : { text: failureText(r), error: true },
    );
  };
  const test = async () => {
    setStatus({ text: "Testing…", error: false });
    const r = await send("/assistant/custom-provider/test", form, mode);
    const d = (r.data ?? {}) as {
      latency_ms?: number;
      served_model?: string | null;
      reply?: string;
    };
    setStatus(
      r.ok
        ? {
            text: `Answered in ${d.latency_ms} ms (${d.served_model ?? "model not named"}): ${d.reply ?? ""}`,
            error: false,
          }
        : { text: failureText(r), error: true },
    );
  };
  return (
    <div className="assistant-setup">
      <section className="card" aria-label="Cloud readiness">
        <header className="card-head">
          <h2>Cloud runtimes</h2>
        </header>
        {rows === null ? (
          <p className="dim">Reading readiness…</p>
        ) : (
          <table className="table">
            <tbody>
              {rows.map((r) => (
                <tr key={r.provider}>
                  <td>{r.provider}</td>
                  <td>
                    <span className="badge">{r.badge}</span>
                  </td>
                  <td className="dim">{r.detail}</td>
                  <td className="mono">{r.default_model ?? "--"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
      <section className="card" aria-label="Custom provider">
        <header className="card-head">
          <h2>Custom provider</h2>
        </header>
        <div className="assistant-runtime">
          <label>
            Name{" "}
            <input
              value={form.label}
              onChange={(e) => setForm({ ...form, label: e.currentTarget.value })}
            />
          </label>
          <label>
            Type
            <select
              value={form.runtime_type}
              onChange={(e) => setForm({ ...form, runtime_type: e.currentTarget.value })}
            >
              <option value="openai_compatible">OpenAI-compatible</option>
              <option value="ollama">Ollama</option>
            </select>
          </label>
          <label>
            Base{" "}
            <input
              value={form.base_url}
              placeholder="https://… or http://127.0.0.1:…"
              onChange={(e) => setForm({ ...form, base_url: e.currentTarget.value })}
            />
          </label>
          <label>
            Model{" "}
            <input
              value={form.model}
              onChange={(e) => setForm({ ...form, model: e.currentTarget.value })}
            />
          </label>
        </div>
        <p className="dim">
          Its key, if it needs one, is read from {keyVar ?? "the backend's environment"}; Tarn does
          not store it.
        </p>
        <div className="assistant-buttons">
          <button type="button" onClick={() => void save()}>
            Save
          </button>
          <button type="button" onClick={() => void test()}>
            Test
          </button>
        </div>
        {status && <p className={`status-line ${status.error ? "error" : "ok"}`}>{status.text}</p>}
      </section>
    </div>
  );
}
