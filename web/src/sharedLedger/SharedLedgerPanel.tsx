import { useEffect, useState } from "react";
import { detailOf, getJson, sendJson } from "../dashboard/api";
import { Card, EmptyState, StatusLine } from "../dashboard/ui";
import { Choice, Field } from "../dashboard/views/Field";
import { readSpend, windowText, type SpendModel } from "./model";
import "./sharedLedger.css";

const LIVE = { "X-Tarn-Mode": "live" };
const SSL_MODES = [
  ["", "automatic (verify-full off this machine)"],
  ["verify-full", "verify-full"],
  ["verify-ca", "verify-ca"],
  ["prefer", "prefer (this machine only)"],
  ["disable", "off (this machine only)"],
] as const;
const WHEN_UNREACHABLE = [
  ["refuse", "refuse calls under a shared limit"],
  ["local", "admit against this machine's ledger"],
] as const;
const POLL_MS = 10000;

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/** Spend of every machine on the shared ledger, polled while the view is open. */
function SpendCard({ version }: { version: number }) {
  const [model, setModel] = useState<SpendModel | null>(null);
  useEffect(() => {
    let alive = true;
    const load = () =>
      void getJson("/shared-ledger/spend", "shared ledger unavailable", { headers: LIVE }).then(
        (r) => {
          if (alive)
            setModel(readSpend(r.ok ? r.data : null, r.ok ? null : (r.error ?? "no answer")));
        },
      );
    load();
    const timer = window.setInterval(load, POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [version]);
  if (!model)
    return (
      <Card title="Spend by machine">
        <p className="muted">Loading…</p>
      </Card>
    );
  if (!model.enabled && !model.banner)
    return (
      <Card title="Spend by machine">
        <p className="muted" data-testid="shared-ledger-off">
          The shared ledger is off: this machine keeps its own ledger. Turn it on below to share one
          budget between machines.
        </p>
      </Card>
    );
  return (
    <Card title="Spend by machine">
      {model.banner && (
        <p className="shared-ledger-banner" role="alert" data-testid="shared-ledger-banner">
          {model.banner}
        </p>
      )}
      <dl className="facts">
        <dt>All machines (Tarn month)</dt>
        <dd className="mono" data-testid="shared-ledger-total">
          {model.totalText}
        </dd>
        <dt>This machine ({model.machine || "unnamed"})</dt>
        <dd className="mono">{model.thisMachineText} by its own ledger</dd>
      </dl>
      <p className="muted">{model.totalNote}</p>
      {model.machines.length > 0 && (
        <table className="table" data-testid="shared-ledger-machines">
          <thead>
            <tr>
              <th scope="col">Machine</th>
              <th scope="col">Spend</th>
              <th scope="col">Note</th>
            </tr>
          </thead>
          <tbody>
            {model.machines.map((m) => (
              <tr key={m.machine}>
                <td>
                  {m.machine}
                  {m.thisMachine ? " (this machine)" : ""}
                </td>
                <td className="mono">{m.spendText}</td>
                <td>
                  {m.localOnlyText && (
                    <span className="shared-ledger-local">{m.localOnlyText}</span>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {model.limits.length > 0 && (
        <table className="table" data-testid="shared-ledger-limits">
          <thead>
            <tr>
              <th scope="col">Shared limit</th>
              <th scope="col">Window</th>
              <th scope="col">Spent</th>
              <th scope="col">In flight</th>
              <th scope="col">Limit</th>
            </tr>
          </thead>
          <tbody>
            {model.limits.map((l) => (
              <tr key={l.label + l.window}>
                <td>{l.label}</td>
                <td>{l.window}</td>
                <td className="mono">{l.spendText}</td>
                <td className="mono">{l.reservedText}</td>
                <td className="mono">{l.limitText}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

interface Form {
  enabled: boolean;
  host: string;
  port: string;
  dbname: string;
  user: string;
  sslmode: string;
  sslrootcert: string;
  machine: string;
  when_unreachable: string;
  lease_seconds: string;
  shared_limits: string[];
}

interface LimitChoice {
  key: string;
  label: string;
  window: string;
}

function formOf(settings: Record<string, unknown>): Form {
  const text = (k: string) => (typeof settings[k] === "string" ? (settings[k] as string) : "");
  return {
    enabled: settings.enabled === true,
    host: text("host"),
    port: String(settings.port ?? 5432),
    dbname: text("dbname"),
    user: text("user"),
    sslmode: text("sslmode"),
    sslrootcert: text("sslrootcert"),
    machine: text("machine"),
    when_unreachable: text("when_unreachable") || "refuse",
    lease_seconds: String(settings.lease_seconds ?? 30),
    shared_limits: Array.isArray(settings.shared_limits)
      ? settings.shared_limits.filter((k): k is string => typeof k === "string")
      : [],
  };
}

/** Where the shared ledger is and how this machine behaves when it cannot reach it. */
function SettingsCard({ onSaved }: { onSaved: () => void }) {
  const [form, setForm] = useState<Form | null>(null);
  const [limits, setLimits] = useState<LimitChoice[]>([]);
  const [password, setPassword] = useState("");
  const [passwordSet, setPasswordSet] = useState<boolean | null>(null);
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  const [version, setVersion] = useState(0);

  useEffect(() => {
    let alive = true;
    void getJson("/shared-ledger", "shared ledger settings unavailable", { headers: LIVE }).then(
      (r) => {
        if (!alive) return;
        if (!r.ok || !isObj(r.data) || !isObj(r.data.settings)) {
          setStatus({
            text: detailOf(r, "Shared ledger settings could not be loaded."),
            tone: "error",
          });
          return;
        }
        setForm(formOf(r.data.settings));
        const list = Array.isArray(r.data.limits) ? r.data.limits.filter(isObj) : [];
        setLimits(
          list.map((l) => ({
            key: String(l.key),
            label: String(l.label),
            window: String(l.window),
          })),
        );
        const secrets = isObj(r.data.secrets) ? r.data.secrets : {};
        setPasswordSet(isObj(secrets.password) ? secrets.password.configured === true : null);
      },
    );
    return () => {
      alive = false;
    };
  }, [version]);

  if (!form) return <StatusLine text={status?.text ?? null} tone={status?.tone} />;
  const set = (patch: Partial<Form>) => setForm({ ...form, ...patch });
  const save = async () => {
    const r = await sendJson(
      "POST",
      "/shared-ledger",
      { ...form, port: Number(form.port), lease_seconds: Number(form.lease_seconds) },
      "shared ledger save",
      LIVE,
    );
    setStatus(
      r.ok
        ? { text: "Saved.", tone: "ok" }
        : { text: detailOf(r, "The shared ledger settings could not be saved."), tone: "error" },
    );
    if (r.ok) {
      setVersion(version + 1);
      onSaved();
    }
  };
  const savePassword = async () => {
    const value = password;
    setPassword("");
    const r = await sendJson(
      "POST",
      "/shared-ledger/secrets/password",
      { value },
      "password save",
      LIVE,
    );
    setStatus(
      r.ok
        ? { text: "Password saved in the desktop keyring. It is never shown again.", tone: "ok" }
        : { text: detailOf(r, "The password could not be saved."), tone: "error" },
    );
    setVersion(version + 1);
  };
  const field = (label: string, key: keyof Form, type = "text") => (
    <Field
      label={label}
      type={type}
      value={form[key] as string}
      onChange={(v) => set({ [key]: v })}
    />
  );
  return (
    <Card title="Shared ledger connection">
      <label>
        <input
          type="checkbox"
          checked={form.enabled}
          onChange={() => set({ enabled: !form.enabled })}
        />{" "}
        Share limits and spend with other machines through PostgreSQL
      </label>
      <div className="shared-ledger-grid">
        {field("Server", "host")}
        {field("Port", "port", "number")}
        {field("Database", "dbname")}
        {field("Your role", "user")}
        <Choice
          label="TLS"
          value={form.sslmode}
          options={SSL_MODES}
          onChange={(v) => set({ sslmode: v })}
        />
        {field("CA certificate file", "sslrootcert")}
        {field("This machine's name", "machine")}
        {field("Lease (seconds)", "lease_seconds", "number")}
        <Choice
          label="When the ledger cannot be reached"
          value={form.when_unreachable}
          options={WHEN_UNREACHABLE}
          onChange={(v) => set({ when_unreachable: v })}
        />
      </div>
      {limits.length > 0 && (
        <fieldset className="shared-ledger-limits">
          <legend>Shared limits (checked across every machine)</legend>
          {limits.map((l) => (
            <label key={l.key}>
              <input
                type="checkbox"
                checked={form.shared_limits.includes(l.key)}
                onChange={() =>
                  set({
                    shared_limits: form.shared_limits.includes(l.key)
                      ? form.shared_limits.filter((k) => k !== l.key)
                      : [...form.shared_limits, l.key],
                  })
                }
              />{" "}
              {l.label} · {windowText(l.window)}
            </label>
          ))}
        </fieldset>
      )}
      <button type="button" onClick={() => void save()}>
        Save connection
      </button>
      <div className="shared-ledger-password">
        <Field
          label={`Password ${passwordSet ? "(saved)" : "(not saved)"}`}
          type="password"
          autoComplete="off"
          value={password}
          onChange={setPassword}
        />
        <button type="button" disabled={!password} onClick={() => void savePassword()}>
          Save password
        </button>
      </div>
      <StatusLine text={status?.text ?? null} tone={status?.tone} />
    </Card>
  );
}

/** The shared ledger's part of the Billing view; live mode only. */
export function SharedLedgerPanel({ mode }: { mode: string }) {
  const [version, setVersion] = useState(0);
  if (mode !== "live")
    return (
      <EmptyState title="Shared ledger">
        The shared ledger counts real spend only; it is shown in Live mode.
      </EmptyState>
    );
  return (
    <>
      <SpendCard version={version} />
      <SettingsCard onSaved={() => setVersion((v) => v + 1)} />
    </>
  );
}
