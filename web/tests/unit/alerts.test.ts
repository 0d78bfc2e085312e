import { describe, expect, it } from "vitest";
import { spend, UNKNOWN_SPEND } from "../../src/telemetry/spend";
import { deriveAlertRecord, nativePost, type DeriveInput } from "../../src/alerts/derive";
import { demoAlertAnswer } from "../../src/telemetry/demo";
import { alertDecisionFrom, type BudgetAlert } from "../../src/telemetry/telemetry";
import { composeMessage, samplePayload } from "../../src/alerts/messages";
import { evaluateLiveProof, liveProofState, type ProofCandidate } from "../../src/alerts/liveProof";
import {
  channelStateLabel,
  channelStatus,
  proofRungs,
  receiptAnswerText,
  receiptPrecheck,
  setupChecklist,
  testAnswerText,
  testPrecheck,
} from "../../src/alerts/truth";
import {
  channelDef,
  CONTENT_DEFAULTS,
  maskDestination,
  mergeAlertChange,
  normalizeAlertSettings,
} from "../../src/alerts/settings";

// Budget alerts as the backend decides them.
const warn: BudgetAlert = {
  level: "warning",
  title: "Warning threshold reached",
  message: "Current Tarn month spend is at $85.00 of $100.00. Warning at $80.00.",
  dismissible: true,
  scope: null,
  key: "budget:warning:Global:cycle:80",
};
const limitAlert: BudgetAlert = {
  ...warn,
  level: "limit",
  title: "Global enforced block active",
  dismissible: false,
  key: "budget:limit:Global:cycle:100",
};

function input(patch: Partial<DeriveInput>): DeriveInput {
  return {
    mode: "live",
    inApp: true,
    alert: null,
    webLimits: null,
    notEnforced: null,
    spend: spend(10),
    limit: 100,
    nowMs: 1e12,
    ...patch,
  };
}

describe("alert settings", () => {
  it("reads flat keys into channel entries, trimmed, with every category", () => {
    const s = normalizeAlertSettings({ telegram_enabled: true, telegram_chat_id: "  @tarn_ops " });
    expect(s.channels.telegram).toEqual({
      enabled: true,
      recipient: "@tarn_ops",
      severities: ["warning", "limit", "enforcement"],
    });
    expect(s.telegram_chat_id).toBe("@tarn_ops");
    expect(s.master_enabled).toBe(true);
  });

  it("merges a change with the channel form winning and keeps backend keys", () => {
    const cur = {
      channels: {
        email: {
          enabled: true,
          recipient: "a@b.c",
          severities: ["limit", "warning", "bogus"],
          verified_at: 5,
        },
      },
    };
    const s = mergeAlertChange(cur, {
      email_address: "flat@x.y",
      channels: { email: { recipient: "entry@x.y" } },
    });
    expect(s.channels.email).toEqual({
      enabled: true,
      recipient: "entry@x.y",
      severities: ["warning", "limit"],
      verified_at: 5,
    });
    expect(s.email_address).toBe("entry@x.y");
  });

  it.each([
    ["alice@example.com", "a···@example.com"],
    ["@tarn_ops", "···@tarn_ops"],
    ["+15551234567", "···4567"],
  ])("masks %s", (d, want) => expect(maskDestination(d)).toBe(want));
});

describe("alert texts", () => {
  const ctx = {
    spend: 12.5,
    partial: true,
    warning: 10,
    limit: 20,
    scopeLabel: "all monitored API providers",
    resetLabel: "Feb 1",
  };

  it("privacy mode drops amounts and scope from the rich body and the sample payload", () => {
    const content = {
      ...CONTENT_DEFAULTS,
      include_amount: true,
      include_scope: true,
      privacy_mode: true,
    };
    const m = composeMessage("warning", "live", content, ctx);
    expect(m.richBody).toBe(
      "API spend crossed your warning threshold this cycle.\nCycle resets Feb 1.\nOpen Tarn → Alerts for delivery truth and controls.",
    );
    const p = samplePayload("warning", "live", content, ctx);
    expect(p).not.toHaveProperty("spend_usd");
    expect(p).not.toHaveProperty("scope");
    const open = composeMessage("limit", "live", { ...content, privacy_mode: false }, ctx);
    expect(open.richBody).toContain("Measured spend ≥$12.50 vs enforced limit $20.00.");
    expect(open.richBody).toContain("Scope: all monitored API providers.");
  });

  it("a sandbox title carries the demo label", () => {
    const m = composeMessage("warning", "sandbox", CONTENT_DEFAULTS, ctx);
    expect(m.title).toBe("[SANDBOX DEMO] Tarn: spend warning");
    expect(m.richBody).toContain("Mode: SANDBOX DEMO — synthetic data, never live truth.");
  });
});

