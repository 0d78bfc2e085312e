import { describe, expect, it } from "vitest";
import { BACKEND_EVENTS, lifecycleText, nextLifecycle, type BackendLifecycle } from "../../src/bridge/backendLifecycle";

const running: BackendLifecycle = { state: "running" };

describe("the shell's backend events", () => {
  it.each([
    ["a crash is a restart in progress", running, BACKEND_EVENTS.restarting, { attempt: 2, delayMs: 1000, reason: "exit status 1" },
      { state: "restarting", attempt: 2, delayMs: 1000, reason: "exit status 1" }],
    ["a restart without details keeps them unknown", running, BACKEND_EVENTS.restarting, "junk",
      { state: "restarting", attempt: null, delayMs: null, reason: null }],
    ["the restarted backend is running again", { state: "restarting", attempt: 1, delayMs: 500, reason: null },
      BACKEND_EVENTS.restarted, { apiBase: "http://127.0.0.1:1", pid: 3 }, running],
    ["giving up is final until a restart", { state: "restarting", attempt: 5, delayMs: 4000, reason: null },
      BACKEND_EVENTS.stopped, { detail: "crashed 5 times in 120 s" }, { state: "stopped", detail: "crashed 5 times in 120 s" }],
    ["other events change nothing", running, "tarn://app-mode-changed", {}, running],
  ] as [string, BackendLifecycle, string, unknown, BackendLifecycle][])("%s", (_name, from, event, payload, to) => {
    expect(nextLifecycle(from, event, payload)).toEqual(to);
  });

  it("says restarting or stopped, and nothing while running", () => {
    expect(lifecycleText(running)).toBeNull();
    const restarting = lifecycleText({ state: "restarting", attempt: 2, delayMs: 1000, reason: "signal 9" });
    expect(restarting?.label).toBe("BACKEND RESTARTING");
    expect(restarting?.note).toContain("signal 9");
    expect(restarting?.note).toContain("attempt 2");
    expect(lifecycleText({ state: "stopped", detail: null })?.label).toBe("BACKEND STOPPED");
  });
});
