import { useEffect, useState } from "react";
import { agentCall } from "./agentApi";

interface Card {
  id: string | number;
  display_title: string;
  headline: string;
  note_lines: string[];
  chips: { label: string; value: string; source: string }[];
  handoff_markdown: string;
}

export function ActivityCards() {
  const [cards, setCards] = useState<Card[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const load = async () => {
      const r = await agentCall("GET", "/overview");
      if (!live) return;
      if (!r.ok) return setError(r.error);
      setError(null);
      setCards(Array.isArray(r.data.cards) ? (r.data.cards as Card[]) : []);
    };
    void load();
    const timer = setInterval(() => document.visibilityState === "visible" && void load(), 5000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  return (
    <section className="card" aria-label="Agent activity">
      <header className="card-head">
        <h2>What your agents did</h2>
        <span className="badge">from hooks · never counted as spend</span>
      </header>
      {error && (
        <p className="dim">
          {error === "local_service_unreachable" ? "Tarn's local service is not reachable." : error}
        </p>
      )}
      {cards && cards.length === 0 && (
        <p className="dim">
          No agent activity yet. Connect a project above and start a session there.
        </p>
      )}
      <div className="gta-cards">
        {(cards ?? []).map((c) => (
          <article key={c.id} className="gta-card" data-testid="activity-card">
            <h3>{c.display_title}</h3>
            <p>{c.headline}</p>
            {c.note_lines.length ? (
              <blockquote>
                {c.note_lines.map((l, i) => (
                  <p key={i}>{l}</p>
                ))}
              </blockquote>
            ) : (
              <p className="dim">
                Your agent didn't leave a note, so Tarn only knows when it was active.
              </p>
            )}
            <div className="gta-chips">
              {c.chips.map((ch) => (
                <span key={ch.label} className="chip" title={ch.value}>
                  {ch.label}: {ch.value.length > 40 ? ch.value.slice(0, 39) + "…" : ch.value}{" "}
                  <em>({ch.source})</em>
                </span>
              ))}
            </div>
            <button
              type="button"
              onClick={() =>
                void navigator.clipboard?.writeText(c.handoff_markdown).catch(() => {})
              }
            >
              Copy handoff
            </button>
          </article>
        ))}
      </div>
    </section>
  );
}
