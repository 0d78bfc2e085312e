// What the Alerts view may claim about each channel and proof. A provider accepting a message is
// acceptance, never delivery; a status that could not be read is unknown, never ready.
import { CHANNELS, SEVERITY_SHORT, type AlertSettings, type ChannelDef } from "./settings";

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export interface ChannelStatus {
  ready: boolean | null;
  prerequisiteMissing: boolean;
  /** The backend's code for what it lacks ("smtp_unavailable", "twilio_unavailable", ...). */
  prerequisite: string | null;
  detail: string | null;
  lastAttempt: unknown;
  lastSent: unknown;
  lastCooldown: unknown;
  lastFailure: unknown;
  cooldowns: { eventType: string; minutes: number }[];
  recent: Record<string, unknown>[];
  /** When a person last confirmed a test's receipt code on this channel (epoch ms). */
  confirmedAt: number | null;
}

const PREREQUISITE_STATES = new Set([
  "missing_prerequisite",
  "prerequisite_missing",
  "sender_unavailable",
  "sending_unavailable",
  "not_configured_sender",
]);

/** One channel's state from "/notifications/status"; null status means it could not be read. */
export function channelStatus(status: unknown, id: string): ChannelStatus {
  const s = isObj(status) ? status : {};
  const channels = isObj(s.channels) ? s.channels : {};
  const c = isObj(channels[id]) ? channels[id] : {};
  const list = (v: unknown) => (Array.isArray(v) ? v.filter(isObj) : []);
  const mine = (e: Record<string, unknown>) => e.channel === undefined || e.channel === id;
  const cooldowns = list(c.active_cooldowns ?? s.active_cooldowns)
    .filter(mine)
    .map((e) => ({
      eventType: String(e.event_type ?? e.event_key ?? "alert"),
      minutes: Math.max(
        0,
        Math.round(Number(e.minutes_remaining ?? e.remaining_minutes ?? e.minutes ?? 0)),
      ),
    }));
  const prerequisite = typeof c.prerequisite === "string" && c.prerequisite ? c.prerequisite : null;
  return {
    ready: isObj(status) ? c.ready === true : null,
    prerequisite,
    prerequisiteMissing:
      (prerequisite !== null && !prerequisite.startsWith("destination_")) ||
      c.sender_configured === false ||
      (typeof c.state === "string" && PREREQUISITE_STATES.has(c.state)),
    detail: typeof c.detail === "string" ? c.detail : null,
    lastAttempt: c.last_attempt ?? null,
    lastSent: c.last_sent ?? null,
    lastCooldown: c.last_cooldown ?? null,
    lastFailure: c.last_failure ?? null,
    cooldowns,
    recent: list(c.recent_attempts ?? s.recent_attempts)
      .filter(mine)
      .slice(0, 5),
    confirmedAt: typeof c.last_user_confirmation === "number" ? c.last_user_confirmation : null,
  };
}

export function channelStateLabel(
  def: ChannelDef,
  settings: AlertSettings,
  mode: string,
  st: ChannelStatus,
): string {
  const entry = settings.channels[def.id]!;
  const hasDestination = def.destinationKey === null || entry.recipient !== "";
  if (mode !== "live") return st.ready === true ? "READY · LIVE ONLY" : "NOT READY · LIVE ONLY";
  if (!settings.master_enabled) return entry.enabled ? "PAUSED · ALERTS OFF" : "DISABLED";
  // A confirmed receipt is a person's word that a test arrived; nothing less is called proof.
  if (st.ready === true)
    return st.confirmedAt !== null ? "READY · RECEIPT CONFIRMED" : "READY · DELIVERY NOT PROVEN";
  if (!entry.enabled) return "DISABLED";
  if (!hasDestination) return "DESTINATION MISSING";
  if (st.ready === null) return "STATUS UNKNOWN";
  if (st.prerequisite === "destination_invalid")
    return def.kind === "webhook" && def.prerequisite ? def.prerequisite : "DESTINATION INVALID";
  if (st.prerequisiteMissing) {
    if (def.prerequisite) return def.prerequisite;
    // Channels without a label of their own still say what the backend lacks.
    if (st.prerequisite) return st.prerequisite.replace(/_/g, " ").toUpperCase();
  }
  return "PENDING";
}

