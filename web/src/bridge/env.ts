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

// The shell's bootstrap script has run before any page code, so its base is the first one. It
// changes only when the shell restarted the backend on another port (its old one was taken).
let currentApiBase: string = resolveApiBase(globalWindow()?.__TARN_API_BASE);
const apiBaseListeners = new Set<(base: string) => void>();

/** The backend's base address now; read it at each use, never keep it. */
export function apiBase(): string {
  return currentApiBase;
}

/**
 * Adopts the base a backend restart announced. Anything but an http(s) address is ignored, so
 * a malformed event never points the page nowhere. Returns true when the base changed.
 */
export function adoptApiBase(announced: unknown): boolean {
  if (typeof announced !== "string") return false;
  const next = announced.trim();
  try {
    const url = new URL(next);
    if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  } catch {
    return false;
  }
  if (next === currentApiBase) return false;
  currentApiBase = next;
  const win = globalWindow();
  if (win) win.__TARN_API_BASE = next;
  apiBaseListeners.forEach((listener) => listener(next));
  return true;
}

/** Calls `listener` with every base adopted from now on; returns the unsubscribe function. */
export function onApiBaseChange(listener: (base: string) => void): () => void {
  apiBaseListeners.add(listener);
  return () => apiBaseListeners.delete(listener);
}

export function apiUrl(path: string): string {
  return currentApiBase.replace(/\/+$/, "") + (path.startsWith("/") ? path : `/${path}`);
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
