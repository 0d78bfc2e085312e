export const DISPLAY_PREFS_STORAGE_KEY = "tarn_cockpit_display_v1";

const TRUE_FLAGS = [
  "showSpend",
  "showVelocity",
  "showRPM",
  "showTPM",
  "showDefcon",
  "showCurrentModel",
  "showSourceBadge",
  "showRequests",
  "showRunway",
  "showFrontierStatus",
  "showApiActiveModel",
  "showFrontierActiveModel",
  "enableSignalGlow",
  "enableNotificationSignal",
  "enablePingLight",
  "splitSignalSources",
  "enablePrismPulseRail",
  "horizonFullLaidBack",
  "showFrontierFastIndicator",
] as const;

const FALSE_FLAGS = [
  "showSyncStatus",
  "showLatency",
  "showNotifications",
  "showBudgetGauge",
  "showDailySpend",
  "showTokensTotal",
  "showContextGauge",
  "showKillSwitch",
  "showProviderCount",
  "showProjectCount",
  "showProjectSpend",
  "enablePrismPulseRailOnly",
  "enableMiniPrismPulseRail",
  "enableMiniPrismPulseRailOnly",
  "showAgentTrackerFull",
  "showAgentTrackerHalo",
  "showAgentTrackerGhost",
  "cockpitFocusMode",
  "cockpitFocusModeIncludesMini",
  "cockpitFocusModeIncludesFull",
  "cockpitFocusGlow",
] as const;

const CHOICES = {
  frontierInteractionModeDisplay: ["smart", "always", "off"],
  cockpitAppearanceBackground: ["default", "liquid_glass", "transparent"],
  cockpitMiniShellMaterial: ["solid", "clear-glass", "frosted-glass", "crystal-lens"],
  cockpitFullShellMaterial: ["solid", "frosted-glass", "crystal-lens"],
  cockpitAppearanceBorder: ["off", "subtle", "accent", "glow_edge"],
  cockpitDetachedBlurPolicy: ["dynamic", "frosted", "clear"],
} as const;

export const VISUAL_FORMS = [
  { id: "default", label: "Default", surfaces: ["strip", "hud", "mini", "full"] },
  { id: "aperture", label: "Aura", surfaces: ["mini", "full"] },
  { id: "vector", label: "Vector", surfaces: ["mini", "full"] },
  { id: "horizon", label: "Horizon", surfaces: ["mini", "full"] },
  { id: "prism", label: "Prism", surfaces: ["mini", "full"] },
] as const;

const FORM_KEYS = {
  stripVisualForm: "strip",
  hudVisualForm: "hud",
  miniVisualForm: "mini",
  fullVisualForm: "full",
} as const;

type Flag = (typeof TRUE_FLAGS)[number] | (typeof FALSE_FLAGS)[number];
type Choice = keyof typeof CHOICES;
type FormKey = keyof typeof FORM_KEYS;

export type CockpitDisplayPrefs = Record<Flag, boolean> & {
  [K in Choice]: (typeof CHOICES)[K][number];
} & Record<FormKey, string> &
  Record<string, boolean | string>;

export function defaultDisplayPrefs(): CockpitDisplayPrefs {
  const prefs: Record<string, boolean | string> = {};
  for (const k of TRUE_FLAGS) prefs[k] = true;
  for (const k of FALSE_FLAGS) prefs[k] = false;
  for (const [k, values] of Object.entries(CHOICES)) prefs[k] = values[0];
  prefs.cockpitAppearanceBorder = "subtle";
  for (const k of Object.keys(FORM_KEYS)) prefs[k] = "default";
  return prefs as CockpitDisplayPrefs;
}

const PER_SURFACE_KEY = /^show[A-Za-z0-9]+__(strip|hud|mini|full)$/;

export function normalizeDisplayPrefs(input: unknown): CockpitDisplayPrefs {
  const given =
    typeof input === "object" && input !== null && !Array.isArray(input)
      ? (input as Record<string, unknown>)
      : {};
  const prefs = defaultDisplayPrefs() as Record<string, boolean | string>;
  for (const k of [...TRUE_FLAGS, ...FALSE_FLAGS])
    if (typeof given[k] === "boolean") prefs[k] = given[k] as boolean;
  if (typeof given.showVelocity !== "boolean") prefs.showVelocity = prefs.showRPM as boolean;
  for (const [k, values] of Object.entries(CHOICES)) {
    const v = given[k];
    if (typeof v === "string" && (values as readonly string[]).includes(v)) prefs[k] = v;
  }
  for (const [k, surface] of Object.entries(FORM_KEYS)) {
    const v = given[k];
    const form = VISUAL_FORMS.find((f) => f.id === v);
    if (form && (form.surfaces as readonly string[]).includes(surface)) prefs[k] = form.id;
  }
  for (const [k, v] of Object.entries(given))
    if (PER_SURFACE_KEY.test(k) && typeof v === "boolean") prefs[k] = v;
  return prefs as CockpitDisplayPrefs;
}

export function sameDisplayPrefs(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => a[k] === b[k]);
}
