// The assistant's runtime choice, kept in page storage (never with the local key).
import { readStorage, writeStorage } from "../bridge/storage";

export const SELECTION_KEY = "tarn_assistant_selection_v1";
export type RoutingPolicy = "cloud_only" | "local_only" | "draft_then_refine";
export const ROUTING_LABELS: Record<RoutingPolicy, string> = {
  cloud_only: "CLOUD ONLY",
  local_only: "LOCAL ONLY",
  draft_then_refine: "DRAFT -> REFINE",
};
export const CLOUD_PROVIDERS = ["openai", "anthropic", "google", "openrouter"] as const;
export type CloudProvider = (typeof CLOUD_PROVIDERS)[number];
export const OLLAMA_BASE = "http://127.0.0.1:11434";
export const OPENAI_COMPATIBLE_BASE = "http://127.0.0.1:8080";
const OPENAI_TYPES = new Set([
  "openai",
  "llama_cpp",
  "llamacpp",
  "lmstudio",
  "vllm",
  "localai",
  "openai_compatible",
]);

export interface RuntimeSelection {
  version: 1;
  runtime_class: "cloud" | "local";
  routing_policy: RoutingPolicy;
  cloud: { provider: CloudProvider; model: string };
  local: {
    runtime_type: "ollama" | "openai_compatible" | "custom";
    base_url: string;
    model: string;
  };
}

export function localType(type: unknown): "ollama" | "openai_compatible" | "custom" {
  if (type === "custom") return "custom";
  return typeof type === "string" && OPENAI_TYPES.has(type.toLowerCase())
    ? "openai_compatible"
    : "ollama";
}

export function defaultBase(type: string): string {
  return localType(type) === "openai_compatible"
    ? OPENAI_COMPATIBLE_BASE
    : localType(type) === "custom"
      ? ""
      : OLLAMA_BASE;
}

export function normalizeSelection(value: unknown): RuntimeSelection {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const cloud = (typeof v.cloud === "object" && v.cloud ? v.cloud : {}) as Record<string, unknown>;
  const local = (typeof v.local === "object" && v.local ? v.local : {}) as Record<string, unknown>;
  const policy: RoutingPolicy =
    v.routing_policy === "cloud_only" || v.routing_policy === "draft_then_refine"
      ? v.routing_policy
      : "local_only";
  const provider = CLOUD_PROVIDERS.includes(cloud.provider as CloudProvider)
    ? (cloud.provider as CloudProvider)
    : "openai";
  const type = localType(local.runtime_type);
  return {
    version: 1,
    routing_policy: policy,
    runtime_class: policy === "local_only" ? "local" : "cloud",
    cloud: { provider, model: typeof cloud.model === "string" ? cloud.model.slice(0, 200) : "" },
    local: {
      runtime_type: type,
      base_url:
        typeof local.base_url === "string" && local.base_url ? local.base_url : defaultBase(type),
      model: typeof local.model === "string" ? local.model.slice(0, 200) : "",
    },
  };
}

export function loadSelection(): RuntimeSelection {
  const raw = readStorage(SELECTION_KEY);
  try {
    return normalizeSelection(raw ? JSON.parse(raw) : null);
  } catch {
    return normalizeSelection(null);
  }
}

export function saveSelection(s: RuntimeSelection) {
  writeStorage(SELECTION_KEY, JSON.stringify(normalizeSelection(s)));
}
