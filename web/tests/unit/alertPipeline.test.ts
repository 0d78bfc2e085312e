// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { initialSnapshot, type TelemetrySnapshot } from "../../src/telemetry/telemetry";
import { normalizeSettings } from "../../src/telemetry/settings";
import {
  armLiveProof,
  checkProof,
  forgetStaleDismissal,
  liveProof,
  liveProofSession,
  nativePostFrom,
} from "../../src/alerts/AlertPipeline";
import { PROOF_RECORD_KEY } from "../../src/alerts/liveProof";

const KEY = "tarn_budget_alert_dismissed";

function snapshot(alerting: boolean): TelemetrySnapshot {
  return {
    ...initialSnapshot(),
    settings: normalizeSettings({
      budget_limit: 100,
      warning_limit: 80,
      budget_enforcement_enabled: true,
    }),
    budgetSpend: alerting ? 85 : 10,
    lastSyncMs: 1,
    currentBudgetAlert: alerting
      ? {
          key: "budget:warning:Global:cycle:80",
          level: "warning",
          title: "Warning threshold reached",
          message: "m",
          dismissible: true,
          scope: null,
        }
      : null,
  };
}

// What the shell announces after posting the backend's global warning.
const posted = (patch: Record<string, unknown> = {}) =>
  nativePostFrom({
    key: "budget:warning:Global:cycle:80",
    kind: "budget_warning",
    source: "budget_state",
    level: "warning",
    title: "Tarn: spend warning",
    body: "API spend crossed your warning threshold this cycle.",
    status: "posted_local",
    ok: true,
    mainWindowVisible: false,
    spend: 85,
    threshold: 80,
    ...patch,
  })!;

describe("the page's part in the alerts", () => {
  beforeEach(() => {
    localStorage.clear();
    armLiveProof(false);
  });

  it("a dismissal stays while its alert exists and is forgotten once no alert exists", () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    localStorage.setItem(KEY, "live:budget:warning:Global:cycle:80");
    forgetStaleDismissal(snapshot(true), null, "live");
    expect(localStorage.getItem(KEY)).toBe("live:budget:warning:Global:cycle:80");
    forgetStaleDismissal(snapshot(false), null, "live");
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(fetch).not.toHaveBeenCalled(); // the page never sends an alert itself
  });

  it("the live proof is the shell's post of a live warning made while the window was hidden", () => {
    const cases: [ReturnType<typeof posted>, string | null][] = [
      [posted({ mainWindowVisible: true }), "Live proof requires hidden/resident evidence."],
      [posted({ kind: "scoped_warning" }), "Candidate is not a Live spend warning."],
      [
        posted({ status: "native_error", ok: false }),
        "Live proof requires a rendered production warning notification.",
      ],
      [posted({ spend: 79 }), "Live proof requires real warning threshold evidence."],
      [posted(), null],
    ];
    for (const [post, reason] of cases) {
      armLiveProof(true);
      checkProof(post, "live", true);
      if (reason) expect(liveProof().lastRejection?.reason).toBe(reason);
      else {
        expect(liveProof().armed).toBe(false);
        expect(JSON.parse(localStorage.getItem(PROOF_RECORD_KEY)!)).toMatchObject({
          sessionId: liveProofSession(),
          hiddenResident: true,
          hiddenResidentSource: "desktop_current_window_is_visible",
          alertKey: "live:budget:warning:Global:cycle:80",
        });
      }
    }
  });
});
