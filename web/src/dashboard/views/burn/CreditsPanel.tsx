import { useCallback, useEffect, useState } from "react";
import type { ViewProps } from "../../viewProps";
import { moneyText } from "../../../telemetry/spend";
import { readStorage, writeStorage } from "../../../bridge/storage";
import { parseAmount } from "../../../limits/numbers";
import { readSandboxPlans, SANDBOX_PLANS_KEY, showcasePlan } from "../../../runway/demo";
import { detailOf, getJson, sendJson } from "../../api";
import { Card, StatusLine } from "../../ui";
import { Choice, Field, ProviderChoice } from "../Field";

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const DATE = /^\d{4}-\d{2}-\d{2}$/;
const PLAN_TYPES = [
  ["pay-as-you-go", "pay-as-you-go"],
  ["monthly", "monthly"],
  ["free-tier", "free-tier"],
] as const;

export function CreditsPanel({ mode }: ViewProps) {
  const [provider, setProvider] = useState("openai");
  const [plan, setPlan] = useState<Record<string, unknown> | null>(null);
  const [grants, setGrants] = useState<Record<string, unknown>[] | null>(null);
  const [form, setForm] = useState({
    credit: "",
    label: "",
    type: "pay-as-you-go" as (typeof PLAN_TYPES)[number][0],
    reset: "",
  });
  const [grant, setGrant] = useState({ amount: "", label: "", expires: "" });
  const [msg, setMsg] = useState<{ text: string; tone: "ok" | "error" } | null>(null);

  const [openedAt] = useState(() => Date.now());
  const [sandboxPlans, setSandboxPlans] = useState(() =>
    readSandboxPlans(readStorage(SANDBOX_PLANS_KEY)),
  );
  const load = useCallback(async () => {
    if (mode !== "live") return;
    const [p, g] = await Promise.all([
      getJson(`/credits/${encodeURIComponent(provider)}`, "credits", {
        headers: { "X-Tarn-Mode": "live" },
      }),
      getJson(`/credit-grants?provider=${encodeURIComponent(provider)}`, "grants", {
        headers: { "X-Tarn-Mode": "live" },
      }),
    ]);
    setPlan(p.ok && isObj(p.data) ? p.data : null);
    const list = isObj(g.data) && Array.isArray(g.data.grants) ? g.data.grants : null;
    setGrants(g.ok && list ? list.filter(isObj) : null);
    if (!p.ok || !g.ok) setMsg({ text: "Could not load credits.", tone: "error" });
  }, [mode, provider]);
  useEffect(() => {
    const t = setTimeout(() => void load(), 0);
    return () => clearTimeout(t);
  }, [load]);

  const savePlan = async () => {
    const credit = parseAmount("dollars", form.credit);
    if (!credit.ok) return setMsg({ text: credit.message, tone: "error" });
    if (form.reset && !DATE.test(form.reset))
      return setMsg({ text: "Use a reset date as YYYY-MM-DD.", tone: "error" });
    const body = {
      credit_usd: credit.value,
      credit_label: form.label.trim(),
      plan_type: form.type,
      reset_date: form.reset,
    };
    if (mode === "sandbox") {
      const all = { ...readSandboxPlans(readStorage(SANDBOX_PLANS_KEY)), [provider]: body };
      writeStorage(SANDBOX_PLANS_KEY, JSON.stringify(all));
      setSandboxPlans(readSandboxPlans(JSON.stringify(all)));
      window.dispatchEvent(new Event("tarn:runway-plans-changed"));
      setMsg({ text: "Sandbox plan saved in this page only.", tone: "ok" });
      return;
    }
    const r = await sendJson(
      "POST",
      `/credits/${encodeURIComponent(provider)}`,
      body,
      "plan save",
      { "X-Tarn-Mode": "live" },
    );
    setMsg(
      r.ok
        ? { text: "Plan saved.", tone: "ok" }
        : { text: detailOf(r, "Failed to save plan."), tone: "error" },
    );
    window.dispatchEvent(new Event("tarn:runway-plans-changed"));
    void load();
  };

  const addGrant = async () => {
    const amount = parseAmount("dollars", grant.amount);
    if (!amount.ok) return setMsg({ text: amount.message, tone: "error" });
    if (grant.expires && !DATE.test(grant.expires))
      return setMsg({ text: "Use an expiry date as YYYY-MM-DD.", tone: "error" });
    const r = await sendJson(
      "POST",
      "/credit-grants",
      {
        provider,
        kind: "promotional_credit",
        amount_usd: amount.value,
        label: grant.label.trim(),
        applies_to: "api",
        granted_on: new Date().toISOString().slice(0, 10),
        expires_on: grant.expires,
      },
      "grant save",
      { "X-Tarn-Mode": "live" },
    );
    setMsg(
      r.ok
        ? { text: "Credit grant added.", tone: "ok" }
        : { text: detailOf(r, "Could not add the credit grant."), tone: "error" },
    );
    if (r.ok) setGrant({ amount: "", label: "", expires: "" });
    void load();
  };

  const removeGrant = async (id: unknown) => {
    const r = await sendJson(
      "DELETE",
      `/credit-grants/${encodeURIComponent(String(id))}`,
      undefined,
      "grant delete",
      { "X-Tarn-Mode": "live" },
    );
    if (!r.ok) setMsg({ text: detailOf(r, "Could not remove the credit grant."), tone: "error" });
    void load();
  };

  const editable = mode !== "showcase";
  // The demo modes' plans live in the page: the showcase's are fixed presets, the sandbox's local.
  const shown: Record<string, unknown> | null =
    mode === "showcase"
      ? (showcasePlan(provider, openedAt) as unknown as Record<string, unknown> | null)
      : mode === "sandbox"
        ? ((sandboxPlans[provider] ?? null) as unknown as Record<string, unknown> | null)
        : plan;
  return (
    <Card title="Credits and plan">
      <div className="filters">
        <ProviderChoice
          value={provider}
          onChange={(v) => {
            setMsg(null);
            setProvider(v);
          }}
          testId="credits-provider"
        />
      </div>
      <p data-testid="credits-plan">
        {shown && shown.configured
          ? `${String(shown.credit_label || "Plan")} · ${typeof shown.credit_usd === "number" ? moneyText(shown.credit_usd) : "no credit"} · ${String(shown.plan_type)}${shown.reset_date ? ` · resets ${String(shown.reset_date)}` : ""}`
          : "No plan configured for this provider."}
        {mode === "showcase" && " (read-only demo plan)"}
      </p>
      {editable && (
        <div className="filters">
          <Field
            label="Credit ($)"
            inputMode="decimal"
            size={8}
            data-testid="credit-amount"
            value={form.credit}
            onChange={(v) => setForm({ ...form, credit: v })}
          />
          <Field
            label="Label"
            value={form.label}
            onChange={(v) => setForm({ ...form, label: v })}
          />
          <Choice
            label="Plan"
            value={form.type}
            options={PLAN_TYPES}
            onChange={(type) => setForm({ ...form, type })}
          />
          <Field
            label="Resets"
            type="date"
            value={form.reset}
            onChange={(v) => setForm({ ...form, reset: v })}
          />
          <button type="button" onClick={() => void savePlan()} data-testid="save-plan">
            Save plan
          </button>
        </div>
      )}
      {mode === "live" && (
        <>
          <h3>Promotional credit grants</h3>
          {grants === null ? (
            <p className="muted">--</p>
          ) : grants.length === 0 ? (
            <p className="muted">No credit grants.</p>
          ) : (
            <ul data-testid="credit-grants">
              {grants.map((g) => (
                <li key={String(g.id)}>
                  {moneyText(typeof g.amount_usd === "number" ? g.amount_usd : null)}{" "}
                  {String(g.label ?? "")}
                  {g.expires_on ? ` · expires ${String(g.expires_on)}` : ""}{" "}
                  <button type="button" onClick={() => void removeGrant(g.id)}>
                    Remove
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div className="filters">
            <Field
              label="Amount ($)"
              inputMode="decimal"
              size={8}
              value={grant.amount}
              onChange={(v) => setGrant({ ...grant, amount: v })}
            />
            <Field
              label="Label"
              value={grant.label}
              onChange={(v) => setGrant({ ...grant, label: v })}
            />
            <Field
              label="Expires"
              type="date"
              value={grant.expires}
              onChange={(v) => setGrant({ ...grant, expires: v })}
            />
            <button type="button" onClick={() => void addGrant()}>
              Add grant
            </button>
          </div>
        </>
      )}
      <StatusLine text={msg?.text ?? null} tone={msg?.tone} />
    </Card>
  );
}
