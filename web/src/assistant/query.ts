// Asking the backend: the request body, draft-then-refine, and the texts of the outcome.
import type { RuntimeSelection } from "./runtime";

export interface AnswerSections {
  what_im_seeing?: string;
  why_it_matters?: string;
  recommended_next_step?: string;
}

export interface Answer {
  answer?: string;
  answer_sections?: AnswerSections | null;
  final_lane?: string;
  runtime_type?: string;
  model?: string;
  [key: string]: unknown;
}

export interface AskInput {
  prompt: string;
  intent: string;
  mode: string;
  selection: RuntimeSelection;
  localApiKey: string;
  currentView: string | null;
  selectedProject: string | null;
  pageContext: unknown;
}

export type Poster = (
  path: string,
  body: unknown,
  mode: string,
) => Promise<{ ok: boolean; status: number | null; data: unknown }>;

export interface AskOutcome {
  answer: Answer | null;
  draft: Answer | null;
  error: string | null;
  partial: boolean;
}

export const EMPTY_DRAFT =
  "Local draft failed or returned an empty response. Cloud refine was not started.";

export function requestBody(
  input: AskInput,
  policy = input.selection.routing_policy,
): Record<string, unknown> {
  const s = input.selection;
  const body: Record<string, unknown> = {
    routing_policy: policy,
    runtime_class: policy === "local_only" ? "local" : "cloud",
    intent: input.intent || "custom",
    mode: input.mode,
    provider: s.cloud.provider,
    model: s.cloud.model,
    runtime_type: s.local.runtime_type,
    local_base_url: s.local.base_url,
    local_model: s.local.model,
    selected_project: input.selectedProject,
    prompt: input.prompt,
    current_view: input.currentView,
    page_context: input.pageContext,
  };
  if (input.localApiKey) body.local_api_key = input.localApiKey;
  return body;
}

export function failureText(result: { status: number | null; data: unknown }): string {
  const d = (result.data ?? {}) as { detail?: unknown; error?: unknown };
  const text =
    typeof d.detail === "string" && d.detail
      ? d.detail
      : typeof d.error === "string" && d.error
        ? d.error
        : result.status === null
          ? "Tarn's local service is not reachable."
          : "Assistant request failed";
  return text.length > 100 ? text.slice(0, 99) + "…" : text;
}

function hasText(a: Answer | null): boolean {
  return !!a && typeof a.answer === "string" && a.answer.trim() !== "";
}

/** Asks once, or drafts locally and refines in the cloud; `onDraft` shows the draft at once. */
export async function ask(
  input: AskInput,
  post: Poster,
  onDraft?: (draft: Answer) => void,
): Promise<AskOutcome> {
  const policy = input.selection.routing_policy;
  if (policy !== "draft_then_refine") {
    const r = await post("/assistant/query", requestBody(input), input.mode);
    if (!r.ok) return { answer: null, draft: null, error: failureText(r), partial: false };
    return { answer: r.data as Answer, draft: null, error: null, partial: false };
  }
  const d = await post("/assistant/query", requestBody(input, "local_only"), input.mode);
  const draft = d.ok ? (d.data as Answer) : null;
  if (!hasText(draft))
    return {
      answer: null,
      draft: null,
      error: d.ok ? EMPTY_DRAFT : failureText(d),
      partial: false,
    };
  onDraft?.(draft!);
  const r = await post(
    "/assistant/query/refine",
    { ...requestBody(input), local_draft: draft },
    input.mode,
  );
  if (!r.ok) return { answer: draft, draft, error: failureText(r), partial: true };
  return { answer: r.data as Answer, draft, error: null, partial: false };
}

export function statusLine(s: {
  pending: boolean;
  error: string | null;
  partial: boolean;
  answer: Answer | null;
  routeLabel: string | null;
}): string {
  if (s.pending) return "Thinking";
  if (s.partial) return "Local draft shown; cloud refine unavailable";
  if (s.error) return s.error;
  if (s.answer?.final_lane) return "Final: " + s.answer.final_lane.replace(/_/g, " ");
  if (s.answer) return "Answer ready";
  return s.routeLabel || "Ready";
}

export const SECTION_TITLES: [keyof AnswerSections, string][] = [
  ["what_im_seeing", "WHAT I'M SEEING"],
  ["why_it_matters", "WHY IT MATTERS"],
  ["recommended_next_step", "NEXT STEP"],
];
