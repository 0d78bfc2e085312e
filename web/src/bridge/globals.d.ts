export {};

declare global {
  interface Window {
    __TARN_API_BASE?: string;
    __TARN_LOCAL_TOKEN?: string;
    __TARN_COCKPIT_WINDOW__?: boolean;
    __TARN_HALO_WINDOW__?: boolean;
    __TARN_GHOST_WINDOW__?: boolean;
    __TARN_ASSISTANT_WINDOW__?: boolean;
    __TARN_SURFACE_BOOTED__?: boolean;
  }
}
