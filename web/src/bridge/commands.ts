import { ipc } from "./env";

/** Calls a native command; outside the shell resolves to null without calling anything. */
export function invokeCommand<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
): Promise<T | null> {
  const bridge = ipc();
  if (!bridge) return Promise.resolve(null);
  return bridge.invoke(command, args ?? {}) as Promise<T>;
}

const call =
  (command: string) =>
  <T = unknown>() =>
    invokeCommand<T>(command);

export const loadCockpitPrefs = call("load_cockpit_prefs");
export const saveCockpitPrefs = (prefs: unknown) => invokeCommand("save_cockpit_prefs", { prefs });
export const setAppMode = (mode: string) => invokeCommand("set_app_mode", { mode });
export const openDetachedCockpit = call("open_detached_cockpit");
export const toggleDetachedCockpit = call("toggle_detached_cockpit");
export const hideDetachedCockpit = call("hide_detached_cockpit");
export const showMainWindow = call("show_main_window");
export const openMiniCockpit = call("open_mini_cockpit");
export const hideMiniCockpit = call("hide_mini_cockpit");

export interface CockpitSizeRequest {
  width?: number;
  height?: number;
  placement?: string;
}

export function cockpitResizeArgs(request: number | CockpitSizeRequest): Record<string, unknown> {
  if (typeof request === "number") return { height: request };
  const args: Record<string, unknown> = {};
  if (request.width !== undefined) args.width = request.width;
  if (request.height !== undefined) args.height = request.height;
  if (request.placement !== undefined) args.placement = request.placement;
  return args;
}
export const resizeCockpit = (request: number | CockpitSizeRequest) =>
  invokeCommand("resize_cockpit", cockpitResizeArgs(request));
export const resizeMiniCockpit = (width: number) => invokeCommand("resize_mini_cockpit", { width });

export const loadCockpitDisplayPrefs = call("load_cockpit_display_prefs");
export const saveCockpitDisplayPrefs = (prefs: unknown) =>
  invokeCommand("save_cockpit_display_prefs", { prefs });
export const loadCockpitProjectScope = call("load_cockpit_project_scope");
export const saveCockpitProjectScope = (scope: unknown) =>
  invokeCommand("save_cockpit_project_scope", { scope });

export const loadProviderState = (mode: string) => invokeCommand("load_provider_state", { mode });
export const loadProviderStateWithRevision = (mode: string) =>
  invokeCommand("load_provider_state_with_revision", { mode });
export const saveProviderState = (
  mode: string,
  state: unknown,
  basePolicyRevision?: string | null,
) =>
  invokeCommand("save_provider_state", {
    mode,
    state,
    basePolicyRevision: basePolicyRevision ?? null,
  });

export const setAssistantContextSnapshot = (snapshot: unknown) =>
  invokeCommand("set_assistant_context_snapshot", { snapshot });
export const loadAssistantContextSnapshot = call("load_assistant_context_snapshot");
export const openDetachedAssistant = call("open_detached_assistant");
export const hideDetachedAssistant = call("hide_detached_assistant");

export const openHaloCockpit = call("open_halo_cockpit");
export const toggleHaloCockpit = call("toggle_halo_cockpit");
export const hideHaloCockpit = call("hide_halo_cockpit");
export const loadHaloPrefs = call("load_halo_prefs");
export const saveHaloPrefs = (prefs: unknown) => invokeCommand("save_halo_prefs", { prefs });

export const openGhostWindow = call("open_ghost_window");
export const hideGhostWindow = call("hide_ghost_window_cmd");
export const loadGhostPrefs = call("load_ghost_prefs");
export const saveGhostPrefs = (prefs: unknown) => invokeCommand("save_ghost_prefs", { prefs });
export const loadGhostSourceEvidence = call("load_ghost_source_evidence");
export const saveGhostSourceEvidence = (store: unknown) =>
  invokeCommand("save_ghost_source_evidence", { store });
export const readGhostSourceEvidenceFile = (path: string) =>
  invokeCommand("read_ghost_source_evidence_file", { path });

export const readSystemClipboardText = call("read_system_clipboard_text");
export const loadRuntimeDoctorContext = call("load_runtime_doctor_context");

/** Resolves true once the shell has handled the URL; null outside the shell. */
export async function openExternalUrlCommand(url: string): Promise<true | null> {
  if (!ipc()) return null;
  await invokeCommand("open_external_url", { url });
  return true;
}
