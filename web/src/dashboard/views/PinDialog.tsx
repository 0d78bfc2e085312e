import { useEffect, useRef, useState } from "react";
import { isFourDigits } from "../api";
import { PinInput } from "../ui";

export const PIN_SHAKE_MS = 800;

export interface PinDialogProps {
  title: string;
  /** Resolves to null when accepted, else the message to show. */
  submit: (pin: string) => Promise<string | null>;
  onClose: () => void;
}

export function PinDialog({ title, submit, onClose }: PinDialogProps) {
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
    if (!isFourDigits(pin)) {
      setMessage("PIN must be 4 digits.");
      return;
    }
    setBusy(true);
    const refused = await submit(pin);
    setBusy(false);
    if (refused === null) {
      onClose();
      return;
    }
    setMessage(refused);
    setShake(true);
    setTimeout(() => {
      setShake(false);
      setPin("");
    }, PIN_SHAKE_MS);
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
        {message && (
          <p className="error" role="alert">
            {message}
          </p>
        )}
        <div className="actions">
          <button type="button" className="primary" disabled={busy} onClick={() => void confirm()}>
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
