import { useState } from "react";
import { applyTierForm, manualCap } from "./trackerEntry";
import { spanText } from "./timeText";
import type { TierName, Tracker, TrackerStore } from "./trackers";

const TIER_LABEL: Record<TierName, string> = { session: "5H", weekly: "7D" };

/**
 * Sets one tier of a tracker by hand: a time left, or the local date and time of the reset, and
 * for a custom tracker its window length.
 */
export function TrackerEditor({
  store,
  tracker,
  tier,
  onSave,
  onClose,
}: {
  store: TrackerStore;
  tracker: Tracker;
  tier: TierName;
  onSave: (next: TrackerStore) => void;
  onClose: () => void;
}) {
  const [left, setLeft] = useState("");
  const [at, setAt] = useState("");
  const [length, setLength] = useState("");
  const [error, setError] = useState<string | null>(null);
  const name = `${tracker.name} ${tier}`;

  const apply = () => {
    const result = applyTierForm(store, tracker.id, tier, { left, at, length }, Date.now());
    if (!result.ok) return setError(result.error);
    setError(null);
    onSave(result.store);
    onClose();
  };

  return (
    <form
      className="tracker-editor"
      aria-label={`Set ${name}`}
      onSubmit={(e) => {
        e.preventDefault();
        apply();
      }}
    >
      <strong>
        {tracker.name} · {TIER_LABEL[tier]}
      </strong>
      <label>
        Time left
        <input
          aria-label={`${name} time left`}
          placeholder={`90m, 2h 30m, 3d (up to ${spanText(manualCap(tracker[tier].intervalSeconds))})`}
          value={left}
          onChange={(e) => {
            setLeft(e.currentTarget.value);
            setError(null);
          }}
        />
      </label>
      <label>
        or resets at
        <input
          type="datetime-local"
          aria-label={`${name} resets at`}
          value={at}
          onChange={(e) => {
            setAt(e.currentTarget.value);
            setError(null);
          }}
        />
      </label>
      {tracker.custom && (
        <label>
          Window length
          <input
            aria-label={`${name} window length`}
            placeholder={spanText(tracker[tier].intervalSeconds)}
            value={length}
            onChange={(e) => {
              setLength(e.currentTarget.value);
              setError(null);
            }}
          />
        </label>
      )}
      <button type="submit">Set</button>
      <button type="button" onClick={onClose}>
        Cancel
      </button>
      {error && (
        <p className="tracker-editor-error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}
