// The shell reloads a companion window whose page never set this flag, so it must be set
// as soon as the entry module runs, before any rendering that could throw.
export function markSurfaceBooted(): void {
  window.__TARN_SURFACE_BOOTED__ = true;
}
