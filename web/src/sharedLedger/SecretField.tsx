import { useState } from "react";
import { sendJson } from "../dashboard/api";
import { Field } from "../dashboard/views/Field";
import { secretOutcome, type SecretName } from "./settingsForm";

const LIVE = { "X-Tarn-Mode": "live" };

/** One secret of the connection: typed once into the desktop keyring, or cleared from it. */
export function SecretField({
  name,
  label,
  configured,
  onChanged,
  onStatus,
}: {
  name: SecretName;
  label: string;
  configured: boolean | null;
  onChanged: (configured: boolean) => void;
  onStatus: (status: { text: string; tone: "ok" | "error" }) => void;
}) {
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const run = async (action: "save" | "clear") => {
    setBusy(true);
    const path = `/shared-ledger/secrets/${name}`;
    const r =
      action === "save"
        ? await sendJson("POST", path, { value }, `${name} save`, LIVE)
        : await sendJson("DELETE", path, undefined, `${name} clear`, LIVE);
    setBusy(false);
    const out = secretOutcome(name, action, r);
    onStatus({ text: out.message, tone: out.ok ? "ok" : "error" });
    if (!out.ok) return; // what was typed stays, and so does the saved state shown
    if (action === "save") setValue("");
    if (out.configured !== null) onChanged(out.configured);
  };
  const state = configured === null ? "" : configured ? " (saved)" : " (not saved)";
  return (
    <div className="shared-ledger-secret" data-testid={`shared-ledger-secret-${name}`}>
      <Field
        label={`${label}${state}`}
        type="password"
        autoComplete="off"
        value={value}
        onChange={setValue}
      />
      <button type="button" disabled={!value || busy} onClick={() => void run("save")}>
        Save {label.toLowerCase()}
      </button>
      {configured && (
        <button type="button" disabled={busy} onClick={() => void run("clear")}>
          Clear saved {label.toLowerCase()}
        </button>
      )}
    </div>
  );
}
