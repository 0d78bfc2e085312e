// The alert settings ("warning_notifications"): the channel entries and the older flat keys are
// kept in step, the channel form winning.
export type Severity = "warning" | "limit" | "enforcement";
export const SEVERITIES: Severity[] = ["warning", "limit", "enforcement"];
export const SEVERITY_SHORT: Record<Severity, string> = {
  warning: "WARN",
  limit: "LIMIT",
  enforcement: "ENFORCE",
};

export type ChannelKind = "inbox" | "carrier" | "webhook" | "push";

export interface ChannelDef {
  id: string;
  name: string;
  enabledKey: string;
  destinationKey: string | null;
  kind: ChannelKind;
  /** Sender secrets the backend keeps for this channel. */
  secrets: { key: string; label: string; secret: boolean; optional: boolean }[];
  placeholder: string;
  prerequisite: string | null;
  /** What the destination is called in messages ("Chat id saved."). */
  noun: string;
}

export const CHANNELS: ChannelDef[] = [
  {
    id: "email",
    name: "Email",
    enabledKey: "email_enabled",
    destinationKey: "email_address",
    kind: "inbox",
    secrets: [],
    placeholder: "you@example.com",
    prerequisite: "SMTP UNAVAILABLE",
    noun: "Address",
  },
  {
    id: "sms",
    name: "SMS",
    enabledKey: "sms_enabled",
    destinationKey: "sms_number",
    kind: "carrier",
    secrets: [],
    placeholder: "+15551234567",
    prerequisite: null,
    noun: "Number",
  },
  {
    id: "whatsapp",
    name: "WhatsApp",
    enabledKey: "whatsapp_enabled",
    destinationKey: "whatsapp_recipient",
    kind: "carrier",
    secrets: [],
    placeholder: "whatsapp:+15551234567",
    prerequisite: null,
    noun: "Recipient",
  },
  {
    id: "telegram",
    name: "Telegram",
    enabledKey: "telegram_enabled",
    destinationKey: "telegram_chat_id",
    kind: "inbox",
    secrets: [{ key: "telegram_bot_token", label: "Bot token", secret: true, optional: false }],
    placeholder: "123456789 or @username",
    prerequisite: "BOT TOKEN UNAVAILABLE",
    noun: "Chat id",
  },
  {
    id: "http_webhook",
    name: "Webhook",
    enabledKey: "webhook_enabled",
    destinationKey: "webhook_url",
    kind: "webhook",
    secrets: [],
    placeholder: "https://hooks.example.com/tarn",
    prerequisite: null,
    noun: "Webhook URL",
  },
  {
    id: "web_push",
    name: "Push",
    enabledKey: "web_push_enabled",
    destinationKey: null,
    kind: "push",
    secrets: [],
    placeholder: "",
    prerequisite: null,
    noun: "Subscription",
  },
  {
    id: "pushover",
    name: "Pushover",
    enabledKey: "pushover_enabled",
    destinationKey: "pushover_user_key",
    kind: "inbox",
    secrets: [{ key: "pushover_app_token", label: "App token", secret: true, optional: false }],
    placeholder: "30-character user key",
    prerequisite: "APP TOKEN UNAVAILABLE",
    noun: "User key",
  },
  {
    id: "ntfy",
    name: "ntfy",
    enabledKey: "ntfy_enabled",
    destinationKey: "ntfy_topic",
    kind: "inbox",
    secrets: [
      { key: "ntfy_auth_token", label: "Auth token", secret: true, optional: true },
      { key: "ntfy_server_url", label: "Server URL", secret: false, optional: true },
    ],
    placeholder: "my-tarn-alerts",
    prerequisite: "SERVER UNAVAILABLE",
    noun: "Topic",
  },
  {
    id: "slack",
    name: "Slack",
    enabledKey: "slack_enabled",
    destinationKey: "slack_webhook_url",
    kind: "webhook",
    secrets: [],
    placeholder: "https://hooks.slack.com/services/…",
    prerequisite: "WEBHOOK URL INVALID",
    noun: "Webhook URL",
  },
  {
    id: "discord",
    name: "Discord",
    enabledKey: "discord_enabled",
    destinationKey: "discord_webhook_url",
    kind: "webhook",
    secrets: [],
    placeholder: "https://discord.com/api/webhooks/…",
    prerequisite: "WEBHOOK URL INVALID",
    noun: "Webhook URL",
  },
];

