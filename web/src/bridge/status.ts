import { ipc } from "./env";

export interface StatusResult {
  ok: boolean;
  status: string;
  detail: string;
}
export interface AutostartResult extends StatusResult {
  enabled: boolean;
}

const NOT_DESKTOP = "unavailable_not_desktop";

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export async function sendNativeNotification(
  title: string,
  body?: string | null,
): Promise<StatusResult> {
  const bridge = ipc();
  if (!bridge) {
    return {
      ok: false,
      status: NOT_DESKTOP,
      detail:
        "Native desktop notifications require the Tarn desktop shell; browser and dev runs skip them safely.",
    };
  }
  const cleanTitle = (title ?? "").trim();
  if (!cleanTitle) {
    return {
      ok: false,
      status: "invalid_payload",
      detail: "Native desktop notification requires a non-empty title.",
    };
  }
  const cleanBody = (body ?? "").trim();
  try {
    const result = await bridge.invoke("send_native_notification", {
      title: cleanTitle,
      body: cleanBody === "" ? null : cleanBody,
    });
    if (isObject(result) && typeof result.status === "string") {
      return {
        ok: Boolean(result.ok),
        status: result.status,
        detail:
          typeof result.detail === "string"
            ? result.detail
            : result.detail == null
              ? ""
              : String(result.detail),
      };
    }
    return {
      ok: false,
      status: "native_error",
      detail: "Native desktop notification command returned an unexpected result shape.",
    };
  } catch (error) {
    return {
      ok: false,
      status: "native_error",
      detail: `Native desktop notification failed: ${errorMessage(error)}`,
    };
  }
}

export async function setBackgroundMonitoring(enabled: boolean): Promise<StatusResult> {
  const bridge = ipc();
  if (!bridge) {
    return {
      ok: false,
      status: NOT_DESKTOP,
      detail: "Background monitoring lifecycle requires the Tarn desktop shell.",
    };
  }
  try {
    await bridge.invoke("set_background_monitoring", { enabled: Boolean(enabled) });
    return { ok: true, status: "applied", detail: "" };
  } catch (error) {
    return {
      ok: false,
      status: "native_error",
      detail: `Background monitoring update failed: ${errorMessage(error)}`,
    };
  }
}

const AUTOSTART_NOT_DESKTOP: AutostartResult = {
  ok: false,
  status: NOT_DESKTOP,
  enabled: false,
  detail: "Autostart requires the Tarn desktop shell.",
};

function autostartFrom(result: unknown, okStatus: string, fallbackStatus: string): AutostartResult {
  if (!isObject(result)) {
    return {
      ok: false,
      status: fallbackStatus,
      enabled: false,
      detail: "Unexpected autostart result shape.",
    };
  }
  const ok = Boolean(result.ok);
  const own = typeof result.status === "string" && result.status ? result.status : fallbackStatus;
  return {
    ok,
    status: ok ? okStatus : own,
    enabled: Boolean(result.enabled),
    detail: typeof result.detail === "string" ? result.detail : "",
  };
}

export async function getAutostartState(): Promise<AutostartResult> {
  const bridge = ipc();
  if (!bridge) return { ...AUTOSTART_NOT_DESKTOP };
  try {
    return autostartFrom(
      await bridge.invoke("get_autostart_state", {}),
      "read",
      "autostart_unavailable",
    );
  } catch (error) {
    return {
      ok: false,
      status: "autostart_unavailable",
      enabled: false,
      detail: `Autostart state read failed: ${errorMessage(error)}`,
    };
  }
}

export async function setAutostartState(enabled: boolean): Promise<AutostartResult> {
  const bridge = ipc();
  if (!bridge) return { ...AUTOSTART_NOT_DESKTOP };
  try {
    return autostartFrom(
      await bridge.invoke("set_autostart_state", { enabled: Boolean(enabled) }),
      "applied",
      "autostart_error",
    );
  } catch (error) {
    return {
      ok: false,
      status: "autostart_error",
      enabled: false,
      detail: `Autostart update failed: ${errorMessage(error)}`,
    };
  }
}
