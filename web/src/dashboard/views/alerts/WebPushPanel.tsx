import { useEffect, useState } from "react";
import { isDesktop } from "../../../bridge";
import type { AlertSettings } from "../../../alerts/settings";
import type { PushState } from "../../../alerts/truth";
import { sendJson } from "../../api";
import { Card, StatusLine } from "../../ui";

export type { PushState };

export const WORKER_URL = "/tarn-web-push-sw.js";
const DESKTOP_REFUSAL =
  "This desktop app uses native resident alerts. Browser/PWA Web Push is a separate future/diagnostic path — test it in a browser.";

const isObj = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export function vapidKeyOf(status: unknown): string | null {
  if (!isObj(status)) return null;
  const wp = isObj(status.web_push) ? status.web_push : {};
  for (const v of [wp.vapid_public_key, wp.public_key, status.vapid_public_key])
    if (typeof v === "string" && v.trim()) return v.trim();
  return null;
}

export function base64UrlToBytes(text: string): Uint8Array<ArrayBuffer> {
  const b64 = text.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (text.length % 4)) % 4);
  const bin = atob(b64);
  const out = new Uint8Array(new ArrayBuffer(bin.length));
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export async function endpointFingerprint(endpoint: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(endpoint));
  return [...new Uint8Array(digest)]
    .map((b) => b.toString(16).padStart(2, "0"))
    .join("")
    .slice(0, 12);
}

const pushSupported = () =>
  typeof navigator !== "undefined" &&
  "serviceWorker" in navigator &&
  typeof window !== "undefined" &&
  "PushManager" in window &&
  window.isSecureContext;

