// The suggested prompts offered for the view the user is on.

export type Intent =
  | "explain-view"
  | "suggest-limits"
  | "why-trigger"
  | "setup-help"
  | "explain-posture"
  | "configure-alerts"
  | "optimize-cost";

export interface PromptChip {
  label: string;
  intent: Intent;
  prompt: string;
}

const VIEW_CHIPS: Record<string, PromptChip> = {
  limits: {
    label: "LIMITS POSTURE",
    intent: "explain-view",
    prompt:
      "Explain my current limits posture: which limits are enforced and how close am I to each?",
  },
  billing: {
    label: "SPEND POSTURE",
    intent: "explain-view",
    prompt: "Summarise my spend this month and what is driving it.",
  },
  burn: {
    label: "BURN PRESSURE",
    intent: "explain-view",
    prompt: "How fast am I burning budget right now, and when would I run out at this pace?",
  },
  flight_rules: {
    label: "FLIGHT RULES",
    intent: "explain-view",
    prompt: "Explain what my flight rules do and whether any have triggered.",
  },
  control: {
    label: "SETUP POSTURE",
    intent: "setup-help",
    prompt: "Review my setup: what is configured, and what is missing for reliable monitoring?",
  },
  analysis: {
    label: "EVAL SIGNALS",
    intent: "explain-view",
    prompt: "What do the analysis signals say about my recent usage?",
  },
};

const LIMIT_VIEWS = new Set(["limits", "billing", "burn"]);
const SOURCE_VIEWS = new Set(["dashboard", "control", "cockpit", "frontier"]);
const PROJECT_VIEWS = new Set(["projects", "presets", "control"]);

export function promptChips(input: {
  view: string | null;
  project: string | null;
  projectHasContext: boolean;
  hasAlerts: boolean;
}): PromptChip[] {
  const view = input.view ?? "dashboard";
  const chips: PromptChip[] = [
    VIEW_CHIPS[view] ?? {
      label: "PAGE CONTEXT",
      intent: "explain-view",
      prompt: "Explain what this view shows about my AI spend right now.",
    },
  ];
  if (LIMIT_VIEWS.has(view)) {
    chips.push({
      label: "LIMIT HEADROOM",
      intent: "suggest-limits",
      prompt: "How much headroom do I have under each limit, and which should I adjust?",
    });
    chips.push({
      label: "ENFORCEMENT",
      intent: "why-trigger",
      prompt: "Which limits are actually enforced, and what would block a request right now?",
    });
  }
  if (SOURCE_VIEWS.has(view))
    chips.push({
      label: "SOURCE TRUTH",
      intent: "explain-posture",
      prompt:
        "Which of these figures are measured by Tarn's proxy, and which are unknown or estimated?",
    });
  if (input.project && input.projectHasContext) {
    chips.push({
      label: "PROJECT POSTURE",
      intent: "explain-posture",
      prompt: `How is the project ${input.project} doing on spend?`,
    });
    chips.push({
      label: "PROJECT LIMITS",
      intent: "suggest-limits",
      prompt: `What limit would suit the project ${input.project}, based on its spend?`,
    });
  } else if (PROJECT_VIEWS.has(view)) {
    chips.push({
      label: "PROJECT SCOPE",
      intent: "setup-help",
      prompt: "How do I attribute requests to projects so Tarn can track them?",
    });
  }
  if (input.hasAlerts)
    chips.push({
      label: "ALERT REVIEW",
      intent: "configure-alerts",
      prompt: "Explain my recent alerts and whether my alert settings fit my budget.",
    });
  chips.push(
    {
      label: "TARN POSTURE",
      intent: "explain-posture",
      prompt:
        "Give me the overall posture: spend, limits, alerts and anything that needs attention.",
    },
    {
      label: "COST TRADEOFFS",
      intent: "optimize-cost",
      prompt: "Where could I cut cost without losing much, based on my usage?",
    },
    {
      label: "SETUP GAPS",
      intent: "setup-help",
      prompt: "What is not set up yet that would make Tarn's figures more complete?",
    },
  );
  const seen = new Set<string>();
  return chips.filter((c) => !seen.has(c.prompt) && (seen.add(c.prompt), true)).slice(0, 4);
}
