import type { CatalogueDocument, ModelEntry, ProviderMeta, ProxyCaptureRow } from "./types";

export function normalizeModelKey(text: unknown): string {
  if (typeof text !== "string") return "";
  let key = text.trim().toLowerCase();
  if (key.startsWith("publishers/google/models/"))
    key = key.slice("publishers/google/models/".length);
  else if (key.startsWith("models/")) key = key.slice("models/".length);
  return key.replace(/\./g, "-").replace(/\s+/g, "-");
}

function aliasTexts(entry: ModelEntry): string[] {
  const out: string[] = [];
  for (const [field, value] of Object.entries(entry)) {
    if ((field === "aliases" || field.endsWith("Aliases")) && Array.isArray(value)) {
      for (const v of value) if (typeof v === "string") out.push(v);
    }
  }
  return out;
}

const UI_SUFFIX = /\s*\((?:ChatGPT UI|Gemini UI|Claude UI)\)\s*$/;

export const STATUS_FILTER_OPTIONS = [
  "legacy",
  "deprecated",
  "alias",
  "retired",
  "suspended",
  "unavailable",
  "restricted",
] as const;

export interface FilterOptions {
  include?: Partial<Record<(typeof STATUS_FILTER_OPTIONS)[number], boolean>>;
  statuses?: string[];
  verifiedOnly?: boolean;
  excludeDemoFixtures?: boolean;
}

export type SortKey =
  "default" | "model" | "provider" | "recency" | "cost-asc" | "cost-desc" | "ctx";

export interface ResolvedModel {
  provider: string;
  id: string;
  canonicalId: string | null;
  apiModelId: string | null;
  name: string;
  status: string;
  sourceType: string;
  needsVerification: boolean;
  entry: ModelEntry | null;
}

export interface PriceAnswer {
  id: string | null;
  costPer1M: ModelEntry["costPer1M"];
  verified: boolean;
}

export function statusRank(entry: Pick<ModelEntry, "status" | "needsVerification">): number {
  switch (entry.status) {
    case "current":
      return 0;
    case "alias":
      return entry.needsVerification ? 2 : 1;
    case "legacy":
      return 3;
    case "deprecated":
      return 4;
    case "retired":
      return 5;
    case "suspended":
    case "unavailable":
    case "restricted":
      return 6;
    default:
      return 7;
  }
}

export function verificationRank(
  entry: Pick<ModelEntry, "sourceType" | "needsVerification">,
): number {
  if (!entry.needsVerification) return entry.sourceType === "official_api" ? 0 : 1;
  return entry.sourceType === "demo_fixture" ? 3 : 2;
}

const TIER_RANK: Record<string, number> = {
  flagship: 0,
  pro: 1,
  standard: 2,
  economy: 3,
  legacy: 4,
};
export const tierRank = (entry: Pick<ModelEntry, "tier">): number => TIER_RANK[entry.tier] ?? 5;

const collator = new Intl.Collator("en", { sensitivity: "base", numeric: true });
const compareText = (a: string, b: string) => collator.compare(a, b);

export function blendedPrice(entry: ModelEntry): number | null {
  const p = entry.costPer1M;
  if (!p || typeof p.input !== "number" || typeof p.output !== "number") return null;
  return p.input + p.output;
}

export const isFixture = (e: ModelEntry) => e.sourceType === "demo_fixture";
const isTrusted = (e: ModelEntry) => !e.needsVerification && !isFixture(e);

export class Catalogue {
  readonly providers: ProviderMeta[];
  readonly proxyCapture: ProxyCaptureRow[];
  readonly models: ModelEntry[];
  private index = new Map<string, ModelEntry>();
  private byProvider = new Map<string, ModelEntry[]>();
  private providerByKey = new Map<string, ProviderMeta>();

  constructor(doc: CatalogueDocument) {
    this.providers = doc.providers;
    this.proxyCapture = doc.proxyCapture;
    this.models = doc.models;
    for (const p of doc.providers) this.providerByKey.set(p.key, p);
    for (const entry of doc.models) {
      const list = this.byProvider.get(entry.provider) ?? [];
      list.push(entry);
      this.byProvider.set(entry.provider, list);
      for (const text of [entry.id, entry.apiModelId, entry.name, ...aliasTexts(entry)]) {
        const key = normalizeModelKey(text);
        if (key) this.index.set(`${normalizeModelKey(entry.provider)}:${key}`, entry);
      }
    }
  }

