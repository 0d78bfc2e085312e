import { useCallback, useEffect, useRef, useState } from "react";
import type { AppMode } from "../bridge";
import {
  demoDataset,
  demoSnapshot,
  normalizeSandboxState,
  type DemoDataset,
  type SandboxState,
} from "../telemetry/demo";
import { VisibilityPoller } from "../telemetry/poller";
import { isRecord } from "../telemetry/settings";
import {
  backgroundStatusRequest,
  deriveSnapshot,
  failedSnapshot,
  fetchJson,
  initialSnapshot,
  localDateKey,
  spendingRows,
  SOURCE_NAMES,
  type EndpointResult,
  type PollAnswers,
  type TelemetrySnapshot,
} from "../telemetry/telemetry";
import { apiUrl, isDesktop, loadProviderState } from "../bridge";
import { getJson } from "./api";

export const DASHBOARD_POLL_MS = 5000;

export interface DashboardData {
  mode: AppMode;
  snapshot: TelemetrySnapshot;
  providers: Record<string, Record<string, unknown>>;
  spending: Record<string, unknown>[];
  webLimits: unknown;
  burn: Record<string, unknown>;
  sandboxState: SandboxState | null;
  demo: DemoDataset | null;
  loaded: boolean;
}

const NOT_ASKED: EndpointResult = { ok: false, status: null, data: null, error: null };

function emptyData(mode: AppMode): DashboardData {
  return {
    mode,
    snapshot: { ...initialSnapshot(), appMode: mode },
    providers: {},
    spending: [],
    webLimits: null,
    burn: {},
    sandboxState: null,
    demo: null,
    loaded: false,
  };
}

/** Provider figures from "/stats/providers", else the stats' own "providers". */
export function providerFigures(
  providersAnswer: EndpointResult,
  stats: EndpointResult,
): Record<string, Record<string, unknown>> {
  const pick = (v: unknown): Record<string, Record<string, unknown>> | null => {
    if (!isRecord(v)) return null;
    const inner = isRecord(v.providers) ? v.providers : v;
    const out: Record<string, Record<string, unknown>> = {};
    for (const [k, e] of Object.entries(inner)) if (isRecord(e)) out[k] = e;
    return Object.keys(out).length ? out : null;
  };
  if (Array.isArray(providersAnswer.data)) {
    const out: Record<string, Record<string, unknown>> = {};
    for (const e of providersAnswer.data)
      if (isRecord(e) && typeof e.provider === "string") out[e.provider] = e;
    if (Object.keys(out).length) return out;
  }
  return (
    (providersAnswer.ok && pick(providersAnswer.data)) ||
    (stats.ok && pick((stats.data as Record<string, unknown>)?.providers)) ||
    {}
  );
}

interface LivePlan {
  startedAt: number;
  backgroundRequest: string;
  requests: [string, Promise<EndpointResult>][];
}

function livePlan(): LivePlan {
  const bg = backgroundStatusRequest("live", Date.now());
  return {
    startedAt: Date.now(),
    backgroundRequest: `GET ${bg.url}`,
    requests: [
      ["stats", getJson("/stats?source=live", "stats unavailable")],
      ["providers", getJson("/stats/providers?source=live", "provider stats unavailable")],
      ["spending", getJson("/stats/spending?source=live", "spending unavailable")],
      ["settings", getJson("/settings", "settings unavailable")],
      ["webLimits", getJson("/stats/web_limits", "web limits unavailable")],
      // What the backend decided about the budget: every alert card shows exactly this.
      ["alerts", getJson("/alerts/current", "alerts unavailable")],
      ["frontier", getJson("/stats?source=frontier", "frontier stats unavailable")],
      ["background", fetchJson(bg.url, "background status unavailable", bg.init)],
      // The shell's own copy of the provider state carries the projects (absent in a browser).
      [
        "providerState",
        isDesktop()
          ? loadProviderState("live").then(
              (data): EndpointResult => ({ ok: true, status: null, data, error: null }),
              (): EndpointResult => NOT_ASKED,
            )
          : Promise.resolve(NOT_ASKED),
      ],
    ],
  };
}

let prefetched: LivePlan | null = null;

/**
 * Starts the first live poll while the page's modules are still being evaluated, so the figures
 * do not wait for the first render. Used once; a stale or unused prefetch is dropped.
 */
export function prefetchLiveDashboard(mode: AppMode): void {
  if (mode === "live" && typeof document !== "undefined" && !document.hidden)
    prefetched = livePlan();
}

function takePrefetch(): LivePlan | null {
  const plan = prefetched;
  prefetched = null;
  return plan && Date.now() - plan.startedAt < 2000 ? plan : null;
}

