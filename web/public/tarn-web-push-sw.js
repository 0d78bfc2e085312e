/* Tarn-Monitor web-push service worker. Kept dependency-free: it is served as-is. */
const VERSION = "tarn-web-push-sw-v3";
const DOCTOR_CACHE = "tarn-web-push-doctor";
const DOCTOR_PATH = "/tarn-web-push-doctor.json";

const cut = (text, n) => (text == null ? null : String(text).slice(0, n));

let diagnostics = {
  version: VERSION,
  lastPushAt: null,
  payloadPresent: null,
  payloadType: null,
  payloadKeys: [],
  parseOk: null,
  parseError: null,
  showAttempted: false,
  showOk: null,
  showError: null,
  lastLocalDisplayTest: null,
};

async function persist() {
  try {
    const cache = await caches.open(DOCTOR_CACHE);
    await cache.put(
      DOCTOR_PATH,
      new Response(JSON.stringify(diagnostics), {
        headers: { "Content-Type": "application/json" },
      }),
    );
  } catch (error) {
    /* diagnostics stay in memory */
  }
}

async function restore() {
  try {
    const cache = await caches.open(DOCTOR_CACHE);
    const hit = await cache.match(DOCTOR_PATH);
    if (hit) diagnostics = { ...diagnostics, ...(await hit.json()), version: VERSION };
  } catch (error) {
    /* nothing stored yet */
  }
}

// A worker is stopped when idle and started again for the next push or message, without a new
// activation: the stored diagnostics are read at every start, and every handler waits for them.
const restored = restore();

/** Builds the notification from a push payload (text or JSON, possibly absent). */
function notificationFrom(text) {
  if (text == null || text === "") {
    return { title: "Tarn-Monitor alert", options: options({}), parsed: null, error: null };
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch (error) {
    return {
      title: "Tarn-Monitor",
      options: options({ message: text }),
      parsed: null,
      error: cut(error && error.message, 180),
    };
  }
  if (typeof data !== "object" || data === null || Array.isArray(data)) {
    return {
      title: "Tarn-Monitor",
      options: options({ message: String(text) }),
      parsed: data,
      error: null,
    };
  }
  const title = cut(
    typeof data.title === "string" && data.title ? data.title : "Tarn-Monitor alert",
    120,
  );
  return { title, options: options(data), parsed: data, error: null };
}

function options(data) {
  const severity = String(data.severity || "").toLowerCase();
  const body = data.message != null ? data.message : data.body;
  return {
    body: cut(body == null ? "" : body, 400),
    tag: data.event_key || "tarn-alert",
    data: { url: "/", severity, event_type: data.event_type || null },
    requireInteraction: severity === "critical" || severity === "enforcement",
  };
}

self.addEventListener("install", () => {
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(restored.then(() => self.clients.claim()));
});

self.addEventListener("push", (event) => {
  const text = event.data ? event.data.text() : null;
  const built = notificationFrom(text);
  const at = new Date().toISOString();
  event.waitUntil(restored.then(() => recordPush(event, text, built, at)));
});

function recordPush(event, text, built, at) {
  diagnostics.lastPushAt = at;
  diagnostics.payloadPresent = Boolean(event.data);
  diagnostics.payloadType =
    built.parsed === null
      ? text
        ? "text"
        : "none"
      : Array.isArray(built.parsed)
        ? "array"
        : typeof built.parsed;
  diagnostics.payloadKeys =
    built.parsed && typeof built.parsed === "object" && !Array.isArray(built.parsed)
      ? Object.keys(built.parsed).sort().slice(0, 20)
      : [];
  diagnostics.parseOk = built.error === null;
  diagnostics.parseError = built.error;
  diagnostics.showAttempted = true;
  return self.registration
    .showNotification(built.title, built.options)
    .then(() => {
      diagnostics.showOk = true;
      diagnostics.showError = null;
    })
    .catch((error) => {
      diagnostics.showOk = false;
      diagnostics.showError = cut(error && error.message, 180);
    })
    .then(persist);
}

self.addEventListener("message", (event) => {
  const msg = event.data || {};
  const reply = () => {
    const response = {
      type: "TARN_WEB_PUSH_DOCTOR_RESPONSE",
      requestId: msg.requestId || null,
      diagnostics,
    };
    if (event.ports && event.ports[0]) event.ports[0].postMessage(response);
    else if (event.source && event.source.postMessage) event.source.postMessage(response);
  };
  if (msg.type === "TARN_WEB_PUSH_DOCTOR_GET") {
    const done = restored.then(reply);
    if (event.waitUntil) event.waitUntil(done);
  } else if (msg.type === "TARN_WEB_PUSH_DOCTOR_LOCAL_DISPLAY") {
    const title = msg.title || "Tarn SW display doctor";
    const opts = options({
      message: msg.body || "Local-only service worker display test. Not provider delivery proof.",
      event_key: "tarn-sw-display-doctor",
      event_type: "local_service_worker_display_doctor",
      severity: "info",
    });
    const done = restored
      .then(() => self.registration.showNotification(title, opts))
      .then(() => ({ ok: true, error: null }))
      .catch((error) => ({ ok: false, error: cut(error && error.message, 180) }))
      .then((result) => {
        diagnostics.lastLocalDisplayTest = { at: new Date().toISOString(), ...result };
        return persist();
      })
      .then(reply);
    if (event.waitUntil) event.waitUntil(done);
  }
});

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const url = (event.notification.data && event.notification.data.url) || "/";
  event.waitUntil(
    self.clients.matchAll({ type: "window", includeUncontrolled: true }).then((list) => {
      for (const client of list) if ("focus" in client) return client.focus();
      return self.clients.openWindow ? self.clients.openWindow(url) : undefined;
    }),
  );
});