describe("demo alerts", () => {
  it.each([
    [
      "sandbox",
      { budget_limit: 100, warning_limit: 80, budget_enforcement_enabled: true },
      100,
      "Demo spend is at $100.00 of $100.00. This shows the enforced block state without affecting live traffic.",
    ],
    [
      "showcase",
      { budget_limit: 100, warning_limit: 80, budget_enforcement_enabled: true },
      85,
      "Demo spend is at $85.00 of $100.00. Warning at $80.00.",
    ],
  ] as const)(
    "%s: the demo generator decides its synthetic alert",
    (mode, settings, spent, message) => {
      const d = alertDecisionFrom(demoAlertAnswer(mode, settings, spent));
      expect(d.alert?.message).toBe(message);
      expect(d.notEnforced).toBeNull();
    },
  );

  it("with enforcement off a demo crossing is shown as not enforced, never as an alert", () => {
    const d = alertDecisionFrom(
      demoAlertAnswer(
        "sandbox",
        { budget_limit: 100, warning_limit: 80, budget_enforcement_enabled: false },
        85,
      ),
    );
    expect(d).toEqual({ alert: null, notEnforced: { level: "warning", threshold: 80 } });
  });
});

describe("in-app alert derivation", () => {
  it.each([
    [
      "rendered live warning",
      input({ alert: warn }),
      {
        visible: true,
        notificationRendered: true,
        badge: "LOCAL WARNING",
        truthState: "live_measured_enforced",
        key: "live:budget:warning:Global:cycle:80",
      },
    ],
    [
      "in-app off",
      input({ alert: warn, inApp: false }),
      {
        visible: true,
        notificationRendered: false,
        badge: "IN-APP OFF",
        key: "live:in_app_off:warning:global",
      },
    ],
    [
      "sandbox limit",
      input({ mode: "sandbox", alert: limitAlert }),
      { badge: "SANDBOX DEMO LIMIT", sourceClass: "sandbox_demo" },
    ],
    [
      "web-app limit ignored live",
      input({ webLimits: { claude: { limit_active: true, seconds_until_refresh: 60 } } }),
      { visible: false, ignoredReason: "frontier_demo_limit_not_live_alert_source" },
    ],
    [
      "web-app limit in showcase",
      input({
        mode: "showcase",
        webLimits: { providers: { claude: { limit_active: true, seconds_until_refresh: 5400 } } },
      }),
      {
        visible: true,
        title: "Claude usage limit reached · resets in 1h 30m",
        key: "showcase:frontier_demo_limit:claude",
      },
    ],
    [
      "warning with enforcement off",
      input({ notEnforced: { level: "warning", threshold: 80 }, spend: spend(85, true) }),
      {
        visible: true,
        notificationRendered: false,
        badge: "NOT ENFORCED",
        detail:
          "Live spend is ≥$85.00 against the configured warning threshold of $80.00, but Budget / Limit Controls are in monitoring only mode.",
        key: "live:not_enforced:warning:80",
      },
    ],
    [
      "no live budget data",
      input({ spend: UNKNOWN_SPEND }),
      { visible: false, deliveryState: "unavailable_no_data" },
    ],
    [
      "below every threshold",
      input({}),
      { visible: false, deliveryState: "no_breach", level: "info" },
    ],
  ])("%s", (_name, i, want) => expect(deriveAlertRecord(i)).toMatchObject(want));

  it("the native post needs a rendered, undismissed record and the master switch", () => {
    const rec = deriveAlertRecord(input({ alert: warn }));
    expect(nativePost(rec, null, true)).toEqual({
      title: "Warning threshold reached",
      body: `[LOCAL WARNING] ${warn.message}`,
    });
    expect(nativePost(rec, rec.key, true)).toBeNull();
    expect(nativePost(rec, null, false)).toBeNull();
    expect(
      nativePost(
        deriveAlertRecord(
          input({ notEnforced: { level: "warning", threshold: 80 }, spend: spend(85) }),
        ),
        null,
        true,
      ),
    ).toBeNull();
  });
});

