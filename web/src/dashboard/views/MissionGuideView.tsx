import { useApiBase } from "../../bridge";
import { backendAddress } from "../ui";

export default function MissionGuideView() {
  const address = backendAddress(useApiBase());
  return (
    <div className="view-body guide">
      <h1>Mission Control Guide</h1>
      <ol>
        <li>
          <strong>Route your API clients through Tarn.</strong> Point a client's base URL at a proxy
          path from the Providers view (for example{" "}
          <code data-testid="guide-proxy-url">{`${address.base}/proxy/openai/v1`}</code>; this
          backend listens on host <code>{address.host}</code>, port <code>{address.port}</code>).
          Your own provider key keeps working; Tarn records tokens, cost and latency of every call.
        </li>
        <li>
          <strong>Watch the Dashboard.</strong> Requests and tokens per minute, spend for the Tarn
          month and today, latency and the burn posture (DEFCON 5 is nominal, DEFCON 1 critical,
          "DEFCON --" unknown) refresh every five seconds while the window is visible.
        </li>
        <li>
          <strong>Set a budget.</strong> With enforcement on, the proxy blocks outbound calls once
          the month's spend reaches the limit; a warning appears first at the warning threshold.
        </li>
        <li>
          <strong>Use the kill switch.</strong> The Control Center stops all proxied traffic, or one
          provider or model, at once. A Master PIN protects it.
        </li>
        <li>
          <strong>Try it safely.</strong> Showcase and Sandbox modes show generated telemetry that
          never mixes with live data and never sends anything outside this machine.
        </li>
      </ol>
    </div>
  );
}
