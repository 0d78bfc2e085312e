// From an alert record to the user: a native desktop notification once per key and cooldown, and
// one outbound dispatch per alert and set of destinations. A failed send is retried on the next
// change only, never in a loop.
import { composeMessage, MESSAGES, NO_FIGURES } from "./messages";
import type { AlertRecord, BudgetAlertInput } from "./derive";
import { nativePost } from "./derive";
import type { AlertSettings } from "./settings";

export const COOLDOWN_MINUTES = { warning: 360, limit: 120, enforcement: 120 } as const;

export interface NativeDeps {
  now(): number;
  /** The main window's visibility, asked before each post. */
  visibility(): Promise<unknown>;
  send(title: string, body: string): Promise<{ ok: boolean; status: string; detail: string }>;
}

export interface PostResult {
  key: string;
  title: string;
  body: string;
  status: string;
  ok: boolean;
  /** What the shell said about the main window just before the post. */
  visibility: unknown;
}

/**
 * Posts each alert key at most once per cooldown: an alert that flaps (a partial spend coming and
 * going) does not repeat itself, while one that returns after its cooldown is posted again.
 */
export class NativeMirror {
  private posted = new Map<string, number>();
  private pending = new Set<string>();
  private current = new Set<string>();

  constructor(private deps: NativeDeps) {}

  async consider(
    key: string,
    post: { title: string; body: string } | null,
    cooldownMinutes: number,
  ): Promise<PostResult | null> {
    if (!post) return null;
    this.current.add(key);
    const last = this.posted.get(key);
    if (
      this.pending.has(key) ||
      (last !== undefined && this.deps.now() - last < cooldownMinutes * 60000)
    )
      return null;
    this.pending.add(key);
    try {
      const visibility = await this.deps.visibility();
      const r = await this.deps.send(post.title, post.body);
      // A post the shell did not accept is tried again on the next poll.
      if (r.ok) this.posted.set(key, this.deps.now());
      return { key, ...post, status: r.status, ok: r.ok, visibility };
    } finally {
      this.pending.delete(key);
    }
  }

  /** Keys seen in this round stay; the others are forgotten once their cooldown is over. */
  endRound(): void {
    const now = this.deps.now();
    for (const [key, at] of this.posted)
      if (!this.current.has(key) && now - at >= COOLDOWN_MINUTES.warning * 60000)
        this.posted.delete(key);
    this.current.clear();
  }
}

export function mirrorBudget(
  record: AlertRecord,
  dismissedKey: string | null,
  settings: AlertSettings,
) {
  return {
    key: record.key,
    post: nativePost(record, dismissedKey, settings.master_enabled),
    cooldown: record.level === "limit" ? COOLDOWN_MINUTES.limit : COOLDOWN_MINUTES.warning,
  };
}

export function mirrorKill(mode: string, active: boolean, settings: AlertSettings) {
  const composed = composeMessage("kill", mode, settings.content, NO_FIGURES);
  return {
    key: `${mode}:kill_switch_engaged`,
    post:
      active && settings.master_enabled
        ? { title: composed.title, body: composed.shortBody }
        : null,
    cooldown: COOLDOWN_MINUTES.enforcement,
  };
}

// ---- outbound dispatch -------------------------------------------------------------------------

const BUDGET_CHANNELS = [
  "email",
  "sms",
  "whatsapp",
  "telegram",
  "http_webhook",
  "pushover",
  "ntfy",
];
const KILL_CHANNELS = ["email", "sms", "whatsapp", "telegram", "http_webhook"];

export function routedChannels(
  settings: AlertSettings,
  ids: string[],
): { id: string; destination: string }[] {
  return ids
    .map((id) => ({ id, entry: settings.channels[id] }))
    .filter((c) => c.entry?.enabled && c.entry.recipient)
    .map((c) => ({ id: c.id, destination: c.entry!.recipient }));
}

export function sendKey(prefix: string, channels: { id: string; destination: string }[]): string {
  const parts = channels
    .map((c) => `${c.id}:${c.id === "sms" ? c.destination : c.destination.toLowerCase()}`)
    .sort();
  return `${prefix}:${parts.join("|")}`;
}

