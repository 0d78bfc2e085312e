// The one module between page code and the outside world (shell commands, events, backend).
import { followBackendRestarts } from "./backendLifecycle";
import { installFetchBridge } from "./fetchBridge";

installFetchBridge();
void followBackendRestarts();

export * from "./env";
export * from "./mode";
export * from "./commands";
export * from "./status";
export * from "./events";
export * from "./windowOps";
export * from "./modeStore";
export { markSurfaceBooted } from "./surface";
export { bridgeRequest, installFetchBridge, sameOrigin } from "./fetchBridge";
export { followBackendRestarts, useApiBase } from "./backendLifecycle";
