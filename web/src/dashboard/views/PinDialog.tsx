import { useEffect, useRef, useState } from "react";
import { isFourDigits } from "../api";
import { PinInput } from "../ui";

export const PIN_SHAKE_MS = 800;

export interface PinDialogProps {
  title: string;
  /**
   * Whether a Master PIN is set: false asks for no PIN (there is none to check), null (the
   * status could not be read) asks for one in case it is set.
   */
  pinSet?: boolean | null;
  /** Resolves to null when accepted, else the message to show; the PIN is null when none is set. */
  submit: (pin: string | null) => Promise<string | null>;
  onClose: () => void;
}

export function PinDialog({ title, pinSet = null, submit, onClose }: PinDialogProps) {
  const needsPin = pinSet !== false;
  const [pin, setPin] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [shake, setShake] = useState(false);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  // Focus moves into the dialog and back to what opened it.
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    input.current?.focus();
    return () => opener?.focus?.();
  }, []);

  const confirm = async () => {
    if (needsPin && !isFourDigits(pin)) {
      setMessage("PIN must be 4 digits.");
      return;
    }
    setBusy(true);
    const refused = await submit(needsPin ? pin : null);
    setBusy(false);
    if (refused === null) {
      onClose();
      return;
    }
    setMessage(refused);
    // The refused digits go at once: clearing them when the shake ends would wipe what the user
    // typed again in the meantime.
    setPin("");
    setShake(true);
    setTimeout(() => setShake(false), PIN_SHAKE_MS);
  };

  return (
    <div className="dialog-backdrop">
      <div
        className={`dialog ${shake ? "shake" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby="pin-title"
        onKeyDown={(e) => e.key === "Escape" && onClose()}
      >
        <h2 id="pin-title">{title}</h2>
        {needsPin ? (
          <label>
            Master PIN{" "}
            <PinInput
              ref={input}
              autoComplete="off"
              value={pin}
              data-testid="pin-input"
              onChange={setPin}
              onKeyDown={(e) => e.key === "Enter" && void confirm()}
            />
          </label>
        ) : (
          <p className="muted" data-testid="no-pin-note">
            No Master PIN is set, so this change is not protected. Set one under Master PIN.
          </p>
        )}
        {message && (
          <p className="error" role="alert">
            {message}
          </p>
        )}
        <div className="actions">
          <button
            type="button"
            className="primary"
            disabled={busy}
            autoFocus={!needsPin}
            data-testid="pin-confirm"
            onClick={() => void confirm()}
          >
            Confirm
          </button>
          <button type="button" onClick={onClose}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
