// The connection form of the shared ledger: what GET /shared-ledger gives it, what a save sends,
// and what the page says about a save's answer. A save names the revision the form was read
// at, so a save over another window's newer one is refused instead of undoing it.
import { detailOf } from "../dashboard/api";
import type { EndpointResult } from "../telemetry/telemetry";

export interface Form {
  enabled: boolean;
  host: string;
  port: string;
  dbname: string;
  user: string;
  sslmode: string;
  sslrootcert: string;
  sslcert: string;
  sslkey: string;
  machine: string;
  when_unreachable: string;
  lease_seconds: string;
  shared_limits: string[];
}

export type SecretName = "password" | "key_passphrase";

export interface LimitChoice {
  key: string;
  label: string;
  window: string;
}

export interface Loaded {
  form: Form;
  revision: number | null;
  limits: LimitChoice[];
  secrets: Record<SecretName, boolean | null>; // saved or not; null when unknown
}

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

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
    sslcert: text("sslcert"),
    sslkey: text("sslkey"),
    machine: text("machine"),
    when_unreachable: text("when_unreachable") || "refuse",
    lease_seconds: String(settings.lease_seconds ?? 30),
    shared_limits: Array.isArray(settings.shared_limits)
      ? settings.shared_limits.filter((k): k is string => typeof k === "string")
      : [],
  };
}

const savedState = (secrets: Record<string, unknown>, name: SecretName): boolean | null => {
  const s = secrets[name];
  return isObj(s) && typeof s.configured === "boolean" ? s.configured : null;
};

/** Reads GET /shared-ledger; null when the answer holds no settings. */
export function readSettings(data: unknown): Loaded | null {
  if (!isObj(data) || !isObj(data.settings)) return null;
  const list = Array.isArray(data.limits) ? data.limits.filter(isObj) : [];
  const secrets = isObj(data.secrets) ? data.secrets : {};
  return {
    form: formOf(data.settings),
    revision: typeof data.revision === "number" ? data.revision : null,
    limits: list.map((l) => ({
      key: String(l.key),
      label: String(l.label),
      window: String(l.window),
    })),
    secrets: {
      password: savedState(secrets, "password"),
      key_passphrase: savedState(secrets, "key_passphrase"),
    },
  };
}

/** The body of a save: the whole form, checked by the backend against `revision`. */
export function saveBody(form: Form, revision: number | null): Record<string, unknown> {
  const body: Record<string, unknown> = {
    ...form,
    port: Number(form.port),
    lease_seconds: Number(form.lease_seconds),
  };
  if (revision !== null) body.expected_revision = revision;
  return body;
}

export type SaveOutcome =
  | { kind: "saved"; message: string }
  | { kind: "conflict"; message: string } // the form is read again: another window saved first
  | { kind: "failed"; message: string }; // nothing changed; the form keeps what was typed

export function saveOutcome(r: EndpointResult): SaveOutcome {
  if (r.ok) return { kind: "saved", message: "Saved." };
  if (r.status === 409)
    return {
      kind: "conflict",
      message: detailOf(
        r,
        "Another window changed the shared ledger settings first. The current settings are shown.",
      ),
    };
  return { kind: "failed", message: detailOf(r, "The shared ledger settings could not be saved.") };
}

const SECRET_TEXT: Record<SecretName, { name: string; saved: string; cleared: string }> = {
  password: {
    name: "password",
    saved: "Password saved in the desktop keyring. It is never shown again.",
    cleared: "The saved password was removed from the desktop keyring.",
  },
  key_passphrase: {
    name: "key passphrase",
    saved: "Key passphrase saved in the desktop keyring. It is never shown again.",
    cleared: "The saved key passphrase was removed from the desktop keyring.",
  },
};

/** What the page says after saving or clearing a secret, and whether it is saved now. */
export function secretOutcome(
  name: SecretName,
  action: "save" | "clear",
  r: EndpointResult,
): { ok: boolean; message: string; configured: boolean | null } {
  const t = SECRET_TEXT[name];
  if (!r.ok) {
    const fallback =
      action === "save"
        ? `The ${t.name} could not be saved.`
        : `The saved ${t.name} could not be removed.`;
    return { ok: false, message: detailOf(r, fallback), configured: null };
  }
  const secret = isObj(r.data) && isObj(r.data.secret) ? r.data.secret : {};
  return {
    ok: true,
    message: action === "save" ? t.saved : t.cleared,
    configured: typeof secret.configured === "boolean" ? secret.configured : action === "save",
  };
}
