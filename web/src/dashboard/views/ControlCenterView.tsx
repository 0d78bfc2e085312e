import { useEffect, useState } from "react";
import type { ViewProps } from "../App";
import { isDesktop, loadRuntimeDoctorContext } from "../../bridge";
import { catalogue } from "../../catalogue";
import { detailOf, isFourDigits, pinAnswer, pinStatus, sendJson, setPin, verifyPin } from "../api";
import { SavedKeys } from "./vault/SavedKeys";
import { Card, EmptyState, PinInput, StatusLine } from "../ui";
import { CockpitStrip } from "./CockpitStrip";
import { PinDialog } from "./PinDialog";

type Tab = "switches" | "security" | "recording" | "vault" | "surfaces";
const TABS: [Tab, string][] = [
  ["switches", "Kill switches"],
  ["security", "Master PIN"],
  ["recording", "Recording"],
  ["vault", "API keys"],
  ["surfaces", "Surfaces"],
];

/** Live changes go to the backend; demo modes change only this page. */
function useSettingsWriter({ data, mode }: ViewProps) {
  const [local, setLocal] = useState<Record<string, unknown>>({});
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  const settings = { ...data.snapshot.settings.raw, ...local };
  const write = async (patch: Record<string, unknown>): Promise<boolean> => {
    if (mode !== "live") {
      setLocal((l) => ({ ...l, ...patch }));
      return true;
    }
    const r = await sendJson("POST", "/settings", patch, "settings save");
    if (!r.ok) {
      setStatus({ text: detailOf(r, "Settings could not be saved."), tone: "error" });
      return false;
    }
    setLocal((l) => ({ ...l, ...patch }));
    setStatus({ text: "Saved.", tone: "ok" });
    data.refresh();
    return true;
  };
  const applyLocal = (patch: Record<string, unknown>) => {
    setLocal((l) => ({ ...l, ...patch }));
    data.refresh();
  };
  return { settings, write, applyLocal, status, setStatus };
}

function KillSwitches(props: ViewProps & ReturnType<typeof useSettingsWriter>) {
  const { settings, write, mode } = props;
  const [dialog, setDialog] = useState<null | {
    title: string;
    run: (pin: string) => Promise<string | null>;
  }>(null);
  const globalOn = settings.kill_switch_active === true;
  const providerMap = (settings.provider_killswitches ?? {}) as Record<string, unknown>;

  const toggleGlobal = () =>
    setDialog({
      title: globalOn ? "Release the global kill switch" : "Engage the global kill switch",
      run: async (pin) => {
        if (mode === "live") {
          const r = await sendJson(
            "POST",
            "/settings",
            { kill_switch_active: !globalOn, pin },
            "kill switch",
          );
          if (r.ok) {
            props.applyLocal({ kill_switch_active: !globalOn });
            return null;
          }
          return pinAnswer(r).message;
        }
        const v = await verifyPin(pin);
        if (v.outcome !== "ok" && v.outcome !== "not_set") return v.message;
        await write({ kill_switch_active: !globalOn });
        return null;
      },
    });

  // Scoped switches are protected actions: the PIN is verified first, "no PIN set" lets them through.
  const toggleProvider = (key: string) =>
    setDialog({
      title: `${providerMap[key] ? "Release" : "Engage"} the ${catalogue.provider(key).name} kill switch`,
      run: async (pin) => {
        const v = await verifyPin(pin);
        if (v.outcome !== "ok" && v.outcome !== "not_set") return v.message;
        await write({ provider_killswitches: { ...providerMap, [key]: !providerMap[key] } });
        return null;
      },
    });

  return (
    <>
      <Card title="Global kill switch">
        <p>
          {globalOn
            ? "ENGAGED — all outbound API proxy traffic is blocked."
            : "Released — proxied traffic flows normally."}
        </p>
        <button
          type="button"
          className={globalOn ? "danger active" : "danger"}
          aria-pressed={globalOn}
          onClick={toggleGlobal}
          data-testid="kill-switch"
        >
          {globalOn ? "Release kill switch" : "Engage kill switch"}
        </button>
      </Card>
      <Card title="Per provider">
        <ul className="switch-list">
          {catalogue.proxyCapture.map((row) => (
            <li key={row.provider}>
              <button
                type="button"
                aria-pressed={Boolean(providerMap[row.provider])}
                onClick={() => toggleProvider(row.provider)}
              >
                {catalogue.provider(row.provider).name}:{" "}
                {providerMap[row.provider] ? "blocked" : "open"}
              </button>
            </li>
          ))}
        </ul>
      </Card>
      {dialog && (
        <PinDialog title={dialog.title} submit={dialog.run} onClose={() => setDialog(null)} />
      )}
    </>
  );
}

