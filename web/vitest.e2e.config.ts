import { defineConfig } from "vitest/config";
import { reactAlias } from "./build-tools/reactAlias.ts";

export default defineConfig({
  resolve: { alias: reactAlias },
  test: {
    include: ["tests/e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 90_000,
    fileParallelism: false,
  },
});
