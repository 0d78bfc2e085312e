// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { initialSnapshot, type TelemetrySnapshot } from "../../src/cockpit/telemetry";
import { normalizeSettings } from "../../src/cockpit/settings";
import { runAlertRound } from "../../src/alerts/AlertPipeline";

const KEY = "tarn_budget_alert_dismissed";

function snapshot(spent: number): TelemetrySnapshot {
  const settings = normalizeSettings({
    budget_limit: 100,
    warning_limit: 80,
    budget_enforcement_enabled: true,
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

describe("a dismissed budget alert", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.stubGlobal("fetch", async () => new Response("{}", { status: 503 }));
  });

  it("stays dismissed while it exists and is forgotten once no alert exists", async () => {
    localStorage.setItem(KEY, "live:budget:warning:global:100:80");
    await runAlertRound(snapshot(85), null, "live");
    expect(localStorage.getItem(KEY)).toBe("live:budget:warning:global:100:80");
    await runAlertRound(snapshot(10), null, "live");
    expect(localStorage.getItem(KEY)).toBeNull();
  });
});
