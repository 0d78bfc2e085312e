import type { ReactNode } from "react";
import { useShortcutChords } from "../bridge/shortcuts";
import {
  LINES,
  PRESETS,
  PROFILES,
  type GhostPrefs,
  type LineId,
  type PresetId,
  type ProfileId,
} from "./model";

export type MenuAction =
  | "ask"
  | "copyOpen"
  | "openTarget"
  | "openMonitored"
  | "pin"
  | "health"
  | "proof"
  | "attach"
  | "clear"
  | "agents"
  | "restore"
  | "hide";

interface MenuProps {
  prefs: GhostPrefs;
  projects: string[];
  lines: LineId[];
  moreMetrics: boolean;
  agentTracker: boolean;
  onMore: () => void;
  update: (p: Partial<GhostPrefs>) => void;
  toggleLine: (id: LineId) => void;
  choosePreset: (id: PresetId) => void;
  actions: Record<MenuAction, () => void>;
}

/** The right-click menu: scope, workflow, layout, modules, profile, preset, metrics and more. */
export function GhostMenu({
  prefs,
  agentTracker,
  projects,
  lines,
  moreMetrics,
  onMore,
  update,
  toggleLine,
  choosePreset,
  actions,
}: MenuProps) {
  const chords = useShortcutChords();
  const item = (label: string, on: () => void, checked?: boolean, hint?: string) => (
    <button
      key={label}
      role={checked === undefined ? "menuitem" : "menuitemcheckbox"}
      aria-checked={checked}
      onClick={on}
    >
      {checked !== undefined && <span className="check">{checked ? "●" : "○"}</span>}
      {label}
      {hint && <small>{hint}</small>}
    </button>
  );
  const section = (title: string, items: ReactNode[]) => (
    <div className="section" key={title}>
      <h3>{title}</h3>
      {items}
    </div>
  );
  const project = prefs.scope === "project";
  const defaults = PRESETS[project ? "project" : "balanced"].lines ?? [];
  const metricIds = moreMetrics ? LINES.map((l) => l.id) : [...new Set([...defaults, ...lines])];
  return (
    <div
      className="menu"
      role="menu"
      aria-label="Ghost menu"
      onMouseDown={(e) => e.stopPropagation()}
    >
      {section("SCOPE", [
        item("OVERVIEW", () => update({ scope: "overview" }), !project),
        item("PROJECT", () => update({ scope: "project" }), project),
        ...(project
          ? [
              item(
                "AUTO",
                () => update({ projectScopeMode: "auto", projectName: null }),
                prefs.projectScopeMode === "auto",
              ),
              item(
                "NO PROJECT",
                () => update({ projectScopeMode: "none" }),
                prefs.projectScopeMode === "none",
              ),
              item(
                "ALL PROJECTS",
                () => update({ projectScopeMode: "all" }),
                prefs.projectScopeMode === "all",
              ),
              ...projects.map((p) =>
                item(
                  p,
                  () => update({ projectScopeMode: "manual", projectName: p }),
                  prefs.projectScopeMode === "manual" && prefs.projectName === p,
                ),
              ),
            ]
          : []),
      ])}
      {section("WORKFLOW", [
        item(
          "ASK CURRENT THREAD FOR HANDOFF",
          actions.ask,
          undefined,
          chords.ghostAskCurrentThread ?? undefined,
        ),
        item(
          "OPEN TARGET + PASTE COPIED HANDOFF",
          actions.copyOpen,
          undefined,
          chords.ghostCopyOpenPaste ?? undefined,
        ),
        item("OPEN TARGET CHAT", actions.openTarget),
        item("OPEN MONITORED THREAD", actions.openMonitored),
        item("PIN CURRENT PAGE", actions.pin, undefined, chords.ghostTogglePagePin ?? undefined),
      ])}
      {section("LAYOUT", [
        item(
          "COMPACT GHOST",
          () => update({ compactGhost: !prefs.compactGhost }),
          prefs.compactGhost,
        ),
      ])}
      {section("MODULES", [
        item("AGENT TRACKER", actions.agents, agentTracker),
        item(
          "SHOW PROFILE IN HEADER",
          () => update({ showProfileBadge: !prefs.showProfileBadge }),
          prefs.showProfileBadge,
        ),
        ...GAUGE_MODES.map(([mode, label]) =>
          item(label, () => update({ gaugeMode: mode }), prefs.gaugeMode === mode),
        ),
      ])}
      {section(
        "HANDOFF PROFILE",
        (Object.keys(PROFILES) as ProfileId[]).map((id) =>
          item(
            PROFILES[id].label,
            () => update({ handoffThresholdProfile: id }),
            prefs.handoffThresholdProfile === id,
            PROFILES[id].detail,
          ),
        ),
      )}
      {section(
        "PRESET",
        (Object.keys(PRESETS) as PresetId[]).map((id) =>
          item(
            id.toUpperCase(),
            () => choosePreset(id),
            prefs.preset === id,
            PRESETS[id].description ?? undefined,
          ),
        ),
      )}
      {section("METRICS", [
        ...metricIds.map((id) => {
          const l = LINES.find((x) => x.id === id);
          return item(l?.menu ?? l?.label ?? id, () => toggleLine(id), lines.includes(id));
        }),
        item(moreMetrics ? "FEWER OPTIONS" : "MORE OPTIONS", onMore),
        item("↻ RESTORE DEFAULTS", actions.restore),
      ])}
      {section("DIAGNOSTICS", [
        item("APP HEALTH", actions.health),
        item("COPY CONTEXT PROOF SNAPSHOT", actions.proof),
        item("ATTACH CHATGPT EXPORT EVIDENCE", actions.attach),
        item("CLEAR CHATGPT EXPORT EVIDENCE", actions.clear),
      ])}
      {section("PRESENCE", [
        item("QUIET GHOST", () => update({ quietGhost: !prefs.quietGhost }), prefs.quietGhost),
        item(
          "GHOST ANIMATIONS",
          () => update({ ornamentalMotion: !prefs.ornamentalMotion }),
          prefs.ornamentalMotion,
        ),
        item("HIDE GHOST", actions.hide, undefined, chords.ghost ?? undefined),
      ])}
    </div>
  );
}

const GAUGE_MODES: [GhostPrefs["gaugeMode"], string][] = [
  ["off", "GAUGE OFF"],
  ["contextPressure", "GAUGE: CONTEXT PRESSURE"],
  ["globalBudgetUsed", "GAUGE: GLOBAL BUDGET"],
  ["projectBudgetUsed", "GAUGE: PROJECT BUDGET"],
];