export function useDashboardData(
  mode: AppMode,
): DashboardData & { refresh: () => void; adoptSandbox: (state: SandboxState) => void } {
  const [data, setData] = useState<DashboardData>(() => emptyData(mode));
  const live = useRef<Record<string, EndpointResult>>({});
  const pollers = useRef<VisibilityPoller[]>([]);
  const sandboxRef = useRef<SandboxState | null>(null);

  useEffect(() => {
    let alive = true;
    live.current = {};

    const recompute = () => {
      const r = live.current;
      const answers: PollAnswers = {
        results: {
          stats: r.stats ?? NOT_ASKED,
          settings: r.settings ?? NOT_ASKED,
          burn: r.burn ?? NOT_ASKED,
          background: r.background ?? NOT_ASKED,
          spending: r.spending ?? NOT_ASKED,
          notifications: NOT_ASKED,
          frontier: r.frontier ?? NOT_ASKED,
          replay: NOT_ASKED,
          alerts: r.alerts ?? NOT_ASKED,
        },
        providerState: r.providerState?.ok ? r.providerState.data : null,
        backgroundRequest: r.backgroundRequest?.data as string,
        fetchedAtMs: Date.now(),
      };
      setData((prev) => {
        let snapshot: TelemetrySnapshot;
        try {
          snapshot = deriveSnapshot(prev.snapshot, answers, {
            nowMs: Date.now(),
            today: localDateKey(new Date()),
          });
        } catch (error) {
          return { ...prev, snapshot: failedSnapshot(prev.snapshot, error), loaded: true };
        }
        // The dashboard's own reads count for the sync line like the shared poll's.
        for (const key of ["providers", "webLimits"] as const) {
          const res = r[key];
          if (res?.ok) snapshot.answeredAt[key] = Date.now();
          else if (res && res.error !== null) snapshot.failedEndpoints.push(SOURCE_NAMES[key]);
        }
        return {
          ...prev,
          snapshot,
          // Neither source answering keeps the last figures rather than showing no traffic.
          providers:
            r.providers?.ok || r.stats?.ok
              ? providerFigures(r.providers ?? NOT_ASKED, r.stats ?? NOT_ASKED)
              : prev.providers,
          spending: r.spending?.ok ? spendingRows(r.spending.data) : prev.spending,
          webLimits: r.webLimits?.ok ? r.webLimits.data : prev.webLimits,
          burn: r.burn?.ok && isRecord(r.burn.data) ? r.burn.data : prev.burn,
          loaded: true,
        };
      });
    };

    let stops: (() => void)[] = [];
    if (mode === "live") {
      const main = async () => {
        const plan = takePrefetch() ?? livePlan();
        // Figures appear as soon as stats or settings answer; the rest fills in as it arrives.
        plan.requests.forEach(([key, p]) =>
          p.then((r) => {
            if (!alive) return;
            live.current[key] = r;
            if ((key === "stats" || key === "settings") && r.ok) recompute();
          }),
        );
        await Promise.all(plan.requests.map(([, p]) => p));
        if (!alive) return;
        live.current.backgroundRequest = {
          ok: true,
          status: null,
          data: plan.backgroundRequest,
          error: null,
        };
        recompute();
      };
      const burn = async () => {
        const r = await getJson("/stats/burn_rate?source=live", "burn rate unavailable");
        if (!alive) return;
        live.current.burn = r;
        if (live.current.stats || live.current.settings) recompute();
      };
      const p1 = new VisibilityPoller(main, DASHBOARD_POLL_MS);
      const p2 = new VisibilityPoller(burn, DASHBOARD_POLL_MS);
      pollers.current = [p1, p2];
      p1.start();
      p2.start();
      stops = [() => p1.stop(), () => p2.stop()];
    } else {
      sandboxRef.current = mode === "sandbox" ? normalizeSandboxState(null) : null;
      const headers = { "X-Tarn-Mode": mode };
      const rebuild = () => {
        if (!alive) return;
        const now = Date.now();
        const sandbox = sandboxRef.current;
        const demo = demoDataset(mode, now, sandbox ?? undefined);
        setData({
          mode,
          snapshot: demoSnapshot(mode, now, sandbox ?? undefined),
          providers: demo.providers,
          spending: demo.spending,
          webLimits: null,
          burn: demo.burn,
          sandboxState: sandbox,
          demo,
          loaded: true,
        });
      };
      const first = async () => {
        const bg = backgroundStatusRequest(mode, Date.now());
        const reads: Promise<unknown>[] = [
          getJson("/settings", "settings unavailable", { headers }),
          fetchJson(bg.url, "background status unavailable", bg.init),
        ];
        if (mode === "sandbox") {
          reads.push(
            fetchJson(apiUrl("/demo/sandbox/state"), "sandbox state unavailable", { headers }).then(
              (r) => {
                if (r.ok && isRecord(r.data))
                  sandboxRef.current = normalizeSandboxState(r.data.state ?? r.data);
              },
            ),
          );
        }
        await Promise.all(reads);
        rebuild();
      };
      rebuild();
      void first();
      const p = new VisibilityPoller(rebuild, DASHBOARD_POLL_MS);
      // The first tick would only repeat the rebuild just done.
      p.start();
      pollers.current = [p];
      stops = [() => p.stop()];
    }
    return () => {
      alive = false;
      for (const s of stops) s();
      pollers.current = [];
    };
  }, [mode]);

  const refresh = useCallback(() => pollers.current.forEach((p) => p.runNow()), []);
  /** Adopts a sandbox state the backend has stored and regenerates the figures from it. */
  const adoptSandbox = useCallback(
    (state: SandboxState) => {
      if (mode !== "sandbox") return;
      sandboxRef.current = state;
      refresh();
    },
    [mode, refresh],
  );
  return { ...data, refresh, adoptSandbox };
}

export async function saveSandboxState(state: SandboxState): Promise<string | null> {
  const r = await fetchJson(apiUrl("/demo/sandbox/state"), "sandbox save", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tarn-Mode": "sandbox" },
    body: JSON.stringify(state),
  });
  return r.ok
    ? null
    : ((r.data as { detail?: string } | null)?.detail ?? "Unable to save Sandbox demo state.");
}

export async function resetSandbox(preset: string): Promise<string | null> {
  const r = await fetchJson(apiUrl("/demo/sandbox/reset"), "sandbox reset", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tarn-Mode": "sandbox" },
    body: JSON.stringify({ preset }),
  });
  return r.ok
    ? null
    : ((r.data as { detail?: string } | null)?.detail ?? "Unable to reset Sandbox.");
}