export interface SpendFacts {
  spend: number | null;
  partial: boolean;
  limit: number;
  warning: number;
}

const twoDecimals = (v: number) => Number(v.toFixed(2));

export function budgetDispatchBody(
  alert: BudgetAlertInput,
  channels: string[],
  facts: SpendFacts,
): Record<string, unknown> {
  return {
    mode: "live",
    event_key: `${alert.key}:notifications`,
    event_type: alert.level === "limit" ? "global_budget_limit_reached" : "global_budget_warning",
    severity: alert.level,
    title: alert.title,
    message: alert.message,
    source_class: "api_verified",
    metric_scope: "global_budget",
    channels,
    cooldown_minutes: alert.level === "limit" ? COOLDOWN_MINUTES.limit : COOLDOWN_MINUTES.warning,
    metadata: {
      spend_usd: facts.spend === null ? null : twoDecimals(facts.spend),
      spend_partial: facts.partial,
      budget_limit_usd: twoDecimals(facts.limit),
      warning_limit_usd: twoDecimals(facts.warning),
    },
  };
}

export function killDispatchBody(
  settings: AlertSettings,
  channels: string[],
): Record<string, unknown> {
  const composed = composeMessage("kill", "live", settings.content, NO_FIGURES);
  return {
    mode: "live",
    event_key: "live:kill_switch_engaged:notifications",
    event_type: "global_kill_switch_engaged",
    severity: "enforcement",
    title: MESSAGES.kill.title,
    message: composed.richBody,
    source_class: "protective_control",
    metric_scope: "protective_control",
    channels,
    cooldown_minutes: COOLDOWN_MINUTES.enforcement,
  };
}

/** Remembers what was sent, so one alert with one set of destinations is dispatched once. */
export class OutboundDispatcher {
  private sent = new Set<string>();
  private inFlight = new Set<string>();
  // A failed key waits for the alert or the destinations to change before it is tried again.
  private failed = new Set<string>();

  constructor(private post: (body: Record<string, unknown>) => Promise<boolean>) {}

  /** Sends the budget alert and the kill switch as far as they are due; live mode only. */
  async round(input: {
    mode: string;
    settings: AlertSettings;
    alert: BudgetAlertInput | null;
    killActive: boolean;
    facts: SpendFacts;
  }): Promise<string[]> {
    const fired: string[] = [];
    const { mode, settings } = input;
    const live = mode === "live" && settings.master_enabled;
    const budgetChannels = routedChannels(settings, BUDGET_CHANNELS);
    if (!input.alert) this.clear(`${mode}:budget|`);
    else if (live && budgetChannels.length) {
      const key = `${mode}:budget|${sendKey(input.alert.key, budgetChannels)}`;
      if (
        await this.once(
          `${mode}:budget|`,
          key,
          budgetDispatchBody(
            input.alert,
            budgetChannels.map((c) => c.id),
            input.facts,
          ),
        )
      )
        fired.push(key);
    }
    const killChannels = routedChannels(settings, KILL_CHANNELS);
    if (!input.killActive) this.clear(`${mode}:kill_switch:`);
    else if (live && killChannels.length) {
      const key = sendKey(`${mode}:kill_switch`, killChannels);
      if (
        await this.once(
          `${mode}:kill_switch:`,
          key,
          killDispatchBody(
            settings,
            killChannels.map((c) => c.id),
          ),
        )
      )
        fired.push(key);
    }
    return fired;
  }

  private clear(prefix: string) {
    for (const set of [this.sent, this.failed])
      for (const k of [...set]) if (k.startsWith(prefix)) set.delete(k);
  }

  private async once(group: string, key: string, body: Record<string, unknown>): Promise<boolean> {
    if (this.sent.has(key) || this.inFlight.has(key) || this.failed.has(key)) return false;
    for (const k of [...this.failed]) if (k.startsWith(group)) this.failed.delete(k);
    this.inFlight.add(key);
    let ok = false;
    try {
      ok = await this.post(body);
    } catch {
      ok = false;
    }
    try {
      if (ok) this.sent.add(key);
      else this.failed.add(key);
      return ok;
    } finally {
      this.inFlight.delete(key);
    }
  }
}
