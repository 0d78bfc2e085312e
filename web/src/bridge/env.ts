import type { TarnIpc } from "./globals";

export const DEFAULT_API_BASE = "http://127.0.0.1:8000";
export const LOCAL_TOKEN_HEADER = "X-Tarn-Local-Token";
export const CLIENT_BUILD_HEADER = "X-Tarn-Client-Build";
export const MODE_HEADER = "X-Tarn-Mode";
export const TOKEN_QUERY_KEY = "tarn_token";

export interface BuildIdentity {
  build_id: string;
  commit: string;
  dirty: boolean;
  source_digest: string;
}

export const BUILD_IDENTITY: BuildIdentity | null =
  typeof __TARN_BUILD_IDENTITY__ === "undefined" ? null : __TARN_BUILD_IDENTITY__;

const BUILD_DEFAULT_API_BASE =
  typeof __TARN_BUILD_DEFAULT_API_BASE__ === "undefined" ? "" : __TARN_BUILD_DEFAULT_API_BASE__;

function globalWindow(): Window | undefined {
  return typeof window === "undefined" ? undefined : window;
}

export function ipc(): TarnIpc | null {
  const bridge = globalWindow()?.__TARN_IPC__;
  return bridge && typeof bridge.invoke === "function" ? bridge : null;
}

/** True only inside the desktop shell; consulted on every call so tests can add or remove it. */
export function isDesktop(): boolean {
  return ipc() !== null;
}

export function resolveApiBase(
  injected: unknown,
  buildDefault: string = BUILD_DEFAULT_API_BASE,
): string {
  if (typeof injected === "string" && injected.trim() !== "") return injected.trim();
  if (buildDefault.trim() !== "") return buildDefault.trim();
  return DEFAULT_API_BASE;
}

// Resolved once per page load: the shell's bootstrap script has already run by then.
export const API_BASE: string = resolveApiBase(globalWindow()?.__TARN_API_BASE);

export function apiUrl(path: string): string {
  return API_BASE.replace(/\/+$/, "") + (path.startsWith("/") ? path : `/${path}`);
}

export function localToken(): string {
  const raw = globalWindow()?.__TARN_LOCAL_TOKEN;
  return typeof raw === "string" ? raw.trim() : "";
}

/** For connections that cannot carry headers (event streams). */
export function withTokenQuery(url: string, token: string = localToken()): string {
  if (!token) return url;
  return `${url}${url.includes("?") ? "&" : "?"}${TOKEN_QUERY_KEY}=${encodeURIComponent(token)}`;
}