  provider(key: string): ProviderMeta {
    const known = this.providerByKey.get(key);
    if (known) return known;
    const words = (key ?? "").split(/[-_\s]+/).filter(Boolean);
    const name = words.length
      ? words.map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(" ")
      : "Unknown provider";
    return { key, name, color: "#64748B", accent: "#94A3B8", icon: "?", tier: "Unknown" };
  }

  modelsOf(provider: string): ModelEntry[] {
    return this.byProvider.get(provider) ?? [];
  }

  lookup(provider: string, text: unknown): ModelEntry | null {
    const key = normalizeModelKey(text);
    if (!key) return null;
    return this.index.get(`${normalizeModelKey(provider)}:${key}`) ?? null;
  }

  resolve(provider: string, raw: string | null | undefined, sourceType?: string): ResolvedModel {
    const entry = this.lookup(provider, raw);
    const text = typeof raw === "string" ? raw : "";
    if (!entry) {
      return {
        provider,
        id: text || "unknown",
        canonicalId: null,
        apiModelId: null,
        name: text || "Unknown",
        status: "unknown",
        sourceType: sourceType ?? "unknown",
        needsVerification: true,
        entry: null,
      };
    }
    const domObserved = sourceType === "dom_observed";
    return {
      provider,
      id: entry.id,
      canonicalId: entry.versionUnknown ? null : (entry.canonicalId ?? entry.id),
      apiModelId: domObserved && entry.sourceType !== "official_api" ? null : entry.apiModelId,
      name: entry.name,
      status: entry.status,
      sourceType: domObserved ? "dom_observed" : entry.sourceType,
      needsVerification: entry.needsVerification,
      entry,
    };
  }

  displayTitle(entry: ModelEntry): string {
    let named = entry;
    if (entry.canonicalId && entry.canonicalId !== entry.id) {
      named = this.modelsOf(entry.provider).find((e) => e.id === entry.canonicalId) ?? entry;
    }
    return named.name.replace(UI_SUFFIX, "");
  }

  compareDefault = (a: ModelEntry, b: ModelEntry): number =>
    statusRank(a) - statusRank(b) ||
    compareText(this.provider(a.provider).name, this.provider(b.provider).name) ||
    (a.displayOrder ?? 999) - (b.displayOrder ?? 999) ||
    verificationRank(a) - verificationRank(b) ||
    tierRank(a) - tierRank(b) ||
    compareText(b.generation ?? "", a.generation ?? "") ||
    compareText(this.displayTitle(a), this.displayTitle(b)) ||
    compareText(a.id, b.id);

  sort(entries: readonly ModelEntry[], key: SortKey = "default"): ModelEntry[] {
    const list = [...entries];
    const def = this.compareDefault;
    switch (key) {
      case "model":
        return list.sort(
          (a, b) =>
            compareText(this.displayTitle(a), this.displayTitle(b)) ||
            compareText(a.id, b.id) ||
            def(a, b),
        );
      case "provider":
        return list.sort(
          (a, b) =>
            compareText(this.provider(a.provider).name, this.provider(b.provider).name) ||
            def(a, b),
        );
      case "recency":
        return list.sort(
          (a, b) => statusRank(a) - statusRank(b) || compareRecency(a, b) || def(a, b),
        );
      case "cost-asc":
      case "cost-desc": {
        const sign = key === "cost-asc" ? 1 : -1;
        const group = (e: ModelEntry) =>
          blendedPrice(e) === null ? 2 : e.needsVerification ? 1 : 0;
        return list.sort((a, b) => {
          const ga = group(a);
          const gb = group(b);
          if (ga !== gb) return ga - gb;
          if (ga === 2) return def(a, b);
          return sign * (blendedPrice(a)! - blendedPrice(b)!) || def(a, b);
        });
      }
      case "ctx":
        return list.sort((a, b) => {
          const ra = statusRank(a) <= 1 ? 0 : 1;
          const rb = statusRank(b) <= 1 ? 0 : 1;
          const pa = (a.ctx ?? 0) > 0 ? 0 : 1;
          const pb = (b.ctx ?? 0) > 0 ? 0 : 1;
          return ra - rb || pa - pb || (b.ctx ?? 0) - (a.ctx ?? 0) || def(a, b);
        });
      default:
        return list.sort(def);
    }
  }

