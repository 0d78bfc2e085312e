import { useEffect, useState } from "react";
import { detailOf, getJson, sendJson } from "../dashboard/api";
import { Card, StatusLine } from "../dashboard/ui";
import { Choice, Field } from "../dashboard/views/Field";
import { windowText } from "./model";
import { SecretField } from "./SecretField";
import { readSettings, saveBody, saveOutcome, type Form, type Loaded } from "./settingsForm";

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

type Status = { text: string; tone: "ok" | "error" };

/** Where the shared ledger is, how this machine logs in, and what it does when it cannot reach it. */
export function SettingsCard({ onSaved }: { onSaved: () => void }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [form, setForm] = useState<Form | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [version, setVersion] = useState(0);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let alive = true;
    void getJson("/shared-ledger", "shared ledger settings unavailable", { headers: LIVE }).then(
      (r) => {
        if (!alive) return;
        const read = r.ok ? readSettings(r.data) : null;
        if (!read) {
          setStatus({
            text: detailOf(r, "Shared ledger settings could not be loaded."),
            tone: "error",
          });
          return;
        }
        setLoaded(read);
        setForm(read.form);
      },
    );
    return () => {
      alive = false;
    };
  }, [version]);

  if (!form || !loaded) return <StatusLine text={status?.text ?? null} tone={status?.tone} />;
  const set = (patch: Partial<Form>) => setForm({ ...form, ...patch });
  const save = async () => {
    setSaving(true);
    const r = await sendJson(
      "POST",
      "/shared-ledger",
      saveBody(form, loaded.revision),
      "shared ledger save",
      LIVE,
    );
    setSaving(false);
    const out = saveOutcome(r);
    setStatus({ text: out.message, tone: out.kind === "saved" ? "ok" : "error" });
    // A conflict shows what the other window saved; a failure keeps what was typed.
    if (out.kind !== "failed") setVersion((v) => v + 1);
    if (out.kind === "saved") onSaved();
  };
  const secretChanged = (name: "password" | "key_passphrase") => (configured: boolean) => {
    setLoaded({ ...loaded, secrets: { ...loaded.secrets, [name]: configured } });
    onSaved();
  };
  const field = (label: string, key: keyof Form, type: "text" | "number" = "text") => (
    <Field
      label={label}
      {...(type === "number" ? ({ type: "number" } as const) : ({ type: "text" } as const))}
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
        <div className="shared-ledger-wide">
          <Choice
            label="TLS"
            value={form.sslmode}
            options={SSL_MODES}
            onChange={(v) => set({ sslmode: v })}
          />
        </div>
        {field("CA certificate file", "sslrootcert")}
        {field("Client certificate file", "sslcert")}
        {field("Client key file", "sslkey")}
        {field("This machine's name", "machine")}
        {field("Lease (seconds)", "lease_seconds", "number")}
        <div className="shared-ledger-wide">
          <Choice
            label="When the ledger cannot be reached"
            value={form.when_unreachable}
            options={WHEN_UNREACHABLE}
            onChange={(v) => set({ when_unreachable: v })}
          />
        </div>
      </div>
      {loaded.limits.length > 0 && (
        <fieldset className="shared-ledger-limits">
          <legend>Shared limits (checked across every machine)</legend>
          {loaded.limits.map((l) => (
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
      <button type="button" disabled={saving} onClick={() => void save()}>
        Save connection
      </button>
      <div className="shared-ledger-secrets">
        <p className="muted">
          The password and the key's passphrase are kept in the desktop keyring, never in Tarn's
          files.
        </p>
        <SecretField
          name="password"
          label="Password"
          configured={loaded.secrets.password}
          onChanged={secretChanged("password")}
          onStatus={setStatus}
        />
        <SecretField
          name="key_passphrase"
          label="Key passphrase"
          configured={loaded.secrets.key_passphrase}
          onChanged={secretChanged("key_passphrase")}
          onStatus={setStatus}
        />
      </div>
      <StatusLine text={status?.text ?? null} tone={status?.tone} />
    </Card>
  );
}
