import type { OpenTarget } from "../handoff/targets";
import { arrowStep, quickList, type TemplateStore } from "../handoff/templates";
import type { TriggerKind } from "./model";

interface QuickProps {
  compact: boolean;
  /** The action drawn as the one to take now, if any. */
  primary: TriggerKind | null;
  handoffTone: string | null;
  target: OpenTarget;
  pinned: boolean;
  store: TemplateStore;
  trigger: (kind: TriggerKind) => void;
  openTargetChat: () => void;
  chooseTemplate: (id: string) => void;
}

/** The quick actions row: Copy+Open, Handoff, a new chat, the pin, and the favourite templates. */
export function QuickActions({
  compact,
  primary,
  handoffTone,
  target,
  pinned,
  store,
  trigger,
  openTargetChat,
  chooseTemplate,
}: QuickProps) {
  return (
    <div className="quick" role="group" aria-label="Ghost quick actions">
      <button
        className={`${primary === "copyOpen" ? "primary" : ""} ${handoffTone ?? ""}`}
        onClick={() => trigger("copyOpen")}
      >
        ⇉ Copy+Open
      </button>
      <button
        className={`${primary === "askThread" ? "primary" : ""} ${handoffTone ?? ""}`}
        onClick={() => trigger("askThread")}
      >
        ↗ Handoff
      </button>
      <button
        disabled={!target.supported}
        title={
          target.supported ? "Open Target Chat" : `Open Target Chat unavailable: ${target.reason}.`
        }
        onClick={openTargetChat}
      >
        {compact ? "＋" : "＋ New"}
      </button>
      <button onClick={() => trigger("togglePin")}>📌 {pinned ? "Pinned" : "Pin"}</button>
      <div
        role="radiogroup"
        aria-label="Handoff template"
        onKeyDown={(e) => {
          const list = quickList(store);
          const i = list.findIndex((q) => q.active);
          const d = arrowStep(e.key);
          const next = list[(i + d + list.length) % list.length];
          if (d && next) {
            e.preventDefault();
            chooseTemplate(next.id);
          }
        }}
      >
        {quickList(store).map((q) => (
          <button
            key={q.id}
            role="radio"
            aria-checked={q.active}
            tabIndex={q.active ? 0 : -1}
            onClick={() => chooseTemplate(q.id)}
          >
            {q.name}
          </button>
        ))}
      </div>
    </div>
  );
}
