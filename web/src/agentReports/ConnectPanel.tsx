import { useEffect, useState } from "react";
import { agentCall, PRESETS, startCommand, STATE_LABELS } from "./agentApi";

interface Integration {
  provider: string;
  project_root: string;
  preset: string;
  state: string;
}
interface Preview {
  project_root: string;
  project_name: string;
  preset: string;
  settings_path: string;
  will_create: boolean;
  after: string;
  exclude_change?: { path: string; line: string };
  exclude_skipped_reason?: string;
  forPath: string;
}

function copy(text: string) {
  void navigator.clipboard?.writeText(text).catch(() => {});
}

export function ConnectPanel() {
  const [loading, setLoading] = useState(true);
  const [info, setInfo] = useState<{
    available: boolean;
    platform: boolean;
    reason: string | null;
  }>({ available: false, platform: true, reason: null });
  const [list, setList] = useState<Integration[]>([]);
  const [path, setPath] = useState("");
  const [preset, setPreset] = useState("recommended");
  const [preview, setPreview] = useState<Preview | null>(null);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const [installed, setInstalled] = useState<{ root: string; since: number } | null>(null);
  const [firstReport, setFirstReport] = useState<string | null>(null);
  const [hint, setHint] = useState(false);
  const [sessionCommand, setSessionCommand] = useState<string | null>(null);
  const [pipeline, setPipeline] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const refresh = () => setTick((t) => t + 1);
  useEffect(() => {
    let live = true;
    void agentCall("GET", "/integrations").then((r) => {
      if (!live) return;
      setLoading(false);
      const d = r.data;
      setInfo({
        available: r.ok && d.available !== false,
        platform: d.platform_supported !== false,
        reason: r.ok ? null : r.error,
      });
      setList(Array.isArray(d.integrations) ? (d.integrations as Integration[]) : []);
    });
    return () => {
      live = false;
    };
  }, [tick]);

  // After an install: is the agent reporting yet? Every 3 s and on becoming visible, only while visible.
  useEffect(() => {
    if (!installed || firstReport) return;
    const poll = async () => {
      if (document.visibilityState !== "visible") return;
      const q = `?provider=claude_code&project_root=${encodeURIComponent(installed.root)}&since=${installed.since}`;
      const r = await agentCall("GET", "/integrations/first-report" + q);
      const report = r.data.report as { received_at_ms?: number } | null | undefined;
      if (r.ok && report && typeof report.received_at_ms === "number")
        setFirstReport(new Date(report.received_at_ms).toLocaleString());
      if (Date.now() - installed.since >= 120000) setHint(true);
    };
    const timer = setInterval(() => void poll(), 3000);
    const onVisible = () => void poll();
    document.addEventListener("visibilitychange", onVisible);
    void poll();
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [installed, firstReport]);

  const doPreview = async () => {
    setMessage(null);
    const r = await agentCall("POST", "/integrations/preview", {
      provider: "claude_code",
      project_path: path,
      preset,
    });
    if (!r.ok) {
      setPreview(null);
      return setMessage({ text: r.error ?? "Preview failed.", error: true });
    }
    setPreview({ ...(r.data as unknown as Preview), forPath: path });
  };
  const doInstall = async (root: string, p: string) => {
    const r = await agentCall("POST", "/integrations", {
      provider: "claude_code",
      project_path: root,
      preset: p,
    });
    if (!r.ok) return setMessage({ text: r.error ?? "Install failed.", error: true });
    const d = r.data as {
      project_root: string;
      installed_at_ms: number;
      exclude_skipped_reason?: string;
    };
    setInstalled({ root: d.project_root, since: d.installed_at_ms });
    setFirstReport(null);
    setHint(false);
    setMessage({
      text:
        `Connected ${d.project_root}.` +
        (d.exclude_skipped_reason ? ` (Git exclude skipped: ${d.exclude_skipped_reason}.)` : ""),
      error: false,
    });
    setPreview(null);
    refresh();
  };
  const doRemove = async (root: string) => {
    if (
      !window.confirm(
        `Remove Tarn's agent hooks from ${root}? Your other settings stay as they are.`,
      )
    )
      return;
    const q = `?provider=claude_code&project_path=${encodeURIComponent(root)}`;
    const r = await agentCall("DELETE", "/integrations" + q);
    setMessage(
      r.ok
        ? { text: `Removed the hooks from ${root}.`, error: false }
        : { text: r.error ?? "Remove failed.", error: true },
    );
    refresh();
  };
  const doPipeline = async () => {
    const r = await agentCall("POST", "/test-event");
    const d = r.data as { receipt_id?: string; received_at_ms?: number };
    setPipeline(
      r.ok
        ? `Tarn's reporting pipeline works — receipt ${d.receipt_id} at ${new Date(d.received_at_ms ?? Date.now()).toLocaleTimeString()}. (This checks Tarn, not your agent.)`
        : `Pipeline check failed: ${r.error}.`,
    );
  };
  const doSessionOnly = async () => {
    const r = await agentCall("POST", "/integrations/session-only", { preset });
    setSessionCommand(r.ok ? String(r.data.command) : null);
    if (!r.ok) setMessage({ text: r.error ?? "Could not make the command.", error: true });
  };

  const disabled = loading || !info.available || !info.platform;
  const canInstall = !!preview && preview.forPath === path && preview.preset === preset;
  return (
    <section className="card gta-connect" aria-label="Connect an agent">
      <header className="card-head">
        <h2>Connect an agent</h2>
        <span className="badge">Automatic · local only</span>
      </header>
      {loading && <p className="dim">Checking Tarn's local connection service…</p>}
      {!loading && !info.platform && (
        <p className="dim">Automatic connection isn't available on Windows yet.</p>
      )}
      {!loading && info.platform && !info.available && (
        <p className="dim">
          {info.reason === "local_service_unreachable"
            ? "Tarn's local service is not reachable."
            : "Connecting agents is available in Live mode."}
        </p>
      )}
      <fieldset disabled={disabled} className="gta-fields">
        <div className="gta-row">
          <label>
            <input type="radio" checked readOnly /> Claude Code
          </label>
          <label
            className="dim"
            title="Coming soon — Codex asks you to approve hooks inside Codex; Tarn hasn't verified that flow yet."
          >
            <input type="radio" disabled /> Codex CLI — Coming soon — Codex asks you to approve
            hooks inside Codex; Tarn hasn't verified that flow yet.
          </label>
        </div>
        <label className="gta-folder">
          Project folder
          <input
            value={path}
            placeholder="/home/you/code/project"
            onChange={(e) => setPath(e.currentTarget.value)}
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              e.preventDefault();
              const dropped = e.dataTransfer;
              if (!dropped) return;
              const uri = dropped.getData("text/uri-list").split("\n")[0]?.trim();
              const first = uri?.startsWith("file://")
                ? decodeURIComponent(uri.slice(7))
                : dropped.getData("text/plain").split("\n")[0];
              if (first) setPath(first.trim());
            }}
          />
        </label>
        <div className="gta-presets">
          {PRESETS.map(([id, label, text]) => (
            <label key={id}>
              <input
                type="radio"
                name="preset"
                checked={preset === id}
                onChange={() => setPreset(id)}
              />{" "}
              <strong>{label}</strong> <span className="dim">{text}</span>
            </label>
          ))}
        </div>
        <div className="gta-row">
          <button type="button" onClick={() => void doPreview()} disabled={!path.trim()}>
            Preview change
          </button>
          <button
            type="button"
            onClick={() => preview && void doInstall(preview.forPath, preset)}
            disabled={!canInstall}
          >
            Install
          </button>
          <button type="button" onClick={() => void doSessionOnly()}>
            Session-only command
          </button>
          <button type="button" onClick={() => void doPipeline()}>
            Check pipeline
          </button>
        </div>
      </fieldset>
      {message && (
        <p className={`status-line ${message.error ? "error" : "ok"}`} role="status">
          {message.text}
        </p>
      )}
      {pipeline && (
        <p className="status-line" data-testid="pipeline">
          {pipeline}
        </p>
      )}
      {preview && (
        <div className="gta-preview" data-testid="gta-preview">
          <p>
            {preview.will_create ? "Creates" : "Changes"} <code>{preview.settings_path}</code>
            {preview.will_create ? "" : " (a backup of the current file is kept)"}
            {preview.exclude_change ? (
              <>
                {" "}
                and adds <code>{preview.exclude_change.line}</code> to{" "}
                <code>{preview.exclude_change.path}</code>
              </>
            ) : null}
            :
          </p>
          <pre>{preview.after}</pre>
        </div>
      )}
      {installed && (
        <div className="gta-installed">
          <p>
            Start your agent there:{" "}
            <code data-testid="start-command">{startCommand(installed.root)}</code>{" "}
            <button type="button" onClick={() => copy(startCommand(installed.root))}>
              Copy
            </button>
          </p>
          <p className="dim" data-testid="first-report">
            {firstReport
              ? `First report received at ${firstReport}.`
              : "Waiting for the first report from your agent…"}
            {!firstReport &&
              hint &&
              " Nothing yet: start a Claude Code session in that folder and send it a message."}
          </p>
        </div>
      )}
      {sessionCommand && (
        <p>
          For one session only: <code>{sessionCommand}</code>{" "}
          <button type="button" onClick={() => copy(sessionCommand)}>
            Copy
          </button>
        </p>
      )}
      {list.length > 0 && (
        <ul className="gta-list">
          {list.map((i) => (
            <li key={i.project_root}>
              <code>{i.project_root}</code> · {STATE_LABELS[i.state] ?? i.state} · {i.preset}
              {i.state !== "connected" && (
                <button type="button" onClick={() => void doInstall(i.project_root, i.preset)}>
                  Repair
                </button>
              )}
              <button type="button" onClick={() => void doRemove(i.project_root)}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
