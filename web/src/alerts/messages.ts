// Alert texts. Acceptance by a provider is never called delivery; demo modes say so in every text.
import type { ContentPrefs } from "./settings";

export type AlertEvent =
  "warning" | "limit" | "kill" | "background_smoke" | "sandbox_loop" | "provider_test";

export const MESSAGES: Record<AlertEvent, { title: string; body: string }> = {
  warning: {
    title: "Tarn: spend warning",
    body: "API spend crossed your warning threshold this cycle.",
  },
  limit: {
    title: "Tarn: limit reached",
    body: "Spend reached your enforced limit. Enforcement is active.",
  },
  kill: {
    title: "Tarn: enforcement active",
    body: "Kill switch is active — API calls are blocked.",
  },
  background_smoke: {
    title: "Tarn test: background alert",
    body: "Test alert while Tarn was hidden. Local device proof only.",
  },
  sandbox_loop: {
    title: "Tarn test: warning loop (sandbox)",
    body: "Sandbox warning-loop test fired. Not live truth.",
  },
  provider_test: {
    title: "Tarn test: channel",
    body: "Test message from Tarn. Provider accepted — delivery not proven until you see this.",
  },
};

export const LINK_SENTENCE = "Open Tarn → Alerts for delivery truth and controls.";

export interface MessageContext {
  spend: number | null;
  partial: boolean;
  warning: number | null;
  limit: number | null;
  scopeLabel: string | null;
  resetLabel: string | null;
}

/** For texts that carry no figures (the kill switch). */
export const NO_FIGURES: MessageContext = {
  spend: null,
  partial: false,
  warning: null,
  limit: null,
  scopeLabel: null,
  resetLabel: null,
};

export interface Composed {
  title: string;
  shortBody: string;
  richBody: string;
}

const dollars = (v: number) => `$${v.toFixed(2)}`;

export function composeMessage(
  event: AlertEvent,
  mode: string,
  content: ContentPrefs,
  ctx: MessageContext,
): Composed {
  const m = MESSAGES[event];
  const demo = mode !== "live" ? `${mode.toUpperCase()} DEMO` : null;
  const title = demo ? `[${demo}] ${m.title}` : m.title;
  const shortBody = demo ? `${m.body}\nMode: ${demo} — synthetic data, never live truth.` : m.body;
  const lines = [m.body];
  if (demo) lines.push(`Mode: ${demo} — synthetic data, never live truth.`);
  if (!content.privacy_mode) {
    if (content.include_amount && ctx.spend !== null) {
      const spend = `${ctx.partial ? "≥" : ""}${dollars(ctx.spend)}`;
      const compare = event === "warning" ? ctx.warning : ctx.limit;
      const what = event === "warning" ? "warning threshold" : "enforced limit";
      lines.push(
        compare !== null && compare > 0
          ? `Measured spend ${spend} vs ${what} ${dollars(compare)}.`
          : `Measured spend ${spend}.`,
      );
    }
    if (content.include_scope && ctx.scopeLabel) lines.push(`Scope: ${ctx.scopeLabel}.`);
  }
  if (content.include_reset && ctx.resetLabel) lines.push(`Cycle resets ${ctx.resetLabel}.`);
  if (content.include_link) lines.push(LINK_SENTENCE);
  return { title, shortBody, richBody: lines.join("\n") };
}

const EVENT_TYPES: Record<"warning" | "limit" | "kill", [string, string]> = {
  warning: ["global_budget_warning", "warning"],
  limit: ["global_budget_limit_reached", "limit"],
  kill: ["global_kill_switch_engaged", "enforcement"],
};

/** What a webhook receives ("tarn.alert" v1), with a fixed example time. */
export function samplePayload(
  event: "warning" | "limit" | "kill",
  mode: string,
  content: ContentPrefs,
  ctx: MessageContext,
): Record<string, unknown> {
  const composed = composeMessage(event, mode, content, ctx);
  const [eventType, severity] = EVENT_TYPES[event];
  const out: Record<string, unknown> = {
    schema: "tarn.alert",
    version: 1,
    event_key: `sample-${event}`,
    event_type: eventType,
    severity,
    mode,
    title: composed.title,
    message: MESSAGES[event].body,
    occurred_at: "2026-01-15T09:30:00Z",
  };
  if (!content.privacy_mode) {
    if (content.include_amount) {
      out.spend_usd = ctx.spend;
      if (event === "warning") out.threshold_usd = ctx.warning;
      else out.limit_usd = ctx.limit;
    }
    if (content.include_scope) out.scope = ctx.scopeLabel;
  }
  if (content.include_reset) out.projected_reset = ctx.resetLabel;
  if (content.include_link) out.link_hint = LINK_SENTENCE;
  return out;
}
