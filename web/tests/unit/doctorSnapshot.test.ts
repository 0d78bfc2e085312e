import { describe, expect, it } from "vitest";
import {
  buildSnapshot,
  ghostIdentity,
  healthRows,
  oneLineSummary,
  portLabel,
  reportText,
  type SnapshotInput,
} from "../../src/handoff/doctor";

const NOW = 1_800_000_000_000;
const healthy = (over: Record<string, unknown> = {}) => ({
  mode: "live",
  context_gauge: {
    mode: "live",
    monitored_page: {
      state: "SELECTED",
      selected_page_id: "a",
      updated_ts: NOW - 5000,
      host: "chatgpt.com",
      path_head: "/c/x",
    },
  },
  frontier: {
    state: "connected",
    runtime_diagnostics: { heartbeat_freshness: "current", model: "gpt-5", runtime_reasons: [] },
  },
  ...over,
});
const input = (over: Partial<SnapshotInput> = {}): SnapshotInput => ({
  payload: healthy(),
  reachable: true,
  parsed: true,
  statusError: null,
  request: { apiBase: "http://127.0.0.1:8123", mode: "live", headerMode: "live" },
  context: {
    apiBase: "http://127.0.0.1:8123/",
    apiBaseSource: "desktop",
    preflight: { status: "packaged_app_own_backend", headline: "ok" },
  },
  frontend: ghostIdentity(),
  capturedAtMs: NOW,
  ...over,
});

describe("doctor snapshot grade", () => {
  it.each([
    ["a healthy desktop", {}, "PASS", []],
    [
      "the backend down",
      { reachable: false, parsed: false, payload: null, statusError: "Failed to fetch" },
      "FAIL",
      ["backend status endpoint unreachable"],
    ],
    [
      "a body that is not JSON",
      { parsed: false, payload: null },
      "FAIL",
      ["backend status response could not be parsed as JSON"],
    ],
    [
      "no mode reported",
      {
        payload: healthy({
          mode: undefined,
          context_gauge: { monitored_page: healthy().context_gauge.monitored_page },
        }),
      },
      "WATCH",
      ["requested mode and effective backend mode do not match"],
    ],
    [
      "an ambiguous page",
      {
        payload: healthy({
          context_gauge: {
            mode: "live",
            monitored_page: { state: "AMBIGUOUS", selected_page_id: "a", updated_ts: NOW },
          },
        }),
      },
      "WATCH",
      ["selected page state is AMBIGUOUS"],
    ],
    [
      "no page",
      { payload: { mode: "live", frontier: healthy().frontier } },
      "WATCH",
      ["no selected monitored page"],
    ],
  ])("%s grades %s", (_w, over, level, reasons) => {
    const s = buildSnapshot(input(over as Partial<SnapshotInput>));
    expect(s.result.level).toBe(level);
    expect(s.result.reasons).toEqual(reasons);
  });

  it("the report names the request error on its sixth line", () => {
    const s = buildSnapshot(
      input({ reachable: false, parsed: false, payload: null, statusError: "connection refused" }),
    );
    expect(reportText(s).split("\n")[5]).toBe("Status endpoint: unreachable (connection refused)");
    expect(healthRows(s)[1]).toMatchObject({ display: "UNREACHABLE", tone: "critical" });
  });

  it("a split port fails and the summary ends with it", () => {
    const s = buildSnapshot(
      input({
        context: {
          ...input().context,
          backendPort: { status: "split", actualPort: 8123, expectedPort: 8000 },
        },
      }),
    );
    expect(s.result.level).toBe("FAIL");
    expect(oneLineSummary(s).endsWith("SPLIT :8123≠:8000")).toBe(true);
    expect(
      portLabel({
        status: "split",
        actualPort: 8123,
        expectedPort: 8000,
        extensionPortOwner: { pid: 42 },
      }).text,
    ).toBe("SPLIT · DESKTOP :8123 ≠ EXTENSION :8000 · :8000 held by pid 42");
  });

  it.each([
    [90, false],
    [91, true],
  ])("a page updated %s s ago is stale: %s", (age, stale) => {
    const page = { state: "SELECTED", selected_page_id: "a", updated_ts: NOW - age * 1000 };
    expect(
      buildSnapshot(
        input({ payload: healthy({ context_gauge: { mode: "live", monitored_page: page } }) }),
      ).page.stale,
    ).toBe(stale);
  });

  it("reads updated_ts in seconds and in milliseconds alike", () => {
    const age = (ts: number) =>
      buildSnapshot(
        input({
          payload: healthy({
            context_gauge: {
              mode: "live",
              monitored_page: { state: "SELECTED", selected_page_id: "a", updated_ts: ts },
            },
          }),
        }),
      ).page.ageSeconds;
    expect(age(NOW / 1000 - 30)).toBe(age(NOW - 30_000));
  });

  it("builds outside the shell with the fallback context", () => {
    const s = buildSnapshot(
      input({
        context: {
          apiBase: null,
          apiBaseSource: "browser_api_base",
          repo: {},
          preflight: {
            status: "unavailable",
            headline: "Backend owner evidence is unavailable outside the desktop shell.",
          },
        },
      }),
    );
    expect(s.preflight).toMatchObject({ available: false, status: "unavailable" });
    expect(s.runtime).toEqual({
      apiBase: "http://127.0.0.1:8123",
      apiBaseSource: "browser_api_base",
    });
    expect(oneLineSummary(s)).toBe("PASS · live/live · SELECTED · gpt-5 · OWNER UNAVAILABLE");
  });
});
