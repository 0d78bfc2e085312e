import { useEffect, useState } from "react";
import type { ViewProps } from "../viewProps";
import { isDesktop, loadRuntimeDoctorContext } from "../../bridge";
import {
  detailOf,
  isFourDigits,
  memberRevisionKey,
  pinStatus,
  plannedRevisions,
  sendJson,
  setPin,
} from "../api";
import { Card, DiagnosticsTable, PinInput, StatusLine } from "../ui";
import { SavedKeys } from "./vault/SavedKeys";
import { CockpitStrip } from "./CockpitStrip";
import { KillSwitches } from "./KillSwitches";
import { useLatestSettings } from "./limits/useLatestSettings";
import { HandoffPanel } from "../../handoff/HandoffPanel";
import { DoctorCard } from "../../handoff/DoctorCard";

type Tab = "switches" | "security" | "recording" | "vault" | "surfaces";
const TABS: [Tab, string][] = [
  ["switches", "Kill switches"],
  ["security", "Master PIN"],
  ["recording", "Recording"],
  ["vault", "API keys"],
  ["surfaces", "Surfaces"],
];

/**
 * Live changes go to the backend and the page shows what the backend answers (no local copy that
 * could hide another window's change); each names the revisions of what it was decided on, so
 * one made after another window changed the same setting is refused. Demo modes change only
 * this page.
 */
function useSettingsWriter({ data, mode }: ViewProps) {
  const [local, setLocal] = useState<Record<string, unknown>>({});
  const [status, setStatus] = useState<{ text: string; tone: "ok" | "error" } | null>(null);
  const [known, adopt] = useLatestSettings(data.snapshot.settings.raw);
  const settings = mode === "live" ? known : { ...data.snapshot.settings.raw, ...local };
  const write = async (patch: Record<string, unknown>, revisions: string[]): Promise<boolean> => {
    if (mode !== "live") {
      setLocal((l) => ({ ...l, ...patch }));
      return true;
    }
    const body = { ...patch, expected_revisions: plannedRevisions(known, revisions) };
    const r = await sendJson("POST", "/settings", body, "settings save");
    if (r.status === 409) {
      setStatus({
        text: "Another window changed this setting first. Nothing was saved; the current settings are shown.",
        tone: "error",
      });
      data.refresh();
      return false;
    }
    if (!r.ok) {
      setStatus({ text: detailOf(r, "Settings could not be saved."), tone: "error" });
      return false;
    }
    adopt(r.data);
    setStatus({ text: "Saved.", tone: "ok" });
    data.refresh();
    return true;
  };
  return { settings, write, local, setLocal, status, setStatus };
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
  // One member per change: the backend merges them, so another window's change survives.
  const flip = (key: string) =>
    void write({ background_recording: { [key]: !rec[key] } }, [
      memberRevisionKey("background_recording", key),
    ]);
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
          onChange={() =>
            void write({ background_monitoring: !monitoring }, ["background_monitoring"])
          }
        />{" "}
        Keep monitoring when the window is closed
      </label>
    </Card>
  );
}

function Surfaces({
  snapshot,
  mode,
}: {
  snapshot: ViewProps["data"]["snapshot"];
  mode: ViewProps["mode"];
}) {
  const [doctor, setDoctor] = useState<{ value: unknown } | string>(
    isDesktop() ? "Loading runtime doctor context…" : "The runtime doctor needs the desktop shell.",
  );
  useEffect(() => {
    if (!isDesktop()) return;
    loadRuntimeDoctorContext()
      .then((ctx) => setDoctor({ value: ctx }))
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
      <HandoffPanel snapshot={snapshot} mode={mode} />
      <DoctorCard mode={mode} />
      <Card title="Runtime doctor context">
        {typeof doctor === "string" ? (
          <p className="muted">{doctor}</p>
        ) : (
          <DiagnosticsTable value={doctor.value} label="Runtime doctor context" />
        )}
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
        {tab === "switches" && (
          <KillSwitches {...props} local={writer.local} setLocal={writer.setLocal} />
        )}
        {tab === "security" && <Security />}
        {tab === "recording" && <Recording {...writer} />}
        {tab === "vault" && <SavedKeys mode={props.mode} />}
        {tab === "surfaces" && <Surfaces snapshot={props.data.snapshot} mode={props.mode} />}
      </div>
    </div>
  );
}
