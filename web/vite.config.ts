import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import { buildIdentity } from "./build-tools/identity.ts";
import { errorOverlayPlugin } from "./build-tools/errorOverlay.ts";
import { reactAlias } from "./build-tools/reactAlias.ts";

const root = import.meta.dirname;

// One HTML entry per native surface; the shell serves these file names verbatim.
const pages = ["index", "cockpit", "cockpit-mini", "halo", "ghost", "assistant"];

const identity = buildIdentity(root, [resolve(root, "../catalogue")]);

export default defineConfig({
  root,
  define: {
    __TARN_BUILD_IDENTITY__: JSON.stringify(identity),
    __TARN_BUILD_DEFAULT_API_BASE__: JSON.stringify(process.env.TARN_DEFAULT_API_BASE ?? ""),
  },
  base: "/",
  plugins: [errorOverlayPlugin()],
  resolve: { alias: reactAlias },
  oxc: { jsx: { runtime: "automatic", importSource: "react" } },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
    fs: { allow: [root, resolve(root, "../catalogue")] },
  },
  build: {
    outDir: resolve(root, "dist"),
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    rollupOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(root, `${p}.html`)])),
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
  },
});
