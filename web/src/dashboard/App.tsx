import {
  lazy,
  Suspense,
  useEffect,
  useRef,
  useState,
  type ComponentType,
} from "react";
import {
  setBackgroundMonitoring,
  switchAppMode,
  useAppMode,
  APP_MODES,
  MODE_TABLE,
  type AppMode,
} from "../bridge";
import { readStorage, writeStorage } from "../bridge/storage";
import { ACTIVE_NAV_KEY, VIEWS, initialView } from "./views";
import { useDashboardData } from "./useDashboardData";
import type { ViewProps } from "./viewProps";
import { DashboardView } from "./views/DashboardView";
import { AlertPipeline } from "../alerts/LazyAlerts";
import { ModeNote, useWindowTitle } from "./TopNote";
import { AgentOpsStrip as AgentStrip } from "../agents/AgentOps";
import { startSnapshotPublisher } from "../assistant/snapshotSync";

type LazyView = ComponentType<ViewProps>;
const view = (load: () => Promise<{ default: LazyView }>): LazyView => lazy(load);

// Everything but the landing view arrives on demand, so the first paint needs only this chunk.
const LAZY: Record<string, LazyView> = {
  give_to_agent: view(() => import("./views/GiveToAgentView")),
  projects: view(() => import("./views/ProjectsView")),
  burn: view(() => import("./views/BurnView")),
  billing: view(() => import("./views/BillingView")),
  providers: view(() => import("./views/ProvidersView")),
  models: view(() => import("./views/ModelsView")),
  limits: view(() => import("./views/LimitsView")),
  alerts_center: view(() => import("./views/AlertsView")),
  flight_rules: view(() => import("./views/FlightRulesView")),
  assistant: view(() => import("./views/AssistantView")),
  analysis: view(() => import("./views/AnalysisView")),
  signal: view(() => import("./views/SignalView")),
  replay: view(() => import("./views/ReplayView")),
  terminal: view(() => import("./views/TerminalView")),
  control: view(() => import("./views/ControlCenterView")),
  mission_guide: view(() => import("./views/MissionGuideView")),
};

// A mode switch rebuilds the dashboard, this switch with it: a mode chosen from the keyboard
// gives the focus to the new mode's button once it stands, so the next arrow key still works.
let focusModeAfterSwitch = false;

function ModeSwitch({ mode }: { mode: AppMode }) {
  const group = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!focusModeAfterSwitch) return;
    focusModeAfterSwitch = false;
    group.current?.querySelector<HTMLElement>('[aria-checked="true"]')?.focus();
  }, [mode]);
  // Arrow keys move between the modes, as in any radio group.
  const onKeyDown = (e: React.KeyboardEvent) => {
    const step =
      e.key === "ArrowRight" || e.key === "ArrowDown"
        ? 1
        : e.key === "ArrowLeft" || e.key === "ArrowUp"
          ? -1
          : 0;
    if (!step) return;
    e.preventDefault();
    const next = APP_MODES[(APP_MODES.indexOf(mode) + step + APP_MODES.length) % APP_MODES.length]!;
    focusModeAfterSwitch = true;
    switchAppMode(next);
  };
  return (
    <div
      ref={group}
      className="mode-switch"
      role="radiogroup"
      aria-label="Application mode"
      onKeyDown={onKeyDown}
    >
      {APP_MODES.map((m) => {
        const row = MODE_TABLE[m];
        return (
          <button
            key={m}
            type="button"
            role="radio"
            aria-checked={mode === m}
            tabIndex={mode === m ? 0 : -1}
            className={mode === m ? "active" : ""}
            style={
              mode === m
                ? { background: row.background, borderColor: row.border, color: row.accent }
                : undefined
            }
            onClick={() => mode !== m && switchAppMode(m)}
          >
            <span className="dot" style={{ background: row.dot }} aria-hidden="true" />
            {row.label}
          </button>
        );
      })}
    </div>
  );
}

function Dashboard({ mode }: { mode: AppMode }) {
  const data = useDashboardData(mode);
  const [active, setActive] = useState(() =>
    initialView(readStorage(ACTIVE_NAV_KEY), location.hash),
  );
  const navigate = (id: string) => {
    setActive(id);
    writeStorage(ACTIVE_NAV_KEY, id);
  };
  const row = MODE_TABLE[mode];
  const Lazy = LAZY[active];
  // The shell keeps running in the background only while the backend setting says so.
  const monitoring = data.snapshot.settings.raw.background_monitoring;
  useEffect(() => {
    if (mode === "live" && typeof monitoring === "boolean")
      void setBackgroundMonitoring(monitoring);
  }, [mode, monitoring]);
  const props: ViewProps = { data, mode, navigate };
  useWindowTitle(active);
  // The detached assistant follows the view shown here.
  const nav = useRef({ page: active, previous: null as string | null, mode });
  const publisher = useRef<ReturnType<typeof startSnapshotPublisher> | null>(null);
  useEffect(() => {
    const p = startSnapshotPublisher(() => nav.current);
    publisher.current = p;
    return () => p.stop();
  }, []);
  useEffect(() => {
    const n = nav.current;
    nav.current = { page: active, previous: n.page !== active ? n.page : n.previous, mode };
    publisher.current?.publish();
  }, [active, mode]);

  return (
    <div className="app">
      <AlertPipeline
        snapshot={data.snapshot}
        webLimits={data.webLimits}
        mode={mode}
        ready={data.loaded}
      />
      <a className="skip-link" href="#view">
        Skip to content
      </a>
      <nav className="sidebar" aria-label="Views">
        <div className="brand">
          <span className="brand-mark" aria-hidden="true">
            ◆
          </span>{" "}
          Tarn-Monitor
        </div>
        <ul>
          {VIEWS.map((v) => (
            <li key={v.id}>
              <button
                type="button"
                className={active === v.id ? "nav active" : "nav"}
                aria-current={active === v.id ? "page" : undefined}
                data-view={v.id}
                onClick={() => navigate(v.id)}
              >
                {v.label}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="main">
        <header className="topbar">
          <ModeNote mode={mode} row={row} snapshot={data.snapshot} />
          <ModeSwitch mode={mode} />
        </header>
        <AgentStrip />
        <main className="view" id="view" tabIndex={-1}>
          {active === "dashboard" ? (
            <DashboardView {...props} />
          ) : Lazy ? (
            <Suspense fallback={<p className="loading">LOADING VIEW</p>}>
              <Lazy {...props} />
            </Suspense>
          ) : (
            <p className="loading">Unknown View</p>
          )}
        </main>
      </div>
    </div>
  );
}

export function App() {
  const { mode } = useAppMode();
  useEffect(() => {
    document.documentElement.dataset.mode = mode;
  }, [mode]);
  // A new mode rebuilds the whole dashboard: no figure of one mode survives into another.
  return <Dashboard key={mode} mode={mode} />;
}
