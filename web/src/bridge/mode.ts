import { readStorage } from "./storage";

export type AppMode = "live" | "showcase" | "sandbox";
export const APP_MODES: readonly AppMode[] = ["live", "showcase", "sandbox"];
export const APP_MODE_STORAGE_KEY = "tarn_app_mode";
export const MODE_CHANGE_EVENT = "tarn-cockpit-mode-change";

export interface ModeRow {
  mode: AppMode;
  label: string;
  dot: string;
  accent: string;
  background: string;
  border: string;
  note: string;
}

export const MODE_TABLE: Record<AppMode, ModeRow> = {
  live: {
    mode: "live",
    label: "LIVE",
    dot: "#10B981",
    accent: "#6EE7B7",
    background: "rgba(16,185,129,0.08)",
    border: "rgba(16,185,129,0.20)",
    note: "Authoritative API / Frontier telemetry is active.",
  },
  showcase: {
    mode: "showcase",
    label: "SHOWCASE",
    dot: "#A855F7",
    accent: "#D8B4FE",
    background: "rgba(168,85,247,0.10)",
    border: "rgba(168,85,247,0.24)",
    note: "Curated showcase telemetry stays isolated from live telemetry and remains read-only in the detached cockpit.",
  },
  sandbox: {
    mode: "sandbox",
    label: "SANDBOX",
    dot: "#F59E0B",
    accent: "#FCD34D",
    background: "rgba(245,158,11,0.10)",
    border: "rgba(245,158,11,0.24)",
    note: "Sandbox telemetry stays isolated from live telemetry and remains read-only in the detached cockpit.",
  },
};

export function normalizeMode(value: unknown): AppMode {
  if (typeof value !== "string") return "live";
  const text = value.trim().toLowerCase();
  return (APP_MODES as readonly string[]).includes(text) ? (text as AppMode) : "live";
}

export function modeRow(mode: unknown): ModeRow {
  return MODE_TABLE[normalizeMode(mode)];
}

/** The mode sent with backend requests: anything unreadable is live. */
export function storedModeForHeader(): AppMode {
  return normalizeMode(readStorage(APP_MODE_STORAGE_KEY));
}
