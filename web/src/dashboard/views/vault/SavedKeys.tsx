import { useEffect, useState } from "react";
import { catalogue } from "../../../catalogue";
import { detailOf, getJson, sendJson } from "../../api";
import { Card, StatusLine } from "../../ui";
import { Field, ProviderChoice } from "../Field";

type Credential = Record<string, unknown>;

const isObj = (v: unknown): v is Credential =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export function credentialList(data: unknown): Credential[] | null {
  const list = Array.isArray(data)
    ? data
    : isObj(data) && Array.isArray(data.credentials)
      ? data.credentials
      : null;
  return list ? list.filter(isObj) : null;
}

/** What a saved key is shown as: its mask or fingerprint, never the key. */
export function keyHint(c: Credential): string {
  for (const k of ["masked", "hint", "fingerprint"])
    if (typeof c[k] === "string" && c[k]) return c[k] as string;
  return "••••";
}

/**
 * The user's saved provider API keys. The backend keeps them in the desktop keyring; the page only
 * ever sees their masks, and sends a key once, when it is saved.
 */
export function SavedKeys({ mode, provider }: { mode: string; provider?: string }) {
  const [items, setItems] = useState<Credential[] | null>(null);
  const [state, setState] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [store, setStore] = useState<string | null>(null);
  const [form, setForm] = useState({ provider: provider ?? "openai", label: "", secret: "" });
  const [version, setVersion] = useState(0);

  useEffect(() => {
    let alive = true;
    void getJson("/vault/credentials", "credentials unavailable", {
      headers: { "X-Tarn-Mode": "live" },
    }).then((r) => {
      if (!alive) return;
      const list = credentialList(r.data);
      setUnavailable(r.status === 404);
      const st = isObj(r.data) && isObj(r.data.store) ? r.data.store : null;
      // Without a keyring nothing can be saved; the backend says why.
      setStore(
        st && st.available === false
          ? typeof st.detail === "string" && st.detail
            ? st.detail
            : "The desktop keyring is not available, so keys cannot be saved."
          : null,
      );
      if (r.ok && list) setItems(list);
      else if (r.status !== 404)
        setState({ text: detailOf(r, "Saved keys could not be loaded."), tone: "error" });
    });
    return () => {
      alive = false;
    };
  }, [version]);

  const add = async () => {
    const secret = form.secret.trim();
    setForm({ ...form, secret: "" });
    const r = await sendJson(
      "POST",
      "/vault/credentials",
      { provider: form.provider, label: form.label.trim(), secret },
      "credential save",
      { "X-Tarn-Mode": "live" },
    );
    setState(
      r.ok
        ? { text: "Key saved. It is never shown again.", tone: "ok" }
        : { text: detailOf(r, "The key could not be saved."), tone: "error" },
    );
    setVersion((v) => v + 1);
  };
  const remove = async (id: unknown) => {
    const r = await sendJson(
      "DELETE",
      `/vault/credentials/${encodeURIComponent(String(id))}`,
      undefined,
      "credential delete",
      { "X-Tarn-Mode": "live" },
    );
    setState(
      r.ok
        ? { text: "Key removed.", tone: "ok" }
        : { text: detailOf(r, "The key could not be removed."), tone: "error" },
    );
    setVersion((v) => v + 1);
  };

  const shown = items?.filter((c) => !provider || c.provider === provider) ?? null;
  return (
    <Card title={provider ? "Saved API keys" : "API keys"} className="saved-keys">
      {store && (
        <p className="muted" data-testid="saved-keys-store">
          {store}
        </p>
      )}
      {unavailable ? (
        <p className="muted" data-testid="saved-keys-unavailable">
          Saved keys are not available from this backend yet; nothing is stored.
        </p>
      ) : shown === null ? (
        <p className="muted">--</p>
      ) : shown.length === 0 ? (
        <p className="muted">No keys saved.</p>
      ) : (
        <ul className="switch-list" data-testid="saved-keys">
          {shown.map((c, i) => (
            <li key={String(c.id ?? i)}>
              {catalogue.provider(String(c.provider ?? "")).name} · {String(c.label ?? "")} ·{" "}
              <code>{keyHint(c)}</code>{" "}
              {c.id !== undefined && mode === "live" && (
                <button type="button" onClick={() => void remove(c.id)}>
                  Remove
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {mode === "live" && !unavailable ? (
        <div className="filters">
          {!provider && (
            <ProviderChoice
              value={form.provider}
              onChange={(v) => setForm({ ...form, provider: v })}
            />
          )}
          <Field
            label="Label"
            value={form.label}
            onChange={(v) => setForm({ ...form, label: v })}
          />
          <Field
            label="Key"
            type="password"
            autoComplete="off"
            value={form.secret}
            onChange={(v) => setForm({ ...form, secret: v })}
          />
          <button type="button" disabled={!form.secret.trim()} onClick={() => void add()}>
            Save key
          </button>
        </div>
      ) : (
        mode !== "live" && (
          <p className="muted">
            Saved keys are live-mode only; demo modes never touch real credentials.
          </p>
        )
      )}
      <StatusLine text={state?.text ?? null} tone={state?.tone} />
    </Card>
  );
}
