// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { initialSnapshot, type TelemetrySnapshot } from "../../src/cockpit/telemetry";
import { normalizeSettings } from "../../src/cockpit/settings";
import { runAlertRound } from "../../src/alerts/AlertPipeline";

const KEY = "tarn_budget_alert_dismissed";

function snapshot(spent: number, extra: Record<string, unknown> = {}): TelemetrySnapshot {
  const settings = normalizeSettings({
    budget_limit: 100,
    warning_limit: 80,
    budget_enforcement_enabled: true,
    ...extra,
  });
  return {
    ...initialSnapshot(),
    settings,
    budgetSpend: spent,
    budgetLimit: 100,
    warningThreshold: 80,
    budgetEnforcementEnabled: true,
    lastSyncMs: 1,
    currentBudgetAlert:
      spent >= 80
        ? {
            key: "global:warning:80",
            level: "warning",
            title: "Warning threshold reached",
            message: "m",
            dismissible: true,
            scope: null,
          }
        : null,
  };
}

describe("the alert round", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.stubGlobal("fetch", async () => new Response("{}", { status: 503 }));
  });

  it("a dismissal stays while its alert exists and is forgotten once no alert exists", async () => {
    localStorage.setItem(KEY, "live:budget:warning:global:100:80");
    await runAlertRound(snapshot(85), null, "live");
    expect(localStorage.getItem(KEY)).toBe("live:budget:warning:global:100:80");
    await runAlertRound(snapshot(10), null, "live");
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it("is dispatched to the user's channels even with in-app cards off, once", async () => {
    const calls: { url: string; body: Record<string, unknown> }[] = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      calls.push({ url: String(url), body: JSON.parse(String(init.body)) });
      return new Response("{}", { status: 200 });
    });
    const s = snapshot(85, {
      warning_notifications: { in_app: false, telegram_enabled: true, telegram_chat_id: "42" },
    });
    await runAlertRound(s, null, "live");
    await runAlertRound(s, null, "live");
    expect(
      calls.map((c) => [
        c.url.replace(/^.*(?=\/notifications)/, ""),
        c.body.event_type,
        c.body.channels,
      ]),
    ).toEqual([["/notifications/dispatch", "global_budget_warning", ["telegram"]]]);
  });
});
