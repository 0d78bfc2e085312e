import {
  apiBase,
  BUILD_IDENTITY,
  CLIENT_BUILD_HEADER,
  LOCAL_TOKEN_HEADER,
  MODE_HEADER,
  localToken,
} from "./env";
import { storedModeForHeader } from "./mode";

export interface BridgeContext {
  apiBase: () => string;
  mode: () => string;
  token: () => string;
  buildId: string | null;
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  if (typeof Request !== "undefined" && input instanceof Request) return input.url;
  return String(input);
}

export function sameOrigin(url: string, base: string): boolean {
  try {
    const ref = typeof location !== "undefined" ? location.href : undefined;
    return new URL(url, ref).origin === new URL(base).origin;
  } catch {
    return false;
  }
}

/** Returns the arguments to send instead, or null to pass the call through untouched. */
export function bridgeRequest(
  input: RequestInfo | URL,
  init: RequestInit | undefined,
  ctx: BridgeContext,
): [RequestInfo | URL, RequestInit | undefined] | null {
  if (!sameOrigin(requestUrl(input), ctx.apiBase())) return null;
  const isRequest = typeof Request !== "undefined" && input instanceof Request;
  const headers = new Headers(isRequest ? input.headers : undefined);
  if (init?.headers) new Headers(init.headers).forEach((value, key) => headers.set(key, value));
  if (!headers.has(MODE_HEADER)) headers.set(MODE_HEADER, ctx.mode());
  const token = ctx.token();
  if (token && !headers.has(LOCAL_TOKEN_HEADER)) headers.set(LOCAL_TOKEN_HEADER, token);
  if (ctx.buildId && !headers.has(CLIENT_BUILD_HEADER))
    headers.set(CLIENT_BUILD_HEADER, ctx.buildId);
  if (isRequest) return [new Request(input, { ...init, headers }), undefined];
  return [input, { ...init, headers }];
}

export function installFetchBridge(
  target: { fetch?: typeof fetch; __TARN_MODE_FETCH_BRIDGE__?: boolean } = globalThis as never,
  ctx: BridgeContext = {
    apiBase,
    mode: storedModeForHeader,
    token: localToken,
    buildId: BUILD_IDENTITY?.build_id || null,
  },
): void {
  if (typeof target.fetch !== "function" || target.__TARN_MODE_FETCH_BRIDGE__) return;
  const original = target.fetch.bind(target);
  target.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
    const bridged = bridgeRequest(input, init, ctx);
    return bridged ? original(bridged[0], bridged[1]) : original(input, init);
  }) as typeof fetch;
  target.__TARN_MODE_FETCH_BRIDGE__ = true;
}