export function categoriesText(settings: AlertSettings, id: string): string {
  const sev = settings.channels[id]?.severities ?? [];
  return sev.length ? `→ ${sev.map((s) => SEVERITY_SHORT[s]).join(" · ")}` : "→ NO CATEGORIES";
}

export function secretLabel(entry: unknown, optional: boolean): string {
  if (!isObj(entry)) return "STATUS UNKNOWN";
  if (entry.configured === true) return entry.source === "saved" ? "SAVED" : "ENV FALLBACK";
  return optional ? "NOT SET · OPTIONAL" : "NOT SET";
}

/** The per-key entry of "/notifications/secrets", whatever container the backend uses. */
export function secretEntry(answer: unknown, key: string): unknown {
  if (!isObj(answer)) return null;
  for (const container of [answer.secrets, answer.keys, answer]) {
    if (isObj(container) && isObj(container[key])) return container[key];
    if (Array.isArray(container)) {
      const hit = container.find((e) => isObj(e) && e.key === key);
      if (hit) return hit;
    }
  }
  return null;
}

// ---- proof rungs and the setup checklist ------------------------------------------------------

export type SmokeState = "idle" | "scheduled" | "proven" | "failed";

export type PushState =
  | "native"
  | "unavailable"
  | "backend_setup"
  | "blocked"
  | "not_subscribed"
  | "subscribed_unrouted"
  | "subscribed";

export interface TruthInput {
  mode: string;
  desktop: boolean;
  settings: AlertSettings;
  /** null when "/notifications/status" could not be read. */
  status: unknown;
  backgroundMonitoring: boolean;
  backgroundSmoke: SmokeState;
  warningLoop: SmokeState;
  liveProof: "proven" | "historical" | "armed" | "none";
  push: PushState;
}

function smokeLabel(i: TruthInput, s: SmokeState): string {
  if (!i.desktop) return "DESKTOP ONLY";
  if (!i.backgroundMonitoring) return "NOT ARMED";
  return {
    idle: "NOT RUN THIS SESSION",
    scheduled: "SCHEDULED",
    proven: "PROVEN THIS SESSION",
    failed: "FAILED",
  }[s];
}

const OUTBOUND = CHANNELS.filter((c) => c.id !== "web_push");

export function readyChannels(i: TruthInput): ChannelDef[] {
  return OUTBOUND.filter(
    (c) => channelStatus(i.status, c.id).ready === true && i.settings.channels[c.id]?.enabled,
  );
}

export function proofRungs(
  i: TruthInput,
): { key: string; lane: string; title: string; state: string }[] {
  const live = {
    proven: "PROVEN THIS SESSION",
    historical: "HISTORICAL · NOT THIS SESSION",
    armed: "ARMED · WAITING",
    none: "NOT YET PROVEN",
  }[i.liveProof];
  let providers: string;
  if (i.status === null) providers = "UNKNOWN";
  else if (i.mode !== "live") providers = "LIVE ONLY";
  else if (!i.settings.master_enabled) providers = "PAUSED · ALERTS OFF";
  else {
    const ready = readyChannels(i).length;
    const enabled = OUTBOUND.filter((c) => i.settings.channels[c.id]?.enabled).length;
    providers = ready
      ? `${ready} READY · DELIVERY NOT PROVEN`
      : enabled
        ? "NOT READY"
        : "NOT CONFIGURED";
  }
  return [
    {
      key: "background_smoke",
      lane: "LOCAL SMOKE",
      title: "Desktop background smoke",
      state: smokeLabel(i, i.backgroundSmoke),
    },
    {
      key: "warning_loop",
      lane: "SANDBOX SMOKE",
      title: "Warning-loop mirror",
      state: smokeLabel(i, i.warningLoop),
    },
    {
      key: "live_spend_warning",
      lane: "LIVE",
      title: "Spend-triggered warning while closed",
      state: live,
    },
    {
      key: "provider_delivery",
      lane: "PROVIDERS",
      title: "Email / Telegram / webhook / SMS / WhatsApp delivery",
      state: providers,
    },
  ];
}

