// "/agent-activity" calls: a call succeeds when the status is a success and the body says
// neither "ok": false nor "available": false.
import { apiUrl } from "../bridge";

export interface AgentAnswer {
  ok: boolean;
  status: number | null;
  data: Record<string, unknown>;
  error: string | null;
}

export async function agentCall(
  method: "GET" | "POST" | "DELETE",
  path: string,
  body?: unknown,
): Promise<AgentAnswer> {
  let res: Response;
  try {
    res = await fetch(apiUrl("/agent-activity" + path), {
      method,
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
    });
  } catch {
    return { ok: false, status: null, data: {}, error: "local_service_unreachable" };
  }
  let data: Record<string, unknown> = {};
  try {
    const parsed = (await res.json()) as unknown;
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed))
      data = parsed as Record<string, unknown>;
  } catch {
    /* not JSON: judged by the status alone */
  }
  const ok = res.ok && data.ok !== false && data.available !== false;
  const error = ok
    ? null
    : typeof data.error === "string"
      ? data.error
      : typeof data.reason === "string"
        ? data.reason
        : `HTTP ${res.status}`;
  return { ok, status: res.status, data, error };
}

/** The command to copy after an install: cd into the folder, then start the agent. */
export function startCommand(root: string): string {
  return "cd '" + root.replace(/'/g, "'\\''") + "' && claude";
}

export const STATE_LABELS: Record<string, string> = {
  connected: "Connected",
  incomplete: "Needs repair",
  outdated: "Needs update",
  missing: "Not installed",
  unreadable: "Can't read settings",
};

export const PRESETS = [
  ["recommended", "Recommended", "Start, stop, waiting for you, plus the agent's short notes."],
  ["minimal", "Minimal", "Only when it starts, stops and waits — no notes from the agent."],
  ["detailed", "Detailed", "Recommended, plus the test and review results the agent ran."],
] as const;
