// Which chat page to open for a new thread, how to get back to the monitored thread, and the
// marker that lets the browser extension recognise the page it should paste into.
import { ipc, openExternalUrlCommand } from "../bridge";

export const CHAT_HOSTS = {
  chatgpt: { host: "chatgpt.com", former: ["chat.openai.com"], newChat: "https://chatgpt.com/" },
  claude: { host: "claude.ai", former: [] as string[], newChat: "https://claude.ai/new" },
  gemini: {
    host: "gemini.google.com",
    former: [] as string[],
    newChat: "https://gemini.google.com/app",
  },
} as const;
export type ChatProvider = keyof typeof CHAT_HOSTS;

function str(v: unknown): string | null {
  return typeof v === "string" && v.trim() ? v.trim() : null;
}

function hostOf(value: string): string {
  return value
    .replace(/^[a-z]+:\/\//i, "")
    .replace(/[/?#].*$/, "")
    .replace(/:\d+$/, "")
    .toLowerCase();
}

export function providerOfHost(host: string): ChatProvider | null {
  const h = hostOf(host);
  for (const [p, c] of Object.entries(CHAT_HOSTS) as [
    ChatProvider,
    (typeof CHAT_HOSTS)[ChatProvider],
  ][]) {
    for (const known of [c.host, ...c.former]) if (h === known || h.endsWith(`.${known}`)) return p;
  }
  return null;
}

/** The first candidate that names a provider, by name or by its chat host. */
export function resolveProvider(candidates: unknown[]): string {
  for (const c of candidates) {
    const s = str(c)?.toLowerCase();
    if (!s) continue;
    if (s === "chatgpt" || s === "openai") return "chatgpt";
    if (s === "claude" || s === "anthropic") return "claude";
    if (s === "gemini" || s === "google") return "gemini";
    if (s.includes(".") || s.includes("/")) {
      const p = providerOfHost(s);
      if (p) return p;
      continue;
    }
    if (!["unknown", "unavailable", "none", "null"].includes(s)) return s;
  }
  return "unknown";
}

export interface OpenTarget {
  provider: string;
  action_label: "OPEN TARGET CHAT";
  supported: boolean;
  open_url: string | null;
  target: { type: "url"; url: string; project_id?: string; scope_type?: string } | null;
  reason: string;
  can_open: boolean;
  can_paste: false;
  auto_send: false;
  clipboard_intent: "preserve_existing_clipboard";
  best_effort_new_chat: boolean;
  same_project_new_chat?: boolean;
  same_scope_new_chat?: boolean;
  project_detection?: "available" | "unavailable";
  scope_detection?: "available" | "unavailable";
}

export interface TargetEvidence {
  provider?: string | null;
  readoutProvider?: string | null;
  page?: Record<string, unknown> | null;
  proofPage?: Record<string, unknown> | null;
  projectPath?: string | null;
  readoutProjectPath?: string | null;
  scopePath?: string | null;
}

/** A path from a project value: a full URL counts only on the provider's own host. */
function pathFor(value: string | null, provider: ChatProvider): string | null {
  if (!value) return null;
  if (/^[a-z]+:\/\//i.test(value)) {
    if (providerOfHost(value) !== provider) return null;
    try {
      return new URL(value).pathname;
    } catch {
      return null;
    }
  }
  return value.replace(/[?#].*$/, "");
}

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

export function openTarget(e: TargetEvidence): OpenTarget {
  const page = e.page ?? {};
  const proof = e.proofPage ?? {};
  const provider = resolveProvider([
    e.provider,
    e.readoutProvider,
    page.provider,
    page.host,
    proof.provider,
    proof.host,
  ]);
  const base = {
    provider,
    action_label: "OPEN TARGET CHAT" as const,
    can_paste: false as const,
    auto_send: false as const,
    clipboard_intent: "preserve_existing_clipboard" as const,
  };
  if (!(provider in CHAT_HOSTS)) {
    return {
      ...base,
      supported: false,
      open_url: null,
      target: null,
      reason: provider === "unknown" ? "provider unknown" : `provider unsupported: ${provider}`,
      can_open: false,
      best_effort_new_chat: false,
    };
  }
  const p = provider as ChatProvider;
  const projectPaths = [
    e.projectPath,
    e.readoutProjectPath,
    str(page.provider_project_path),
    str(page.path_head),
    str(proof.provider_project_path),
  ].map((v) => pathFor(str(v), p));
  const scopePaths = [e.scopePath].map((v) => pathFor(str(v), p));
  const host = CHAT_HOSTS[p].host;
  let same: { url: string; id: string; scope: string; reason: string } | null = null;
  if (p === "chatgpt") {
    for (const path of projectPaths) {
      const id = path ? /(?:^|\/)g\/([A-Za-z0-9_-]+)/.exec(path)?.[1] : undefined;
      if (id) {
        same = {
          url: `https://${host}/g/${id}`,
          id,
          scope: "chatgpt_project",
          reason: "chatgpt same project new chat target",
        };
        break;
      }
    }
  } else if (p === "claude") {
    for (const path of [...scopePaths, ...projectPaths]) {
      const raw = path ? new RegExp(`/project/(${UUID.source})`, "i").exec(path)?.[1] : undefined;
      if (raw) {
        const id = raw.toLowerCase();
        same = {
          url: `https://${host}/project/${id}`,
          id,
          scope: "claude_project",
          reason: "claude same project new chat target",
        };
        break;
      }
    }
  }
  const detection = same ? "available" : "unavailable";
  if (same)
    return {
      ...base,
      supported: true,
      open_url: same.url,
      target: { type: "url", url: same.url, project_id: same.id, scope_type: same.scope },
      reason: same.reason,
      can_open: true,
      best_effort_new_chat: false,
      same_project_new_chat: true,
      same_scope_new_chat: true,
      project_detection: detection,
      scope_detection: detection,
    };
  const url = CHAT_HOSTS[p].newChat;
  return {
    ...base,
    supported: true,
    open_url: url,
    target: { type: "url", url },
    reason: `${p} new chat target`,
    can_open: true,
    best_effort_new_chat: true,
    same_project_new_chat: false,
    same_scope_new_chat: false,
    project_detection: detection,
    scope_detection: detection,
  };
}

export interface ThreadRoute {
  available: boolean;
  open_url: string | null;
  provider: string;
  source: "none" | "explicit_url" | "conversation_id";
  conversation_id: string | null;
  reason: string;
}

export function monitoredThreadRoute(
  page: Record<string, unknown> | null | undefined,
): ThreadRoute {
  const p = page ?? {};
  const provider = resolveProvider([p.provider, p.host]);
  const conv = str(p.conversation_id) ?? str(p.conversationId);
  for (const key of ["url", "href", "full_url", "fullUrl"]) {
    const u = str(p[key]);
    if (u && u.startsWith("https://") && providerOfHost(u))
      return {
        available: true,
        open_url: u,
        provider,
        source: "explicit_url",
        conversation_id: conv,
        reason: "explicit monitored-page url on a verified provider host",
      };
  }
  if (conv) {
    if (provider === "chatgpt" && /^[A-Za-z0-9_-]{8,}$/.test(conv))
      return {
        available: true,
        open_url: `https://${CHAT_HOSTS.chatgpt.host}/c/${conv}`,
        provider,
        source: "conversation_id",
        conversation_id: conv,
        reason: "chatgpt conversation id route",
      };
    if (provider === "claude" && new RegExp(`^${UUID.source}$`, "i").test(conv))
      return {
        available: true,
        open_url: `https://${CHAT_HOSTS.claude.host}/chat/${conv.toLowerCase()}`,
        provider,
        source: "conversation_id",
        conversation_id: conv,
        reason: "claude conversation id route",
      };
    return {
      available: false,
      open_url: null,
      provider,
      source: "none",
      conversation_id: conv,
      reason: `no deterministic conversation route for provider: ${provider}`,
    };
  }
  return {
    available: false,
    open_url: null,
    provider,
    source: "none",
    conversation_id: null,
    reason: "no grounded monitored-thread route evidence",
  };
}

/** Only an https chat on a provider's own host gets the marker; without one there is no paste route. */
export function pasteMarker(target: OpenTarget | null, nonce: string): string | null {
  const url = target?.target?.url ?? target?.open_url ?? null;
  if (!url || !url.startsWith("https://") || !providerOfHost(url)) return null;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return null;
  }
  u.searchParams.set("tarn_paste", "handoff");
  const n = nonce.toLowerCase();
  u.hash = /^[a-z0-9]{6,32}$/.test(n) ? `tarn-paste-handoff=${n}` : "tarn-paste-handoff";
  return u.toString();
}

/** The shell opens the address in the user's browser; a plain browser gets a new context with
 * no way back to this page. */
export async function openUrl(url: string): Promise<boolean> {
  if (ipc()) {
    try {
      if (await openExternalUrlCommand(url)) return true;
    } catch {
      /* fall back to the browser */
    }
  }
  try {
    const w = window.open(url, "_blank", "noopener,noreferrer");
    if (w) w.opener = null;
    // With noopener the browser returns null even when it opened the page.
    return true;
  } catch {
    return false;
  }
}