function Security() {
  const [state, setState] = useState<Awaited<ReturnType<typeof pinStatus>>>(null);
  const [pin, setPinText] = useState("");
  const [current, setCurrent] = useState("");
  const [msg, setMsg] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  useEffect(() => {
    void pinStatus().then(setState);
  }, []);
  const save = async () => {
    if (!isFourDigits(pin)) return setMsg({ text: "PIN must be 4 digits.", tone: "error" });
    const r = await setPin(pin, state?.pinSet ? current : undefined);
    setMsg(
      r.outcome === "ok"
        ? { text: "Master PIN saved.", tone: "ok" }
        : { text: r.message, tone: "error" },
    );
    if (r.outcome === "ok") {
      setPinText("");
      setCurrent("");
      setState(await pinStatus());
    }
  };
  return (
    <Card title="Master PIN">
      <p>
        {state === null
          ? "PIN status unavailable."
          : state.pinSet
            ? "A Master PIN is set."
            : "No Master PIN is set yet."}
      </p>
      {state && state.lockedSeconds > 0 && (
        <p className="error">Locked for {state.lockedSeconds} s after incorrect attempts.</p>
      )}
      {state?.pinSet && (
        <label>
          Current PIN <PinInput value={current} onChange={setCurrent} />
        </label>
      )}
      <label>
        New PIN <PinInput value={pin} onChange={setPinText} />
      </label>
      <button type="button" onClick={() => void save()}>
        Save PIN
      </button>
      <StatusLine text={msg?.text ?? null} tone={msg?.tone} />
    </Card>
  );
}

function Recording({ settings, write }: ReturnType<typeof useSettingsWriter>) {
  const rec = {
    enabled: true,
    frontier_enabled: true,
    api_enabled: true,
    ...((settings.background_recording ?? {}) as object),
  } as Record<string, boolean>;
  const monitoring = settings.background_monitoring === true;
  const flip = (key: string) => void write({ background_recording: { ...rec, [key]: !rec[key] } });
  return (
    <Card title="Background recording">
      {(
        [
          ["enabled", "Background recording"],
          ["api_enabled", "API proxy capture"],
          ["frontier_enabled", "Frontier (browser extension) capture"],
        ] as const
      ).map(([key, label]) => (
        <label key={key} className="toggle">
          <input type="checkbox" checked={rec[key] !== false} onChange={() => flip(key)} /> {label}
        </label>
      ))}
      <label className="toggle">
        <input
          type="checkbox"
          checked={monitoring}
          onChange={() => void write({ background_monitoring: !monitoring })}
        />{" "}
        Keep monitoring when the window is closed
      </label>
    </Card>
  );
}

function Surfaces() {
  const [doctor, setDoctor] = useState<string>(
    isDesktop() ? "Loading runtime doctor context…" : "The runtime doctor needs the desktop shell.",
  );
  useEffect(() => {
    if (!isDesktop()) return;
    loadRuntimeDoctorContext()
      .then((ctx) => setDoctor(JSON.stringify(ctx, null, 2)))
      .catch((e) =>
        setDoctor(
          `Runtime doctor context unavailable: ${e instanceof Error ? e.message : String(e)}`,
        ),
      );
  }, []);
  return (
    <>
      <Card title="Detached surfaces">
        <CockpitStrip />
      </Card>
      <EmptyState title="Handoff templates">
        The handoff template editor is not part of this build yet.
      </EmptyState>
      <Card title="Runtime doctor context">
        <pre className="mono small doctor">{doctor}</pre>
      </Card>
    </>
  );
}

export default function ControlCenterView(props: ViewProps) {
  const [tab, setTab] = useState<Tab>("switches");
  const writer = useSettingsWriter(props);
  return (
    <div className="view-body">
      <h1>Control Center</h1>
      <div role="tablist" aria-label="Control Center" className="tabs">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <StatusLine text={writer.status?.text ?? null} tone={writer.status?.tone} />
      <div role="tabpanel">
        {tab === "switches" && <KillSwitches {...props} {...writer} />}
        {tab === "security" && <Security />}
        {tab === "recording" && <Recording {...writer} />}
        {tab === "vault" && <SavedKeys mode={props.mode} />}
        {tab === "surfaces" && <Surfaces />}
      </div>
    </div>
  );
}