describe("delivery truth", () => {
  const email = channelDef("email");
  const on = normalizeAlertSettings({
    channels: { email: { enabled: true, recipient: "a@b.io" } },
  });
  const ready = { channels: { email: { ready: true } } };
  const missing = { channels: { email: { ready: false, state: "sender_unavailable" } } };
  it.each([
    [
      "enabled with a destination, master off",
      normalizeAlertSettings({
        master_enabled: false,
        channels: { email: { enabled: true, recipient: "a@b.io" } },
      }),
      "live",
      ready,
      "PAUSED · ALERTS OFF",
    ],
    ["ready in sandbox", on, "sandbox", ready, "READY · LIVE ONLY"],
    ["ready live", on, "live", ready, "READY · DELIVERY NOT PROVEN"],
    [
      "no destination",
      normalizeAlertSettings({ channels: { email: { enabled: true } } }),
      "live",
      {},
      "DESTINATION MISSING",
    ],
    ["sender missing", on, "live", missing, "SMTP UNAVAILABLE"],
    ["status unreadable", on, "live", null, "STATUS UNKNOWN"],
    ["disabled", normalizeAlertSettings({}), "live", {}, "DISABLED"],
  ])("%s", (_n, settings, mode, status, label) => {
    expect(channelStateLabel(email, settings, mode, channelStatus(status, "email"))).toBe(label);
  });

  it.each([
    ["email", { enabled: true, recipient: "a@b.io" }, "smtp_unavailable", "SMTP UNAVAILABLE"],
    [
      "sms",
      { enabled: true, recipient: "+15550001111" },
      "twilio_unavailable",
      "TWILIO UNAVAILABLE",
    ],
    [
      "slack",
      { enabled: true, recipient: "http://x" },
      "destination_invalid",
      "WEBHOOK URL INVALID",
    ],
    [
      "telegram",
      { enabled: true, recipient: "42" },
      "bot_token_unavailable",
      "BOT TOKEN UNAVAILABLE",
    ],
  ])("%s lacking %s reads %s", (id, entry, prerequisite, label) => {
    const s = normalizeAlertSettings({ channels: { [id]: entry } });
    const st = channelStatus({ channels: { [id]: { ready: false, prerequisite } } }, id);
    expect(channelStateLabel(channelDef(id), s, "live", st)).toBe(label);
  });

  it("unreadable status is unknown in the rungs and the checklist, never ready", () => {
    const i = {
      mode: "live",
      desktop: false,
      settings: on,
      status: null,
      backgroundMonitoring: false,
      backgroundSmoke: "idle" as const,
      warningLoop: "idle" as const,
      liveProof: "historical" as const,
      push: "unavailable" as const,
    };
    expect(proofRungs(i).map((r) => r.state)).toEqual([
      "DESKTOP ONLY",
      "DESKTOP ONLY",
      "HISTORICAL · NOT THIS SESSION",
      "UNKNOWN",
    ]);
    expect(setupChecklist(i).find((c) => c.label === "External destination")!.state).toBe(
      "UNKNOWN",
    );
    expect(proofRungs({ ...i, status: ready }).at(-1)!.state).toBe("1 READY · DELIVERY NOT PROVEN");
  });

  it.each([
    ["sandbox", "123456", "Receipt verification is live-mode only."],
    ["live", "12345", "Enter the 6-digit code shown on your device."],
    ["live", "12 34-56", null],
  ])("receipt precheck %s %s", (mode, code, want) =>
    expect(receiptPrecheck(mode, code)).toBe(want),
  );

  it.each([
    [
      false,
      { reason: "code_mismatch" },
      "That code doesn't match the latest test. Check the message on your device.",
    ],
    [false, { reason: "no_pending_test" }, "Send a test first, then enter the code you receive."],
    [false, null, "Could not verify the receipt code."],
    [
      true,
      { ok: true },
      "Receipt confirmed — you verified you saw it on your device. Not provider delivery or read proof.",
    ],
  ])("receipt answer %s %j", (ok, data, want) => expect(receiptAnswerText(ok, data)).toBe(want));

  it("a test outside live mode is blocked; an accepted send is never called delivered", () => {
    expect(testPrecheck("sandbox", email, on)).toBe("Email delivery is blocked outside live mode.");
    const pushover = channelDef("pushover");
    expect(
      testAnswerText(pushover, true, { deliveries: { pushover: { provider_accepted: true } } }),
    ).toBe(
      "Pushover accepted the request — delivery is not proven until you see it. Enter the 6-digit code below to confirm.",
    );
    expect(testAnswerText(email, false, {})).toBe("Test email delivery remains unverified.");
  });
});