export function setupChecklist(i: TruthInput): { label: string; state: string; detail?: string }[] {
  const ready = i.status === null ? null : readyChannels(i);
  const enabled = OUTBOUND.filter((c) => i.settings.channels[c.id]?.enabled);
  const unrouted = enabled.filter((c) => !(i.settings.channels[c.id]?.severities.length ?? 0));
  return [
    { label: "Master alerts", state: i.settings.master_enabled ? "ARMED" : "OFF" },
    {
      label: "Native desktop alerts",
      state: !i.desktop ? "DESKTOP ONLY" : i.backgroundMonitoring ? "RESIDENT" : "NOT ARMED",
    },
    ready === null
      ? {
          label: "External destination",
          state: "UNKNOWN",
          detail:
            "Notification channel state is unavailable. Unknown is reported as unknown, never as ready.",
        }
      : ready.length
        ? {
            label: "External destination",
            state: `${ready.length} READY`,
            detail: ready.map((c) => c.name).join(", "),
          }
        : {
            label: "External destination",
            state: "NONE READY",
            detail: "Enable a channel, add its destination and its sender setup, then send a test.",
          },
    {
      label: "Alert categories",
      state: !enabled.length ? "NO DESTINATIONS" : unrouted.length ? "UNROUTED" : "ROUTED",
      ...(unrouted.length ? { detail: unrouted.map((c) => c.name).join(", ") } : {}),
    },
    {
      label: "Live spend-triggered proof",
      state:
        i.liveProof === "proven"
          ? "PROVEN THIS SESSION"
          : i.liveProof === "armed"
            ? "ARMED · WAITING"
            : "NOT YET PROVEN",
    },
    {
      label: "Phone & browser push",
      state: {
        native: "NATIVE ALERTS",
        unavailable: "NOT AVAILABLE HERE",
        backend_setup: "BACKEND SETUP",
        blocked: "PERMISSION BLOCKED",
        not_subscribed: "NOT SUBSCRIBED",
        subscribed_unrouted: "SUBSCRIBED · UNROUTED",
        subscribed: "SUBSCRIBED",
      }[i.push],
    },
    {
      label: "Demo quarantine",
      state: i.mode === "live" ? "LIVE MODE" : `${i.mode.toUpperCase()} MODE`,
    },
  ];
}

// ---- receipts and tests ----------------------------------------------------------------------

export const RECEIPT_DIGITS = (text: string) => text.replace(/\D/g, "");

export function receiptPrecheck(mode: string, code: string): string | null {
  if (mode !== "live") return "Receipt verification is live-mode only.";
  if (!/^\d{6}$/.test(RECEIPT_DIGITS(code))) return "Enter the 6-digit code shown on your device.";
  return null;
}

export function receiptAnswerText(ok: boolean, data: unknown): string {
  const d = isObj(data) ? data : {};
  if (ok && d.ok !== false && d.verified !== false)
    return "Receipt confirmed — you verified you saw it on your device. Not provider delivery or read proof.";
  const reason = d.reason ?? d.code ?? d.error;
  if (reason === "code_mismatch")
    return "That code doesn't match the latest test. Check the message on your device.";
  if (reason === "no_pending_test") return "Send a test first, then enter the code you receive.";
  return "Could not verify the receipt code.";
}

export function testPrecheck(
  mode: string,
  def: ChannelDef,
  settings: AlertSettings,
): string | null {
  if (mode !== "live") return `${def.name} delivery is blocked outside live mode.`;
  if (!settings.master_enabled)
    return "Alerts are off — test sends are paused with the master switch.";
  return null;
}

/** The line shown after a test send: the backend's words, else what its outcome allows us to say. */
export function testAnswerText(def: ChannelDef, ok: boolean, data: unknown): string {
  const d = isObj(data) ? data : {};
  const deliveries = isObj(d.deliveries) ? d.deliveries : {};
  const entry = isObj(deliveries[def.id])
    ? deliveries[def.id]
    : Array.isArray(d.deliveries)
      ? (d.deliveries as unknown[]).find((e) => isObj(e) && e.channel === def.id)
      : null;
  const e = isObj(entry) ? entry : {};
  if (typeof e.detail === "string" && e.detail) return e.detail;
  if (typeof d.detail === "string" && d.detail) return d.detail;
  const lower = def.name.toLowerCase();
  if (ok && e.provider_accepted === true)
    return `${def.name} accepted the request — delivery is not proven until you see it. Enter the 6-digit code below to confirm.`;
  if (ok && e.ok === true) return `Test ${lower} delivery verified.`;
  return `Test ${lower} delivery remains unverified.`;
}