export const channelDef = (id: string): ChannelDef => CHANNELS.find((c) => c.id === id)!;

export interface ContentPrefs {
  include_amount: boolean;
  include_scope: boolean;
  include_reset: boolean;
  include_link: boolean;
  privacy_mode: boolean;
}

export const CONTENT_DEFAULTS: ContentPrefs = {
  include_amount: false,
  include_scope: false,
  include_reset: true,
  include_link: true,
  privacy_mode: false,
};

export const CONTENT_LABELS: Record<keyof ContentPrefs, string> = {
  include_amount: "Include spend amount",
  include_scope: "Include provider/model scope",
  include_reset: "Include projected reset",
  include_link: "Include open-Tarn pointer",
  privacy_mode: "Privacy mode (never include amounts or scope)",
};

export interface ChannelEntry {
  enabled: boolean;
  recipient: string;
  severities: Severity[];
  [backendKey: string]: unknown;
}

export interface AlertSettings {
  master_enabled: boolean;
  in_app: boolean;
  content: ContentPrefs;
  channels: Record<string, ChannelEntry>;
  [key: string]: unknown;
}

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

function severitiesOf(v: unknown): Severity[] {
  if (!Array.isArray(v)) return [...SEVERITIES];
  return SEVERITIES.filter((s) => v.includes(s));
}

export function normalizeAlertSettings(input: unknown): AlertSettings {
  const s = isObj(input) ? input : {};
  const channels = isObj(s.channels) ? s.channels : {};
  const content = isObj(s.content) ? s.content : {};
  const out: AlertSettings = {
    ...s,
    master_enabled: typeof s.master_enabled === "boolean" ? s.master_enabled : true,
    in_app: typeof s.in_app === "boolean" ? s.in_app : true,
    content: { ...CONTENT_DEFAULTS },
    channels: {},
  };
  for (const k of Object.keys(CONTENT_DEFAULTS) as (keyof ContentPrefs)[])
    if (typeof content[k] === "boolean") out.content[k] = content[k] as boolean;
  for (const c of CHANNELS) {
    const entry = isObj(channels[c.id]) ? (channels[c.id] as Record<string, unknown>) : {};
    const enabled = typeof entry.enabled === "boolean" ? entry.enabled : s[c.enabledKey] === true;
    const flat =
      c.destinationKey && typeof s[c.destinationKey] === "string"
        ? (s[c.destinationKey] as string)
        : "";
    const recipient = (typeof entry.recipient === "string" ? entry.recipient : flat).trim();
    out.channels[c.id] = {
      ...entry,
      enabled,
      recipient: c.destinationKey ? recipient : "",
      severities: severitiesOf(entry.severities),
    };
    out[c.enabledKey] = enabled;
    if (c.destinationKey) out[c.destinationKey] = out.channels[c.id]!.recipient;
  }
  return out;
}

/** Merges a change, in either form, over the current settings; the channel form wins. */
export function mergeAlertChange(current: unknown, change: Record<string, unknown>): AlertSettings {
  const base = normalizeAlertSettings(current);
  const merged: Record<string, unknown> = {
    ...base,
    ...change,
    content: { ...base.content, ...(isObj(change.content) ? change.content : {}) },
  };
  const changeChannels = isObj(change.channels) ? change.channels : {};
  const channels: Record<string, unknown> = {};
  for (const c of CHANNELS) {
    const fromFlat: Record<string, unknown> = {};
    if (typeof change[c.enabledKey] === "boolean") fromFlat.enabled = change[c.enabledKey];
    if (c.destinationKey && typeof change[c.destinationKey] === "string")
      fromFlat.recipient = change[c.destinationKey];
    channels[c.id] = {
      ...base.channels[c.id],
      ...fromFlat,
      ...(isObj(changeChannels[c.id]) ? (changeChannels[c.id] as Record<string, unknown>) : {}),
    };
  }
  merged.channels = channels;
  return normalizeAlertSettings(merged);
}

/** A destination as shown in a row header: never in full. */
export function maskDestination(d: string): string {
  if (!d) return "";
  const at = d.indexOf("@");
  if (at > 0) return `${d[0]}···@${d.slice(at + 1)}`;
  if (at === 0) return `···@${d.slice(1)}`;
  return `···${d.slice(-4)}`;
}