export function WebPushPanel({
  mode,
  status,
  settings,
  save,
  onState,
}: {
  mode: string;
  status: unknown;
  settings: AlertSettings;
  save: (change: Record<string, unknown>) => Promise<string | null>;
  onState: (s: PushState) => void;
}) {
  const [sub, setSub] = useState<PushSubscription | null>(null);
  const [fingerprint, setFingerprint] = useState<string | null>(null);
  const [msg, setMsg] = useState<{ text: string; tone: "ok" | "error" | "info" } | null>(null);
  const desktop = isDesktop();
  const supported = !desktop && pushSupported();
  const key = vapidKeyOf(status);

  useEffect(() => {
    if (!supported) return;
    let alive = true;
    void navigator.serviceWorker
      .register(WORKER_URL)
      .then((reg) => reg.pushManager.getSubscription())
      .then((s) => {
        if (!alive) return;
        setSub(s);
        if (s) void endpointFingerprint(s.endpoint).then(setFingerprint);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [supported]);

  useEffect(() => {
    if (desktop) return onState("native");
    if (!supported) return onState("unavailable");
    if (!key) return onState("backend_setup");
    if (typeof Notification !== "undefined" && Notification.permission === "denied")
      return onState("blocked");
    if (!sub) return onState("not_subscribed");
    onState(settings.channels.web_push?.severities.length ? "subscribed" : "subscribed_unrouted");
  }, [desktop, supported, key, sub, settings, onState]);

  const subscribe = async () => {
    if (mode !== "live")
      return setMsg({ text: "Web push subscription is live-mode only.", tone: "error" });
    if (!key)
      return setMsg({ text: "No VAPID public key is available from the backend.", tone: "error" });
    if (Notification.permission === "denied")
      return setMsg({
        text: "Notifications are blocked for this site in the browser settings.",
        tone: "error",
      });
    if (
      Notification.permission === "default" &&
      (await Notification.requestPermission()) !== "granted"
    )
      return setMsg({ text: "Notification permission was not granted.", tone: "error" });
    try {
      const reg = await navigator.serviceWorker.register(WORKER_URL);
      const wanted = base64UrlToBytes(key);
      const existing = await reg.pushManager.getSubscription();
      const sameKey = (s: PushSubscription) => {
        const k = s.options.applicationServerKey;
        if (!k) return false;
        const a = new Uint8Array(k);
        return a.length === wanted.length && a.every((b, i) => b === wanted[i]);
      };
      // A subscription made with another server key can never receive this backend's pushes.
      if (existing && !sameKey(existing)) await existing.unsubscribe();
      const s =
        existing && sameKey(existing)
          ? existing
          : await reg.pushManager.subscribe({
              userVisibleOnly: true,
              applicationServerKey: wanted,
            });
      const json = s.toJSON();
      const r = await sendJson(
        "POST",
        "/notifications/web_push/subscribe",
        { subscription: { endpoint: json.endpoint, keys: json.keys }, ua: navigator.userAgent },
        "push subscribe",
        { "X-Tarn-Mode": "live" },
      );
      if (!r.ok) return setMsg({ text: "Subscription save failed", tone: "error" });
      await save({ web_push_enabled: true, channels: { web_push: { enabled: true } } });
      setSub(s);
      setFingerprint(await endpointFingerprint(s.endpoint));
      setMsg({
        text: "This browser is subscribed. A push being accepted is never display or read proof.",
        tone: "ok",
      });
    } catch (error) {
      setMsg({ text: error instanceof Error ? error.message : String(error), tone: "error" });
    }
  };

  /** Asks the service worker to show a local notification and report what happened. */
  const displayTest = async () => {
    try {
      const reg = await navigator.serviceWorker.ready;
      const answer = await new Promise<Record<string, unknown> | null>((resolve) => {
        const channel = new MessageChannel();
        const timer = setTimeout(() => resolve(null), 5000);
        channel.port1.onmessage = (e) => {
          clearTimeout(timer);
          resolve(isObj(e.data) ? e.data : null);
        };
        reg.active?.postMessage(
          { type: "TARN_WEB_PUSH_DOCTOR_LOCAL_DISPLAY", requestId: String(Date.now()) },
          [channel.port2],
        );
      });
      const d = isObj(answer?.diagnostics) ? answer.diagnostics : {};
      const last = isObj(d.lastLocalDisplayTest) ? d.lastLocalDisplayTest : null;
      if (!last) return setMsg({ text: "The service worker did not answer.", tone: "error" });
      setMsg(
        last.ok === true
          ? {
              text: "The service worker showed a local test notification. It is not provider delivery or read proof.",
              tone: "ok",
            }
          : {
              text: `The service worker could not show it: ${String(last.error ?? "unknown error")}`,
              tone: "error",
            },
      );
    } catch (error) {
      setMsg({ text: error instanceof Error ? error.message : String(error), tone: "error" });
    }
  };

  const pushTest = async () => {
    if (mode !== "live")
      return setMsg({ text: "Push delivery is blocked outside live mode.", tone: "error" });
    const r = await sendJson(
      "POST",
      "/notifications/test",
      { mode: "live", channel: "web_push" },
      "push test",
      {
        "X-Tarn-Mode": "live",
      },
    );
    const d = isObj(r.data) ? r.data : {};
    const entry = isObj(d.deliveries) && isObj(d.deliveries.web_push) ? d.deliveries.web_push : {};
    const detail =
      typeof entry.detail === "string" && entry.detail
        ? entry.detail
        : typeof d.detail === "string"
          ? d.detail
          : "";
    setMsg(
      r.ok
        ? {
            text:
              detail ||
              "The push service accepted the test. A push being accepted is never display or read proof.",
            tone: "ok",
          }
        : { text: detail || "The push test failed.", tone: "error" },
    );
  };

  const unsubscribe = async () => {
    if (!sub) return;
    const endpoint = sub.endpoint;
    await sub.unsubscribe().catch(() => false);
    const r = await sendJson(
      "POST",
      "/notifications/web_push/unsubscribe",
      { endpoint },
      "push unsubscribe",
      { "X-Tarn-Mode": "live" },
    );
    setSub(null);
    setFingerprint(null);
    setMsg(
      r.ok
        ? { text: "This browser is unsubscribed.", tone: "ok" }
        : { text: "Could not unsubscribe.", tone: "error" },
    );
  };

  return (
    <Card title="Phone & browser push">
      {desktop ? (
        <p className="muted">{DESKTOP_REFUSAL}</p>
      ) : !supported ? (
        <p className="muted">
          This browser offers no service worker push here (it needs a secure context).
        </p>
      ) : (
        <div className="filters">
          <span>{sub ? `Subscribed · endpoint ${fingerprint ?? "…"}` : "Not subscribed"}</span>
          {sub ? (
            <>
              <button type="button" onClick={() => void unsubscribe()}>
                Unsubscribe
              </button>
              <button type="button" onClick={() => void pushTest()}>
                SEND TEST PUSH
              </button>
            </>
          ) : (
            <button type="button" onClick={() => void subscribe()}>
              Subscribe this browser
            </button>
          )}
          <button type="button" onClick={() => void displayTest()}>
            SW DISPLAY TEST
          </button>
        </div>
      )}
      <StatusLine text={msg?.text ?? null} tone={msg?.tone} />
    </Card>
  );
}
