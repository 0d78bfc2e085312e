export type ModelStatus =
  | "current"
  | "legacy"
  | "deprecated"
  | "alias"
  | "suspended"
  | "restricted"
  | "unavailable"
  | "retired"
  | "unknown";
export type SourceType =
  "official_api" | "ui_alias" | "dom_observed" | "demo_fixture" | "local_runtime" | "unknown";
export type ModelTier = "flagship" | "pro" | "standard" | "economy" | "legacy";

export interface Price {
  input: number;
  output: number;
  cachedInput?: number;
  cacheWrite?: number;
}

export interface ModelEntry {
  provider: string;
  id: string;
  name: string;
  apiModelId: string | null;
  family: string;
  generation: string;
  tier: ModelTier | string;
  caps: string[];
  ctx: number | null;
  maxInput: number | null;
  maxOutput: number | null;
  costPer1M: Price | null;
  status: ModelStatus | string;
  sourceType: SourceType | string;
  needsVerification: boolean;
  verifiedAt?: string;
  releasedAt?: string;
  displayOrder?: number;
  notes?: string;
  pricingNote?: string;
  canonicalId?: string;
  versionUnknown?: boolean;
  availability?: string;
  specialist?: boolean;
  recommendedFor?: string[];
  reasoningEfforts?: string[];
  defaultReasoningEffort?: string;
  modalities?: string[];
  endpoints?: string[];
  googleRouteModelId?: string;
  aliases?: string[];
  routingAliases?: string[];
  domLabelAliases?: string[];
  geminiAppLabelAliases?: string[];
  aiStudioLabelAliases?: string[];
  thinkingModeAliases?: string[];
  [aliasList: `${string}Aliases`]: string[] | undefined;
}

export interface ProviderMeta {
  key: string;
  name: string;
  color: string;
  accent: string;
  icon: string;
  tier: string;
}

export interface ProxyCaptureRow {
  provider: string;
  orgSync: boolean;
  captureTier: "SUPPORTED" | "PARTIAL" | string;
  basePath: string;
  snippet: string;
}

export interface CatalogueDocument {
  schemaVersion: number;
  updatedAt: string;
  providers: ProviderMeta[];
  proxyCapture: ProxyCaptureRow[];
  models: ModelEntry[];
}
