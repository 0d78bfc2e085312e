export interface BackgroundRecording {
  enabled: boolean;
  frontier_enabled: boolean;
  api_enabled: boolean;
}

export interface NormalizedSettings {
  budget_limit: number;
  warning_limit: number;
  budget_enforcement_enabled: boolean;
  kill_switch_active: boolean;
  ghost_handoff_prompt_template: string;
  background_recording: BackgroundRecording;
  warning_notifications: Record<string, unknown> & {
    in_app: boolean;
    channels: Record<string, unknown>;
  };
  /** Everything else the backend sent, kept for the views that read it. */
  raw: Record<string, unknown>;
}

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const flag = (v: unknown, fallback: boolean): boolean => (typeof v === "boolean" ? v : fallback);

export function normalizeSettings(input: unknown): NormalizedSettings {
  const s = isRecord(input) ? input : {};
  const rec = isRecord(s.background_recording) ? s.background_recording : {};
  const wn = isRecord(s.warning_notifications) ? s.warning_notifications : {};
  return {
    budget_limit: num(s.budget_limit),
    warning_limit: num(s.warning_limit),
    budget_enforcement_enabled: s.budget_enforcement_enabled === true,
    kill_switch_active: s.kill_switch_active === true,
    ghost_handoff_prompt_template:
      typeof s.ghost_handoff_prompt_template === "string" ? s.ghost_handoff_prompt_template : "",
    background_recording: {
      enabled: flag(rec.enabled, true),
      frontier_enabled: flag(rec.frontier_enabled, true),
      api_enabled: flag(rec.api_enabled, true),
    },
    warning_notifications: {
      ...wn,
      in_app: flag(wn.in_app, true),
      channels: isRecord(wn.channels) ? wn.channels : {},
    },
    raw: s,
  };
}
