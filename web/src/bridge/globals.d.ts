export {};

// The transport object the shell injects at document start (absent in a plain browser).
export interface TarnIpcWindow {
  isVisible?(): Promise<boolean>;
  minimize?(): Promise<void>;
  innerSize?(): Promise<{ width: number; height: number }>;
  scaleFactor?(): Promise<number>;
  setSize?(size: { width: number; height: number }): Promise<void>;
  onResized?(handler: (size: { width: number; height: number }) => void): unknown;
  startDragging?(): Promise<void>;
  startResizeDragging?(direction: string): Promise<void>;
}

export interface TarnIpc {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): unknown;
  window?: TarnIpcWindow;
}

declare global {
  interface Window {
    __TARN_IPC__?: TarnIpc;
    __TARN_API_BASE?: unknown;
    __TARN_LOCAL_TOKEN?: unknown;
    __TARN_COCKPIT_WINDOW__?: boolean;
    __TARN_HALO_WINDOW__?: boolean;
    __TARN_GHOST_WINDOW__?: boolean;
    __TARN_ASSISTANT_WINDOW__?: boolean;
    __TARN_SURFACE_BOOTED__?: boolean;
    __TARN_MODE_FETCH_BRIDGE__?: boolean;
  }
  // Fixed by the page build (vite.config.ts).
  const __TARN_BUILD_IDENTITY__: {
    build_id: string;
    commit: string;
    dirty: boolean;
    source_digest: string;
  } | null;
  const __TARN_BUILD_DEFAULT_API_BASE__: string;
}