describe("model kill switches", async () => {
  const { modelSwitchChoices } = await import("../../src/dashboard/views/KillSwitches");
  it("lists each model once, never a chat app's mode of it as a model of its own", () => {
    const labels = modelSwitchChoices().map((c) => c.label);
    expect(labels.length).toBeGreaterThan(10);
    expect(new Set(labels).size).toBe(labels.length);
    expect(labels.filter((l) => l === "OpenAI · GPT-5.4")).toHaveLength(1);
  });
});

describe("channel history and proof texts", async () => {
  const { when } = await import("../../src/dashboard/views/alerts/ChannelRow");
  it("an attempt's time is a local time, never epoch milliseconds", () => {
    const at = new Date(2026, 11, 21, 9, 5, 7).getTime();
    const text = when({ at, event_type: "global_budget_warning", outcome: "provider_accepted" });
    expect(text).not.toContain(String(at));
    expect(text).toBe(
      `${new Date(at).toLocaleString()} · global_budget_warning · provider_accepted`,
    );
    expect(when(null)).toBe("never");
  });

  it("a confirmed receipt is said; an unconfirmed ready channel is not proven", () => {
    const hook = channelDef("http_webhook");
    const settings = normalizeAlertSettings({
      channels: { http_webhook: { enabled: true, recipient: "https://h.example/x" } },
    });
    const ready = { channels: { http_webhook: { ready: true } } };
    const confirmed = { channels: { http_webhook: { ready: true, last_user_confirmation: 5 } } };
    expect(channelStateLabel(hook, settings, "live", channelStatus(ready, "http_webhook"))).toBe(
      "READY · DELIVERY NOT PROVEN",
    );
    expect(
      channelStateLabel(hook, settings, "live", channelStatus(confirmed, "http_webhook")),
    ).toBe("READY · RECEIPT CONFIRMED");
  });
});

describe("live warning proof", () => {
  const record = deriveAlertRecord(input({ alert: warn }));
  const ok: ProofCandidate = {
    armed: true,
    sessionId: "s1",
    appMode: "live",
    kind: "budget_warning",
    record,
    warning: 80,
    spend: 85,
    backgroundMonitoring: true,
    windowVisible: false,
    documentHidden: false,
    postStatus: "posted_local",
  };
  it.each([
    [{ armed: false }, "Live warning proof is not armed."],
    [{ sessionId: null }, "Live warning proof requires a session id."],
    [{ appMode: "sandbox" }, "Live warning proof requires app mode Live."],
    [{ kind: "scoped_warning" }, "Candidate is not a Live spend warning."],
    [{ kind: "kill_switch" }, "Candidate is not a Live spend warning."],
    [{ record: null }, "Live warning notification evidence is missing."],
    [
      { record: { ...record, level: "limit" as const } },
      "Live proof requires warning level, not limit or smoke.",
    ],
    [
      { record: { ...record, notificationRendered: false } },
      "Live proof requires a rendered production warning notification.",
    ],
    [{ spend: 79 }, "Live proof requires real warning threshold evidence."],
    [{ windowVisible: true }, "Live proof requires hidden/resident evidence."],
    [
      { backgroundMonitoring: false, windowVisible: false },
      "Live proof requires hidden/resident evidence.",
    ],
    [
      { windowVisible: null, documentHidden: false },
      "Live proof requires hidden/resident evidence.",
    ],
    [{ postStatus: "native_error" }, "Live proof requires native post acceptance."],
  ] as [Partial<ProofCandidate>, string][])("%j is rejected: %s", (patch, reason) => {
    expect(evaluateLiveProof({ ...ok, ...patch }, "t")).toEqual({ ok: false, reason });
  });

  it("a hidden, posted live warning is proof for this session only", () => {
    const r = evaluateLiveProof(
      { ...ok, windowVisible: null, documentHidden: true },
      "2026-01-01T00:00:00Z",
    );
    expect(r).toMatchObject({
      ok: true,
      record: {
        sessionId: "s1",
        hiddenResidentSource: "document_visibility_fallback",
        alertKey: record.key,
      },
    });
    const stored = r.ok ? r.record : null;
    expect([
      liveProofState(stored, "s1", false),
      liveProofState(stored, "s2", false),
      liveProofState(stored, "s2", true),
      liveProofState(null, "s2", false),
    ]).toEqual(["proven", "historical", "armed", "none"]);
  });
});
