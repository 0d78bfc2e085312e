import { useState } from "react";
import { writeStorage } from "../bridge/storage";
import {
  DEBRIEF_RETURN_KEY,
  limitValue,
  limitWhere,
  savedLimitText,
  suggestionNote,
  type Debrief,
  type DebriefReturn,
  type Suggestion,
} from "./debrief";
import { findLane, importReport, type Lane } from "./lanes";
import { useSharedLanes } from "../agents/sharedLanes";
import { normalizePrefs, type Prefs } from "./prefs";

const NOTES_LIMIT = 1000; // the lane store keeps no more

/** Each suggestion as a card; nothing happens until its button is clicked. */
export function DebriefReview({
  block,
  initial,
  debrief,
  prefs,
  setPrefs,
  enforced,
}: {
  block: string;
  initial: DebriefReturn | null;
  debrief: Debrief;
  prefs: Prefs;
  setPrefs: (p: Prefs) => void;
  enforced: unknown; // the saved "enforced_limits_v1" of this mode, or undefined while unknown
}) {
  const [dismissed, setDismissedState] = useState<Set<string>>(
    () =>
      new Set(
        Object.entries(initial?.cards ?? {})
          .filter(([, c]) => c.dismissed)
          .map(([id]) => id),
      ),
  );
  const [done, setDoneState] = useState<Record<string, string>>(() => {
    const out: Record<string, string> = {};
    for (const [id, c] of Object.entries(initial?.cards ?? {})) if (c.done) out[id] = c.done;
    return out;
  });
  const persist = (d: Set<string>, dn: Record<string, string>) => {
    const cards: DebriefReturn["cards"] = {};
    for (const s of debrief.suggestions) cards[s.id] = { dismissed: d.has(s.id), done: dn[s.id] };
    const state: DebriefReturn = {
      version: 1,
      block,
      suggestionIds: debrief.suggestions.map((s) => s.id),
      cards,
      reportImported: !!dn.report,
    };
    writeStorage(DEBRIEF_RETURN_KEY, JSON.stringify(state));
  };
  const setDismissed = (f: (d: Set<string>) => Set<string>) => {
    const next = f(dismissed);
    setDismissedState(next);
    persist(next, done);
  };
  const setDone = (f: (d: Record<string, string>) => Record<string, string>) => {
    const next = f(done);
    setDoneState(next);
    persist(dismissed, next);
  };
  const { store, doc } = useSharedLanes();
  const lane = (): Lane | undefined =>
    findLane(doc.lanes, {
      agent: debrief.agent,
      texts: { thread: debrief.thread ?? "" },
    } as never) ?? undefined;
  const target = lane();

  const apply = async (s: Suggestion, now: number) => {
    const mark = (text: string) => setDone((d) => ({ ...d, [s.id]: text }));
    if (s.kind === "reporting") {
      const p = s.proposal;
      const next = normalizePrefs({
        triggers: p.report_when ?? prefs.triggers,
        include: p.include ?? prefs.include,
        detail: p.detail ?? prefs.detail,
        persistence: p.persistence ?? prefs.persistence,
        targetAgent: typeof p.target_agent === "string" ? p.target_agent : prefs.targetAgent,
      });
      if (JSON.stringify(next) === JSON.stringify(prefs))
        return mark("Already matches your preferences.");
      setPrefs(next);
      return mark("Preferences updated.");
    }
    const l = lane();
    if (!l)
      return mark(
        `No lane matches ${debrief.agent}${debrief.thread ? ` / ${debrief.thread}` : ""}; import its report first.`,
      );
    if (s.kind === "next_step") {
      const blocked = typeof s.proposal.blocked_reason === "string";
      const by = { kind: "agent_suggestion" as const, by: debrief.agent, at: now };
      const outcome = await store.update(
        l,
        {
          nextAction: String(s.proposal.next_step),
          ...(blocked ? { blockedReason: s.proposal.blocked_reason } : {}),
          suggestedFields: {
            ...l.suggestedFields,
            nextAction: by,
            ...(blocked ? { blockedReason: by } : {}),
          },
        },
        true,
      );
      if (outcome !== "saved") return mark(conflict(l, outcome));
      return mark(`Next step set on “${l.name}” (suggested by ${debrief.agent}).`);
    }
    const note = suggestionNote(s, new Date(now));
    const notes = typeof l.notes === "string" ? l.notes : "";
    if (notes.includes(note)) return mark("That note is already on the lane.");
    const room = NOTES_LIMIT - notes.length - 2;
    if (room < 40) return mark(`Not added: the notes of “${l.name}” are full.`);
    const cut = note.length > room ? note.slice(0, room - 1) + "…" : note;
    const outcome = await store.update(l, { notes: notes ? `${notes}\n\n${cut}` : cut });
    if (outcome !== "saved") return mark(conflict(l, outcome));
    mark(`Note added to “${l.name}”.`);
  };

  return (
    <div className="gta-debrief" data-testid="debrief">
      <p>
        Debrief from <strong>{debrief.agent}</strong>
        {target ? ` · Auto: “${target.name}” (matches agent + thread)` : " · no matching lane"}
      </p>
      {debrief.report && (
        <button
          type="button"
          onClick={() => {
            void importReport(store, debrief.report!, Date.now()).then((r) =>
              setDone((d) => ({ ...d, report: r.message })),
            );
          }}
        >
          Import its report as a lane
        </button>
      )}
      {done.report && <p className="status-line ok">{done.report}</p>}
      {debrief.suggestions.map((s) => (
        <article key={s.id} className={`gta-card ${dismissed.has(s.id) ? "dismissed" : ""}`}>
          <h3>
            {s.title} <span className="badge">{s.kind}</span>
          </h3>
          {s.why && <p className="dim">{s.why}</p>}
          {s.kind === "limit" ? (
            <p>
              Proposed {limitValue(s.proposal)} (saved now:{" "}
              {enforced === undefined ? "unknown" : savedLimitText(enforced, s.proposal)}) — set it
              yourself at {limitWhere(s.proposal)}. Tarn never changes a limit from a suggestion.
            </p>
          ) : (
            <p>
              {String(
                s.proposal.next_step ??
                  s.proposal.text ??
                  "A change of your reporting preferences.",
              )}
            </p>
          )}
          {!dismissed.has(s.id) && s.kind !== "limit" && (
            <button type="button" onClick={() => void apply(s, Date.now())}>
              Apply
            </button>
          )}
          <button
            type="button"
            onClick={() =>
              setDismissed((d) => {
                const n = new Set(d);
                if (n.has(s.id)) n.delete(s.id);
                else n.add(s.id);
                return n;
              })
            }
          >
            {dismissed.has(s.id) ? "Restore" : "Dismiss"}
          </button>
          {done[s.id] && <p className="status-line ok">{done[s.id]}</p>}
        </article>
      ))}
    </div>
  );
}

function conflict(l: Lane, outcome: string): string {
  return `Not applied: “${l.name}” was ${outcome === "missing" ? "removed" : "changed"} in another window meanwhile. Check it in Agent Ops, then apply again.`;
}