  filter(entries: readonly ModelEntry[], options: FilterOptions = {}): ModelEntry[] {
    const allowed = new Set<string>(options.statuses ?? ["current"]);
    if (!options.statuses) {
      for (const status of STATUS_FILTER_OPTIONS)
        if (options.include?.[status]) allowed.add(status);
    }
    return entries.filter(
      (e) =>
        allowed.has(e.status) &&
        !(options.verifiedOnly && e.needsVerification) &&
        !(options.excludeDemoFixtures && isFixture(e)),
    );
  }

  pick(provider: string, purpose: string = "default"): ModelEntry {
    const current = this.sort(this.modelsOf(provider).filter((e) => e.status === "current"));
    const recommended = (p: string) => current.find((e) => e.recommendedFor?.includes(p));
    const defaultPick = () =>
      recommended("default") ??
      current.find(isTrusted) ??
      current[0] ??
      unknownPlaceholder(provider);
    const priced = () => {
      const all = current.filter((e) => blendedPrice(e) !== null);
      const trusted = all.filter(isTrusted);
      return trusted.length ? trusted : all;
    };
    switch (purpose) {
      case "default":
        return defaultPick();
      case "budget":
      case "priciest": {
        const pool = priced();
        if (!pool.length) return defaultPick();
        const sign = purpose === "budget" ? 1 : -1;
        // The pool is in default order, so the first of equal prices wins.
        return pool.reduce((best, e) =>
          sign * (blendedPrice(e)! - blendedPrice(best)!) < 0 ? e : best,
        );
      }
      case "largest-context": {
        const windows = current.filter((e) => (e.ctx ?? 0) > 0);
        if (!windows.length) return defaultPick();
        return windows.reduce((best, e) => ((e.ctx ?? 0) > (best.ctx ?? 0) ? e : best));
      }
      case "developer":
        return (
          recommended("developer") ??
          current.find(
            (e) => e.caps.includes("coding") && (e.tier === "flagship" || e.tier === "pro"),
          ) ??
          defaultPick()
        );
      case "reasoning":
        return (
          recommended("reasoning") ??
          current.find((e) => e.caps.includes("reasoning")) ??
          defaultPick()
        );
      default:
        return recommended(purpose) ?? defaultPick();
    }
  }

  static readonly LIVE_READY_PROVIDERS = ["openai", "anthropic", "google"];

  liveReadyModels(provider: string): ModelEntry[] {
    if (!Catalogue.LIVE_READY_PROVIDERS.includes(provider)) return [];
    return this.sort(
      this.modelsOf(provider).filter(
        (e) =>
          e.status === "current" &&
          e.sourceType === "official_api" &&
          !!e.apiModelId &&
          !e.needsVerification,
      ),
    );
  }

  captureRow(provider: string): ProxyCaptureRow | null {
    return this.proxyCapture.find((r) => r.provider === provider) ?? null;
  }

  offersProxyCapturableModels(provider: string): boolean {
    return this.captureRow(provider) !== null && this.liveReadyModels(provider).length > 0;
  }

  price(provider: string, model: string): PriceAnswer {
    const entry = this.lookup(provider, model);
    if (!entry) return { id: null, costPer1M: null, verified: false };
    return {
      id: entry.id,
      costPer1M: entry.costPer1M,
      verified: blendedPrice(entry) !== null && isTrusted(entry),
    };
  }
}

function compareRecency(a: ModelEntry, b: ModelEntry): number {
  const da = a.releasedAt ?? "";
  const db = b.releasedAt ?? "";
  if (da && db && da !== db) return da < db ? 1 : -1;
  if (da && !db) return -1;
  if (!da && db) return 1;
  const ga = parseFloat(a.generation);
  const gb = parseFloat(b.generation);
  if (Number.isFinite(ga) && Number.isFinite(gb) && ga !== gb) return gb - ga;
  return 0;
}

export function unknownPlaceholder(provider: string): ModelEntry {
  return {
    provider,
    id: "unknown",
    name: "Unknown",
    apiModelId: null,
    family: "",
    generation: "",
    tier: "standard",
    caps: [],
    ctx: null,
    maxInput: null,
    maxOutput: null,
    costPer1M: null,
    status: "unknown",
    sourceType: "unknown",
    needsVerification: true,
  };
}
